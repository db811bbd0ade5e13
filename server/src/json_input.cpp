#include "json_input.h"

namespace palomir::server {

using nlohmann::json;

json parseOutside(std::string_view text, JsonProblem* problem) {
    bool tooDeep = false;
    // Containers past the bound are dropped as they start, so no deep tree is ever built.
    json::parser_callback_t bound = [&tooDeep](int depth, json::parse_event_t event, json&) {
        if ((event == json::parse_event_t::object_start ||
             event == json::parse_event_t::array_start) &&
            depth >= kMaxJsonDepth) {
            tooDeep = true;
            return false;
        }
        return true;
    };
    json out = json::parse(text.begin(), text.end(), bound, false);
    JsonProblem p = tooDeep              ? JsonProblem::TooDeep
                    : out.is_discarded() ? JsonProblem::Invalid
                                         : JsonProblem::None;
    if (problem)
        *problem = p;
    return p == JsonProblem::None ? out : json(json::value_t::discarded);
}

} // namespace palomir::server
