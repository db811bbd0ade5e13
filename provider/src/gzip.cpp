#include "gzip.h"

#include <stdexcept>

namespace palomir::provider {

GzipStream::GzipStream() {
    // 15 + 16: a gzip header and trailer around the deflate data. The fastest level: guides are
    // big and repetitive, and the time goes to the transfer.
    if (deflateInit2(&m_z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("cannot start gzip");
}

GzipStream::~GzipStream() {
    deflateEnd(&m_z);
}

void GzipStream::write(std::string_view in, std::string& out, bool finish) {
    m_z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    m_z.avail_in = static_cast<uInt>(in.size());
    char buf[64 * 1024];
    int rc;
    do {
        m_z.next_out = reinterpret_cast<Bytef*>(buf);
        m_z.avail_out = sizeof buf;
        rc = deflate(&m_z, finish ? Z_FINISH : Z_NO_FLUSH);
        out.append(buf, sizeof buf - m_z.avail_out);
    } while (m_z.avail_out == 0 || (finish && rc != Z_STREAM_END));
}

} // namespace palomir::provider
