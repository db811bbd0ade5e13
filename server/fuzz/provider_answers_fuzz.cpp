// Feeds one provider answer through the import's readers. The first byte picks the answer (login,
// categories, movies, series or channels list, series info), the rest is its body. An ImportError
// is the expected refusal; any other exception or a sanitizer report is a finding.
#include "provider_answers.h"

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

using namespace palomir::server;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
    static const char* types[] = {"filme", "serie", "canal"};
    try {
        switch (data[0] % 6) {
        case 0:
            readLogin(200, body);
            break;
        case 1:
            readCategories(200, body, [](const std::string&, const std::string&) {});
            break;
        case 2:
        case 3:
        case 4: {
            std::istringstream in(body);
            std::string type = types[data[0] % 6 - 2];
            readList(in, [&](const nlohmann::json& item) { readListedTitle(item, type); });
            break;
        }
        case 5:
            readSeriesInfo(body, 10000);
            break;
        }
    } catch (const ImportError&) {
    }
    return 0;
}
