#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace palomir::provider {

// Playable test media, made once with ffmpeg into the media folder and reused afterwards.
class Media {
public:
    static constexpr int kLiveSegments = 6;
    static constexpr int kSegmentSeconds = 2;
    static constexpr int kImages = 12;

    explicit Media(std::filesystem::path dir) : m_dir(std::move(dir)) {}
    // Throws std::runtime_error when ffmpeg cannot make the files.
    void prepare();

    std::filesystem::path clip() const { return m_dir / "clip.mp4"; }
    std::filesystem::path segment(int k) const {
        return m_dir / ("live" + std::to_string(k) + ".ts");
    }
    std::filesystem::path liveTs() const { return m_dir / "live-all.ts"; }
    // The channel and film with two audio languages (Portuguese first, then English); the film
    // also carries Portuguese subtitles.
    std::filesystem::path multiSegment(int k) const {
        return m_dir / ("multi" + std::to_string(k) + ".ts");
    }
    std::vector<std::filesystem::path> multiSegments() const {
        std::vector<std::filesystem::path> out;
        for (int k = 0; k < kLiveSegments; ++k)
            out.push_back(multiSegment(k));
        return out;
    }
    std::filesystem::path multiMovie() const { return m_dir / "multi.mkv"; }
    std::filesystem::path poster(int k) const {
        return m_dir / ("poster" + std::to_string(k) + ".jpg");
    }
    std::filesystem::path backdrop(int k) const {
        return m_dir / ("backdrop" + std::to_string(k) + ".jpg");
    }

private:
    std::filesystem::path m_dir;
};

} // namespace palomir::provider
