/*
 * Builds a folder of synthetic video, audio and picture files by running one ffmpeg process after
 * another. The entry point returns at once when a marker file exists; otherwise it makes the movie
 * clip, the live segments and their joined copy, the two-language segments and film, and then the
 * pictures. The marker is written last, so it stands only for a run in which no ffmpeg call threw.
 * Output names mostly come from the path methods of the class, which readers of the folder can use
 * to find the same files.
 */
#include "media.h"

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

namespace palomir::provider {

namespace fs = std::filesystem;

namespace {

// ffmpeg with an argument vector: no shell sees the paths.
void ffmpeg(std::vector<std::string> args) {
    // The fixed options go in front so that the output path stays the last argument, which the
    // error message below reads with args.back().
    args.insert(args.begin(), {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y"});
    std::vector<char*> argv;
    // The pointers refer to the strings inside args, hence the loop by reference; args must not
    // change between here and execvp.
    for (auto& a : args)
        argv.push_back(a.data());
    // execvp finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("cannot start ffmpeg");
    if (pid == 0) {
        execvp("ffmpeg", argv.data());
        // Reached only when execvp fails. _exit ends the child without running the parent's exit
        // handlers or flushing its copied stdio buffers, and the 127 makes the parent throw.
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal has no exit code, so it is tested first and counts as a failure
    // too.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("ffmpeg failed making " + args.back());
}

const char* kColours[Media::kImages] = {"0xE50914", "0x1E88E5", "0x43A047", "0xFB8C00",
                                        "0x8E24AA", "0x00ACC1", "0xF4511E", "0x3949AB",
                                        "0xC0CA33", "0x6D4C41", "0xD81B60", "0x546E7A"};

} // namespace

void Media::prepare() {
    fs::create_directories(m_dir);
    // A folder that already holds this name keeps its files, so changed recipes below reach it
    // only under a different marker name.
    auto marker = m_dir / "ready-v2";
    if (fs::exists(marker))
        return;
    auto video = "testsrc2=size=640x360:rate=25";
    // The test sources never end by themselves, so -t sets the length.
    ffmpeg({"-f",           "lavfi",    "-i",        video,
            "-f",           "lavfi",    "-i",        "sine=frequency=440:sample_rate=44100",
            "-t",           "12",       "-c:v",      "libx264",
            "-preset",      "veryfast", "-pix_fmt",  "yuv420p",
            "-g",           "25",       "-c:a",      "aac",
            "-b:a",         "96k",      "-movflags", "+faststart",
            clip().string()});
    // Six segments of 2 seconds give 12 seconds. At 25 frames per second, -g 50 puts a keyframe
    // every 2 seconds, and a scene threshold of 0 adds no others, so the cuts fall on the segment
    // length. Numbering starts at 0, as segment() expects.
    ffmpeg({"-f",
            "lavfi",
            "-i",
            video,
            "-f",
            "lavfi",
            "-i",
            "sine=frequency=660:sample_rate=44100",
            "-t",
            std::to_string(kLiveSegments * kSegmentSeconds),
            "-c:v",
            "libx264",
            "-preset",
            "veryfast",
            "-pix_fmt",
            "yuv420p",
            "-g",
            "50",
            "-sc_threshold",
            "0",
            "-c:a",
            "aac",
            "-f",
            "hls",
            "-hls_time",
            std::to_string(kSegmentSeconds),
            "-hls_list_size",
            "0",
            "-hls_segment_filename",
            (m_dir / "live%d.ts").string(),
            (m_dir / "live-source.m3u8").string()});
    {
        // MPEG-TS can be joined byte by byte, so the segments are appended in playing order.
        std::ofstream all(liveTs(), std::ios::binary);
        for (int k = 0; k < kLiveSegments; ++k) {
            std::ifstream part(segment(k), std::ios::binary);
            all << part.rdbuf();
        }
    }
    // Two tones tell the languages apart: Portuguese 440 Hz, first and default; English 880 Hz.
    const std::vector<std::string> twoLanguages = {
        "-f", "lavfi", "-i", video,
        "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100",
        "-f", "lavfi", "-i", "sine=frequency=880:sample_rate=44100"};
    // Output options shared by the two-language segments and film. The a:0 and a:1 specifiers
    // count output streams, so both uses must map the 440 Hz input before the 880 Hz one.
    const std::vector<std::string> tracks = {"-c:v",
                                             "libx264",
                                             "-preset",
                                             "veryfast",
                                             "-pix_fmt",
                                             "yuv420p",
                                             "-c:a",
                                             "aac",
                                             "-b:a",
                                             "96k",
                                             "-metadata:s:a:0",
                                             "language=por",
                                             "-metadata:s:a:0",
                                             "title=Português",
                                             "-metadata:s:a:1",
                                             "language=eng",
                                             "-metadata:s:a:1",
                                             "title=English",
                                             "-t",
                                             std::to_string(kLiveSegments * kSegmentSeconds)};
    {
        // MPEG-TS carries the languages (not titles nor a default flag), so the order tells.
        auto args = twoLanguages;
        // Without -map, ffmpeg would pick a single audio stream.
        args.insert(args.end(), {"-map", "0:v", "-map", "1:a", "-map", "2:a"});
        args.insert(args.end(), tracks.begin(), tracks.end());
        args.insert(args.end(), {"-g", "50", "-sc_threshold", "0", "-f", "hls", "-hls_time",
                                 std::to_string(kSegmentSeconds), "-hls_list_size", "0",
                                 "-hls_segment_filename", (m_dir / "multi%d.ts").string(),
                                 (m_dir / "multi-source.m3u8").string()});
        ffmpeg(args);
    }
    {
        const auto subtitles = m_dir / "multi-por.srt";
        // The temporary stream is closed at the end of this statement, so the text is on disk
        // before ffmpeg reads it.
        std::ofstream(subtitles) << "1\n00:00:00,500 --> 00:00:04,000\nOlá! Esta é a legenda em "
                                    "português.\n\n2\n00:00:04,500 --> 00:00:08,000\nO som em "
                                    "português vem primeiro.\n\n3\n00:00:08,500 --> "
                                    "00:00:11,500\nAté já.\n";
        auto args = twoLanguages;
        // The subtitles follow inputs 0 to 2, which makes them input 3.
        args.insert(args.end(), {"-i", subtitles.string(), "-map", "0:v", "-map", "1:a", "-map",
                                 "2:a", "-map", "3:s"});
        args.insert(args.end(), tracks.begin(), tracks.end());
        args.insert(args.end(), {"-g", "25", "-c:s", "srt", "-metadata:s:s:0", "language=por",
                                 "-metadata:s:s:0", "title=Português", "-disposition:v:0",
                                 "default", "-disposition:a:0", "default", "-disposition:a:1", "0",
                                 "-disposition:s:0", "0", multiMovie().string()});
        ffmpeg(args);
    }
    // Poster and backdrop k share a colour and the seed k + 1, with the two gradient ends swapped.
    // The gradient source is endless too, so one frame is requested.
    for (int k = 0; k < kImages; ++k) {
        std::string colours = std::string("gradients=s=300x450:c0=") + kColours[k] +
                              ":c1=0x0E0E0E:seed=" + std::to_string(k + 1);
        ffmpeg({"-f", "lavfi", "-i", colours, "-frames:v", "1", poster(k).string()});
        std::string wide = std::string("gradients=s=1280x720:c0=0x0E0E0E:c1=") + kColours[k] +
                           ":seed=" + std::to_string(k + 1);
        ffmpeg({"-f", "lavfi", "-i", wide, "-frames:v", "1", backdrop(k).string()});
    }
    std::ofstream(marker) << "1\n";
}

} // namespace palomir::provider
