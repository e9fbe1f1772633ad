#pragma once
// A JSON text checked and indexed in one pass, for readers that want a few values out of a large text: no tree
// is built, and strings and numbers are only converted when asked for. The index points into the text, which
// the caller keeps alive and unchanged while the index is used.
//
// Every text it accepts, `parse` accepts too and `to_sorted` converts, and the values read here are the ones
// those would give (a repeated key: the last wins). It may refuse a text `parse` takes; a reader that must
// decide exactly asks `parse` when it refuses.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace kv::json {

class Index {
public:
    enum class Kind : std::uint8_t { Null, False, True, Number, String, Array, Object };
    // A value of the text; the root is 0. The members of an object come as key, value, key, value.
    using Node = std::uint32_t;

    // The index of exactly one value with only white space after it, nested at most `max_depth` deep (as
    // `parse` counts); nullopt when the text is not one this reader takes.
    static std::optional<Index> build(std::string_view text, std::size_t max_depth = kMaxDepth);

    Kind kind(Node n) const { return nodes_[n].kind; }
    // The node after `n` and everything inside it.
    Node next(Node n) const { return nodes_[n].next; }
    // The value's own text: a string without its quotes, escapes undone only by `string`.
    std::string_view raw(Node n) const { return text_.substr(nodes_[n].begin, nodes_[n].end - nodes_[n].begin); }
    // The value's whole token, quotes and brackets included.
    std::string_view token(Node n) const;

    // The last member of an object with that key, the i-th element of an array; nullopt when there is none or
    // `n` is not of that kind.
    std::optional<Node> member(Node object, std::string_view key) const;
    std::optional<Node> element(Node array, std::uint64_t i) const;

    // A string's text, escapes undone.
    std::string string(Node n) const;
    bool string_equals(Node n, std::string_view s) const;
    // A number as a double (integers converted), as `to_sorted` would hold it.
    double number(Node n) const;
    // The value as `to_sorted` gives it.
    nlohmann::json sorted(Node n) const;

private:
    struct Entry {
        std::uint32_t begin = 0, end = 0;  // strings: inside the quotes; containers: brackets included
        Node next = 0;
        Kind kind = Kind::Null;
        bool escaped = false;  // a string with a backslash in it
    };
    friend class IndexBuilder;

    std::string_view text_;
    std::vector<Entry> nodes_;
};

}  // namespace kv::json
