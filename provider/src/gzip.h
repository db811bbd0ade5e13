#pragma once

#include <zlib.h>

#include <string>
#include <string_view>

namespace palomir::provider {

// A gzip body compressed as it is written, for answers too big to hold whole.
class GzipStream {
public:
    GzipStream();
    ~GzipStream();
    GzipStream(const GzipStream&) = delete;
    GzipStream& operator=(const GzipStream&) = delete;

    // Compresses `in` and appends what is ready to `out`; `finish` ends the stream.
    void write(std::string_view in, std::string& out, bool finish = false);

private:
    z_stream m_z{};
};

} // namespace palomir::provider
