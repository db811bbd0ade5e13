#include "json_input.h"

#include <vector>

namespace palomir::server {

using nlohmann::json;

namespace {

// The library's tree builder, refusing containers past the bound as they start. Its callback
// parser could do the same, but after every object it scans the whole parent for discarded
// values: quadratic in an array's objects (a 1 MiB body of "{}," held a worker for half a minute).
class BoundedTree : public nlohmann::detail::json_sax_dom_parser<json> {
public:
    explicit BoundedTree(json& root) : json_sax_dom_parser(root, false) {}

    bool start_object(std::size_t n) { return enter() && json_sax_dom_parser::start_object(n); }
    bool start_array(std::size_t n) { return enter() && json_sax_dom_parser::start_array(n); }
    bool end_object() {
        --m_depth;
        return json_sax_dom_parser::end_object();
    }
    bool end_array() {
        --m_depth;
        return json_sax_dom_parser::end_array();
    }

    bool tooDeep() const { return m_tooDeep; }

private:
    bool enter() {
        if (m_depth >= kMaxJsonDepth) {
            m_tooDeep = true;
            return false;
        }
        ++m_depth;
        return true;
    }

    int m_depth = 0;
    bool m_tooDeep = false;
};

} // namespace

json parseOutside(std::string_view text, JsonProblem* problem) {
    json out;
    BoundedTree tree(out);
    bool parsed = json::sax_parse(text.begin(), text.end(), &tree);
    JsonProblem p = tree.tooDeep()                 ? JsonProblem::TooDeep
                    : !parsed || tree.is_errored() ? JsonProblem::Invalid
                                                   : JsonProblem::None;
    if (problem)
        *problem = p;
    return p == JsonProblem::None ? out : json(json::value_t::discarded);
}

bool hasNul(const json& value) {
    std::vector<const json*> todo{&value};
    while (!todo.empty()) {
        const json& v = *todo.back();
        todo.pop_back();
        if (v.is_string()) {
            if (v.get_ref<const std::string&>().find('\0') != std::string::npos)
                return true;
        } else if (v.is_object()) {
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (it.key().find('\0') != std::string::npos)
                    return true;
                todo.push_back(&it.value());
            }
        } else if (v.is_array()) {
            for (const auto& item : v)
                todo.push_back(&item);
        }
    }
    return false;
}

} // namespace palomir::server
