#include "base/json.h"
#include "base/json_tag.h"

#include <charconv>
#include <cmath>
#include <algorithm>
#include <iterator>
#include "base/text.h"
#include "base/text_table.h"

namespace kv::json {

namespace {

// Negative integers are kept apart from the others, so each fits its own 64-bit range.
Value integer_value(std::int64_t n) {
    Value v;
    if (n < 0) {
        v.kind = Value::Kind::Int;
        v.int_value = n;
    } else {
        v.kind = Value::Kind::Uint;
        v.uint_value = static_cast<std::uint64_t>(n);
    }
    return v;
}

// Writes one value; indent < 0 is the compact form. Returns false on a string that is not valid UTF-8.
class Writer {
public:
    Writer(std::string& out, int indent) : out_(out), indent_(indent) {}

    bool value(const Json& j, int depth) {
        switch (j.type()) {
            case Json::value_t::null:
            case Json::value_t::discarded:
            case Json::value_t::binary: out_ += "null"; return true;
            case Json::value_t::boolean: out_ += j.get<bool>() ? "true" : "false"; return true;
            case Json::value_t::number_integer: out_ += fmt::to_string(j.get<std::int64_t>()); return true;
            case Json::value_t::number_unsigned: out_ += fmt::to_string(j.get<std::uint64_t>()); return true;
            case Json::value_t::number_float: append_number(out_, j.get<double>()); return true;
            case Json::value_t::string: return string(j.get_ref<const std::string&>());
            case Json::value_t::array: {
                if (j.empty()) {
                    out_ += "[]";
                    return true;
                }
                out_ += '[';
                bool first = true;
                for (const auto& item : j) {
                    separate(first, depth + 1);
                    if (!value(item, depth + 1)) return false;
                }
                close(depth, ']');
                return true;
            }
            case Json::value_t::object: {
                if (j.empty()) {
                    out_ += "{}";
                    return true;
                }
                out_ += '{';
                bool first = true;
                for (const auto& [key, item] : j.items()) {
                    separate(first, depth + 1);
                    if (!string(key)) return false;
                    out_ += indent_ < 0 ? ":" : ": ";
                    if (!value(item, depth + 1)) return false;
                }
                close(depth, '}');
                return true;
            }
        }
        return true;
    }

private:
    void separate(bool& first, int depth) {
        if (!first) out_ += ',';
        first = false;
        newline(depth);
    }
    void close(int depth, char bracket) {
        newline(depth);
        out_ += bracket;
    }
    void newline(int depth) {
        if (indent_ < 0) return;
        out_ += '\n';
        out_.append(static_cast<std::size_t>(depth * indent_), ' ');
    }
    bool string(std::string_view s) { return append_string(out_, s); }

    std::string& out_;
    int indent_;
};

Result<std::string> dump(const Json& j, int indent) {
    std::string out;
    if (!Writer(out, indent).value(j, 0)) return std::unexpected(Error{std::string(kInvalidUtf8), 0, 0});
    return out;
}

// An input iterator over the text that tells the reader how far the parser has read, so every value can be
// given its position (nlohmann's SAX events carry none).
struct CountingIter {
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    const char* p = nullptr;
    const char** sink = nullptr;

    reference operator*() const { return *p; }
    CountingIter& operator++() {
        ++p;
        if (sink) *sink = p;
        return *this;
    }
    CountingIter operator++(int) {
        CountingIter old = *this;
        ++*this;
        return old;
    }
    bool operator==(const CountingIter& o) const { return p == o.p; }
    bool operator!=(const CountingIter& o) const { return p != o.p; }
};

// The library's text of a parse error without its tag and without what it quotes of the text ("last read:
// '…'"): the text may be a token or a private key. Line, column and the reason stay.
std::string parse_error_text(const nlohmann::detail::exception& ex) {
    std::string what = ex.what();
    if (auto close = what.find("] "); what.starts_with("[json.exception") && close != std::string::npos)
        what = what.substr(close + 2);
    constexpr std::string_view kLastRead = "; last read: '";
    auto excerpt = what.find(kLastRead);
    if (excerpt == std::string::npos) return what;
    // What the parser expected follows the excerpt; only one of its own names is kept from there.
    static constexpr std::string_view kTokens[] = {
        "<uninitialized>", "true literal", "false literal", "null literal", "string literal", "number literal",
        "'['", "'{'", "']'", "'}'", "':'", "','", "<parse error>", "end of input", "'[', '{', or a literal",
        "unknown token"};
    std::string expected;
    for (auto token : kTokens) {
        if (what.ends_with(fmt::format("'; expected {}", token))) {
            expected = fmt::format("; expected {}", token);
            break;
        }
    }
    return what.substr(0, excerpt) + expected;
}

class Builder : public nlohmann::json_sax<Json> {
public:
    Builder(std::string_view text, const char** pos, const ParseOptions* options)
        : text_(text),
          pos_(pos),
          scan_(text.data()),
          // A reader may ask for less than the cap, never for more.
          max_depth_(options->max_depth == 0 ? kMaxDepth : std::min(options->max_depth, kMaxDepth)),
          options_(options) {}

    bool null() override { return put(Value{}); }
    bool boolean(bool b) override {
        Value v;
        v.kind = Value::Kind::Bool;
        v.boolean = b;
        return put(std::move(v));
    }
    bool number_integer(number_integer_t n) override { return put(integer_value(n)); }
    bool number_unsigned(number_unsigned_t n) override {
        Value v;
        v.kind = Value::Kind::Uint;
        v.uint_value = n;
        return put(std::move(v));
    }
    bool number_float(number_float_t f, const string_t&) override {
        Value v;
        v.kind = Value::Kind::Float;
        v.float_value = f;
        return put(std::move(v));
    }
    bool string(string_t& s) override {
        Value v;
        v.kind = Value::Kind::String;
        v.string = std::move(s);
        return put(std::move(v));
    }
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override {
        if (too_deep()) return false;
        Value v;
        v.kind = Value::Kind::Object;
        stack_.push_back(std::move(v));
        keys_.emplace_back();
        return true;
    }
    bool key(string_t& k) override {
        keys_.back() = std::move(k);
        return true;
    }
    bool end_object() override {
        Value v = std::move(stack_.back());
        stack_.pop_back();
        keys_.pop_back();
        return put(std::move(v));
    }
    bool start_array(std::size_t) override {
        if (too_deep()) return false;
        Value v;
        v.kind = Value::Kind::Array;
        stack_.push_back(std::move(v));
        keys_.emplace_back();
        return true;
    }
    bool end_array() override { return end_object(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
        // A number beyond a double: the library's text quotes its digits, so the reason is given here.
        if (ex.id == 406) return fail(std::string("number overflow"));
        error_ = Error{parse_error_text(ex), 0, 0};
        return false;
    }

    std::optional<Error> error_;
    std::optional<Value> root_;

private:
    // True (with the error set) when one more container would nest too deep.
    bool too_deep() {
        if (stack_.size() < max_depth_) return false;
        fail(fmt::format("nesting deeper than {} levels", max_depth_));
        return true;
    }
    bool fail(std::string msg) {
        advance();
        error_ = Error{std::move(msg), line_, column_};
        return false;
    }
    bool put(Value v) {
        if (options_ && options_->max_values && ++values_ > options_->max_values)
            return fail(fmt::format("more than {} values", options_->max_values));
        locate(v);
        if (stack_.empty()) {
            if (options_ && options_->on_value) {
                if (auto r = options_->on_value(v); !r) return fail(r.error());
            }
            root_ = std::move(v);
        } else if (stack_.back().kind == Value::Kind::Object) {
            if (stack_.size() == 1 && options_ && options_->on_member) {
                if (auto r = options_->on_member(keys_.back(), v); !r) return fail(r.error());
            }
            stack_.back().members.emplace_back(std::move(keys_.back()), std::move(v));
        } else {
            stack_.back().items.push_back(std::move(v));
        }
        return true;
    }
    bool fail(Error e) {
        error_ = std::move(e);
        return false;
    }
    void locate(Value& v) {
        if (!options_->positions) return;
        advance();
        v.line = line_;
        v.column = column_;
    }
    void advance() {
        const char* upto = *pos_;
        for (; scan_ < upto; ++scan_) {
            if (*scan_ == '\n') {
                ++line_;
                column_ = 0;
            } else if ((static_cast<unsigned char>(*scan_) & 0xC0) != 0x80) {
                ++column_;
            }
        }
    }

    std::string_view text_;
    const char** pos_;
    const char* scan_;
    std::size_t max_depth_;
    const ParseOptions* options_;
    std::size_t line_ = 1, column_ = 0;
    std::size_t values_ = 0;
    std::vector<Value> stack_;
    std::vector<std::string> keys_;
};

std::string quote(std::string_view s) {
    Json j = std::string(s);
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::string Error::message() const {
    if (line == 0) return msg;
    return fmt::format("{} at line {} column {}", msg, line, column);
}

const Value* Value::find(std::string_view key) const {
    for (const auto& [k, v] : members)
        if (k == key) return &v;
    return nullptr;
}

std::string Value::describe() const {
    switch (kind) {
        case Kind::Null: return "null";
        case Kind::Bool: return fmt::format("boolean `{}`", boolean);
        case Kind::Int: return fmt::format("integer `{}`", int_value);
        case Kind::Uint: return fmt::format("integer `{}`", uint_value);
        case Kind::Float: return fmt::format("floating point `{}`", float_value);
        case Kind::String: return fmt::format("string {}", quote(string));
        case Kind::Array: return "sequence";
        case Kind::Object: return "map";
    }
    return "value";
}

Error Value::invalid_type(std::string_view what) const {
    return error(fmt::format("invalid type: {}, expected {}", describe(), what));
}

Value::~Value() {
    // Leaves and containers of leaves go the ordinary way; deeper trees are flattened onto a list first.
    auto nested = [](const Value& v) { return !v.items.empty() || !v.members.empty(); };
    bool deep = std::any_of(items.begin(), items.end(), nested) ||
                std::any_of(members.begin(), members.end(), [&](const auto& m) { return nested(m.second); });
    if (!deep) return;
    std::vector<Value> pending;
    auto take = [&pending](Value& v) {
        for (auto& item : v.items) pending.push_back(std::move(item));
        for (auto& member : v.members) pending.push_back(std::move(member.second));
        v.items.clear();
        v.members.clear();
    };
    take(*this);
    while (!pending.empty()) {
        Value v = std::move(pending.back());
        pending.pop_back();
        take(v);
    }
}

Result<Value> parse(std::string_view text, std::size_t max_depth) {
    ParseOptions options;
    options.max_depth = max_depth;
    return parse(text, options);
}

Result<Value> parse(std::string_view text, const ParseOptions& options) {
    if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(Error{"expected value", 1, 1});
    // The parser takes a NUL for the end of the text, which would let a file be read as its first part; JSON
    // never holds one, not even inside a string.
    if (auto nul = text.find('\0'); nul != std::string_view::npos) {
        std::size_t line = 1, column = 1;
        for (std::size_t i = 0; i < nul; ++i) {
            if (text[i] == '\n') {
                ++line;
                column = 1;
            } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
                ++column;
            }
        }
        return std::unexpected(Error{"NUL byte in the text", line, column});
    }
    const char* pos = text.data();
    Builder b(text, &pos, &options);
    CountingIter first{text.data(), &pos};
    CountingIter last{text.data() + text.size(), nullptr};
    bool ok = false;
    try {
        ok = Json::sax_parse(first, last, &b, nlohmann::detail::input_format_t::json, true, false);
    } catch (const nlohmann::detail::exception& e) {
        return std::unexpected(Error{parse_error_text(e), 0, 0});
    } catch (const std::exception& e) {
        return std::unexpected(Error{e.what(), 0, 0});
    }
    if (!ok || !b.root_) return std::unexpected(b.error_.value_or(Error{"invalid JSON", 0, 0}));
    return std::move(*b.root_);
}

Value from_json(const Json& j) {
    Value root;
    std::vector<std::pair<const Json*, Value*>> work{{&j, &root}};
    while (!work.empty()) {
        auto [src, dst] = work.back();
        work.pop_back();
        switch (src->type()) {
            case Json::value_t::null:
            case Json::value_t::discarded:
            case Json::value_t::binary: break;
            case Json::value_t::boolean:
                dst->kind = Value::Kind::Bool;
                dst->boolean = src->get<bool>();
                break;
            case Json::value_t::number_integer: *dst = integer_value(src->get<std::int64_t>()); break;
            case Json::value_t::number_unsigned:
                dst->kind = Value::Kind::Uint;
                dst->uint_value = src->get<std::uint64_t>();
                break;
            case Json::value_t::number_float:
                dst->kind = Value::Kind::Float;
                dst->float_value = src->get<double>();
                break;
            case Json::value_t::string:
                dst->kind = Value::Kind::String;
                dst->string = src->get<std::string>();
                break;
            case Json::value_t::array:
                dst->kind = Value::Kind::Array;
                dst->items.resize(src->size());  // never resized again, so the slots stay put
                for (std::size_t i = 0; i < src->size(); ++i) work.emplace_back(&(*src)[i], &dst->items[i]);
                break;
            case Json::value_t::object: {
                dst->kind = Value::Kind::Object;
                dst->members.reserve(src->size());
                for (const auto& [k, item] : src->items()) dst->members.emplace_back(k, Value{});
                std::size_t i = 0;
                for (const auto& [k, item] : src->items()) work.emplace_back(&item, &dst->members[i++].second);
                break;
            }
        }
    }
    return root;
}

namespace {

// The slots of an object's keys by their text, for to_json: an open-addressed table of slot numbers with each
// key's hash kept beside it, sized once for every member. A node table allocated a node for each key and, keeping
// no hash, hashed the keys of a bucket again at each lookup; this hashes each key once (with the per-process key,
// so a peer's keys still cannot be made to collide) and compares a key's text only when the hashes agree.
class SlotIndex {
public:
    explicit SlotIndex(std::size_t keys) {
        std::size_t size = 16;
        while (size < keys * 2) size *= 2;
        cells_.resize(size);
        mask_ = size - 1;
    }

    // The slot of a key equal to `key` (same_as tells the slot's key), else `fresh`, which it keeps for the key.
    template <class Same>
    std::size_t find_or_add(std::string_view key, std::size_t fresh, Same same_as) {
        const std::size_t hash = TextHash{}(key);
        for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
            Cell& c = cells_[i];
            if (c.slot == 0) {
                c = {hash, fresh + 1};
                return fresh;
            }
            if (c.hash == hash && same_as(c.slot - 1)) return c.slot - 1;
        }
    }

private:
    struct Cell {
        std::size_t hash = 0;
        std::size_t slot = 0;  // the slot's number + 1; 0 is an empty cell
    };
    std::vector<Cell> cells_;
    std::size_t mask_ = 0;
};

}  // namespace

Json to_json(const Value& v) {
    // Below this many members a search of the keys so far costs less than a hash table.
    constexpr std::size_t kFewMembers = 16;
    Json root;
    std::vector<std::pair<const Value*, Json*>> work{{&v, &root}};
    while (!work.empty()) {
        auto [src, dst] = work.back();
        work.pop_back();
        switch (src->kind) {
            case Value::Kind::Null: *dst = nullptr; break;
            case Value::Kind::Bool: *dst = src->boolean; break;
            case Value::Kind::Int: *dst = src->int_value; break;
            case Value::Kind::Uint: *dst = src->uint_value; break;
            case Value::Kind::Float: *dst = src->float_value; break;
            case Value::Kind::String: *dst = src->string; break;
            case Value::Kind::Array: {
                *dst = Json::array();
                auto& out = dst->get_ref<Json::array_t&>();
                out.resize(src->items.size());
                for (std::size_t i = 0; i < src->items.size(); ++i) work.emplace_back(&src->items[i], &out[i]);
                break;
            }
            case Value::Kind::Object: {
                *dst = Json::object();
                // Every key first, straight into the object's own list (its lookup by key is a search of the keys
                // so far), so the slots no longer move; a repeated key keeps its first place. Pushed last to
                // first, the members are filled in text order, each one whole before the next, and a repeated key
                // ends with its last value.
                auto& slots = static_cast<Json::object_t::Container&>(dst->get_ref<Json::object_t&>());
                const auto& members = src->members;
                slots.reserve(members.size());
                std::vector<Json*> target(members.size());
                if (members.size() <= kFewMembers) {
                    for (std::size_t i = 0; i < members.size(); ++i) {
                        auto same = std::find_if(slots.begin(), slots.end(),
                                                 [&](const auto& s) { return s.first == members[i].first; });
                        target[i] = same != slots.end() ? &same->second
                                                        : &slots.emplace_back(members[i].first, Json()).second;
                    }
                } else {
                    SlotIndex at(members.size());
                    for (std::size_t i = 0; i < members.size(); ++i) {
                        const std::string& key = members[i].first;
                        const std::size_t slot =
                            at.find_or_add(key, slots.size(), [&](std::size_t s) { return slots[s].first == key; });
                        if (slot == slots.size()) slots.emplace_back(key, Json());
                        target[i] = &slots[slot].second;
                    }
                }
                for (std::size_t i = members.size(); i-- > 0;) work.emplace_back(&members[i].second, target[i]);
                break;
            }
        }
    }
    return root;
}

namespace {

// Both forms of to_sorted: from a value kept by the caller (strings copied) or from one handed over (moved).
template <class V>
Result<nlohmann::json> sorted_from(V&& v) {
    constexpr bool owned = !std::is_lvalue_reference_v<V>;
    switch (v.kind) {
        case Value::Kind::Null: return nlohmann::json(nullptr);
        case Value::Kind::Bool: return nlohmann::json(v.boolean);
        case Value::Kind::Int: return nlohmann::json(v.int_value);
        case Value::Kind::Uint: return nlohmann::json(v.uint_value);
        case Value::Kind::Float:
            if (!std::isfinite(v.float_value)) return std::unexpected(v.error("number out of range: too large for a double"));
            return nlohmann::json(v.float_value);
        case Value::Kind::String:
            if constexpr (owned) return nlohmann::json(std::move(v.string));
            else return nlohmann::json(v.string);
        case Value::Kind::Array: {
            nlohmann::json a = nlohmann::json::array();
            auto& out = a.get_ref<nlohmann::json::array_t&>();
            out.reserve(v.items.size());
            for (auto& item : v.items) {
                auto r = sorted_from(static_cast<V&&>(item));
                if (!r) return r;
                out.push_back(std::move(*r));
            }
            return a;
        }
        case Value::Kind::Object: {
            nlohmann::json o = nlohmann::json::object();
            auto& out = o.get_ref<nlohmann::json::object_t&>();
            for (auto& [key, item] : v.members) {
                auto r = sorted_from(static_cast<V&&>(item));
                if (!r) return r;
                if constexpr (owned) out.insert_or_assign(std::move(key), std::move(*r));
                else out.insert_or_assign(key, std::move(*r));
            }
            return o;
        }
    }
    return nlohmann::json(nullptr);
}

}  // namespace

Result<nlohmann::json> to_sorted(const Value& v) { return sorted_from(v); }
Result<nlohmann::json> to_sorted(Value&& v) { return sorted_from(std::move(v)); }

bool append_string(std::string& out, std::string_view s) {
    out += '"';
    std::size_t plain = 0;  // start of the run of bytes written as they are
    bool ascii = true;      // plain ASCII needs no UTF-8 check
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) ascii = false;
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s, plain, i - plain);
        plain = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default: {
                static constexpr char hex[] = "0123456789abcdef";
                const char escape[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
                out.append(escape, sizeof escape);
            }
        }
    }
    if (!ascii && !text::is_valid_utf8(s)) return false;
    out.append(s, plain, s.size() - plain);
    out += '"';
    return true;
}

std::size_t string_size(std::string_view s) {
    std::size_t size = 2;
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x20) size += c == '"' || c == '\\' ? 2 : 1;
        else size += c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r' ? 2 : 6;
    }
    return size;
}

std::string format_number(double d) {
    std::string out;
    append_number(out, d);
    return out;
}

namespace {

// Most numbers a listing writes have a few decimals. When |d| is n / 10^k for a whole n below 10^15 and k ≤ 3,
// that decimal reads back as d, and since decimals of at most 15 significant digits all read as different
// doubles, no shorter one does: its digits are the shortest, got without the general conversion.
bool append_few_decimals(std::string& out, double d) {
    static constexpr double kScale[] = {1, 10, 100, 1000};
    static constexpr std::uint64_t kPower[] = {1, 10, 100, 1000};
    const double a = std::fabs(d);
    if (!(a >= 0.001 && a < 1e15)) return false;
    for (int k = 0; k < 4; ++k) {
        const double scaled = a * kScale[k];
        if (scaled >= 1e15) return false;
        if (scaled != std::floor(scaled) || scaled / kScale[k] != a) continue;
        const auto n = static_cast<std::uint64_t>(scaled);
        char buf[40];
        char* p = buf;
        if (std::signbit(d)) *p++ = '-';
        p = std::to_chars(p, buf + sizeof buf, n / kPower[k]).ptr;
        *p++ = '.';
        std::uint64_t fraction = n % kPower[k];
        if (fraction == 0) {
            *p++ = '0';
        } else {
            int digits = k;
            while (fraction % 10 == 0) {
                fraction /= 10;
                --digits;
            }
            for (int i = digits - 1; i >= 0; --i, fraction /= 10) p[i] = static_cast<char>('0' + fraction % 10);
            p += digits;
        }
        out.append(buf, static_cast<std::size_t>(p - buf));
        return true;
    }
    return false;
}

}  // namespace

void append_number(std::string& result, double d) {
    if (!std::isfinite(d)) {
        result += "null";
        return;
    }
    if (append_few_decimals(result, d)) return;
    // Shortest digits that read back as the same double, from "d.ddde±x"; built in place, since a listing
    // writes thousands of them.
    char sci[64];
    auto [end, ec] = std::to_chars(sci, sci + sizeof sci, std::fabs(d), std::chars_format::scientific);
    const std::string_view text(sci, static_cast<std::size_t>(end - sci));
    const std::size_t e = text.find('e');
    char digits[32];
    int n = 0;
    for (char c : text.substr(0, e))
        if (c != '.') digits[n++] = c;
    int exp10 = 0;
    std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), exp10);
    char out[64];
    int len = 0;
    auto put = [&](char c) { out[len++] = c; };
    auto put_digits = [&](int from, int to) {
        for (int i = from; i < to; ++i) put(digits[i]);
    };
    if (std::signbit(d)) put('-');
    const int point = exp10 + 1;  // digits before the decimal point
    if (d == 0) {
        put('0');
        put('.');
        put('0');
    } else if (point >= n && point <= 16) {
        put_digits(0, n);
        for (int i = n; i < point; ++i) put('0');
        put('.');
        put('0');
    } else if (point > 0 && point <= 16) {
        put_digits(0, point);
        put('.');
        put_digits(point, n);
    } else if (point > -5 && point <= 0) {
        put('0');
        put('.');
        for (int i = point; i < 0; ++i) put('0');
        put_digits(0, n);
    } else {
        put(digits[0]);
        if (n > 1) {
            put('.');
            put_digits(1, n);
        }
        put('e');
        len = static_cast<int>(std::to_chars(out + len, out + sizeof out, exp10).ptr - out);
    }
    result.append(out, static_cast<std::size_t>(len));
}

Result<std::string> to_compact(const Json& j) { return dump(j, -1); }

Result<std::string> to_pretty(const Json& j) { return dump(j, 2); }

Result<std::string> Decoder<std::string>::decode(const Value& v) {
    if (!v.is_string()) return std::unexpected(v.invalid_type("a string"));
    return v.string;
}

Result<bool> Decoder<bool>::decode(const Value& v) {
    if (v.kind != Value::Kind::Bool) return std::unexpected(v.invalid_type("a boolean"));
    return v.boolean;
}

Result<double> Decoder<double>::decode(const Value& v) {
    switch (v.kind) {
        case Value::Kind::Float: return v.float_value;
        case Value::Kind::Int: return static_cast<double>(v.int_value);
        case Value::Kind::Uint: return static_cast<double>(v.uint_value);
        default: return std::unexpected(v.invalid_type("f64"));
    }
}

Result<std::uint64_t> decode_unsigned(const Value& v, std::uint64_t max, std::string_view type_name) {
    if (v.kind == Value::Kind::Uint) {
        if (v.uint_value > max)
            return std::unexpected(v.error(fmt::format("invalid value: integer `{}`, expected {}", v.uint_value, type_name)));
        return v.uint_value;
    }
    if (v.kind == Value::Kind::Int)
        return std::unexpected(v.error(fmt::format("invalid value: integer `{}`, expected {}", v.int_value, type_name)));
    return std::unexpected(v.invalid_type(type_name));
}

Result<std::int64_t> decode_signed(const Value& v, std::int64_t min, std::int64_t max, std::string_view type_name) {
    if (v.kind == Value::Kind::Int) {
        if (v.int_value < min)
            return std::unexpected(v.error(fmt::format("invalid value: integer `{}`, expected {}", v.int_value, type_name)));
        return v.int_value;
    }
    if (v.kind == Value::Kind::Uint) {
        if (v.uint_value > static_cast<std::uint64_t>(max))
            return std::unexpected(v.error(fmt::format("invalid value: integer `{}`, expected {}", v.uint_value, type_name)));
        return static_cast<std::int64_t>(v.uint_value);
    }
    return std::unexpected(v.invalid_type(type_name));
}

std::string unknown_variant_message(std::string_view got, const std::vector<std::string_view>& names) {
    std::string expected;
    if (names.size() == 1) {
        expected = fmt::format("`{}`", names[0]);
    } else if (names.size() == 2) {
        expected = fmt::format("`{}` or `{}`", names[0], names[1]);
    } else {
        expected = "one of ";
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (i) expected += ", ";
            expected += fmt::format("`{}`", names[i]);
        }
    }
    return fmt::format("unknown variant `{}`, expected {}", got, expected);
}

Result<std::size_t> decode_variant(const Value& v, const std::vector<std::string_view>& names) {
    if (!v.is_string()) return std::unexpected(v.invalid_type("a string"));
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == v.string) return i;
    return std::unexpected(v.error(unknown_variant_message(v.string, names)));
}

Result<std::size_t> read_tag(const Value& v, std::string_view tag, std::string_view what,
                             const std::vector<std::string_view>& names) {
    if (!v.is_object()) return std::unexpected(v.invalid_type(what));
    const Value* found = nullptr;
    for (const auto& [key, member] : v.members) {
        if (key != tag) continue;
        if (found) return std::unexpected(member.error(fmt::format("duplicate field `{}`", tag)));
        found = &member;
    }
    if (!found) return std::unexpected(v.error(fmt::format("missing field `{}`", tag)));
    return decode_variant(*found, names);
}

Result<std::size_t> decode_unit_variant(const Value& v, const std::vector<std::string_view>& names) {
    if (!v.is_object()) return decode_variant(v, names);
    if (v.members.size() != 1) return std::unexpected(v.invalid_type("a string or a map of one key"));
    const auto& [key, unit] = v.members.front();
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] != key) continue;
        if (!unit.is_null()) return std::unexpected(unit.invalid_type("unit variant"));
        return i;
    }
    return std::unexpected(v.error(unknown_variant_message(key, names)));
}

Fields::Fields(const Value& v, std::string what) : value_(v), what_(std::move(what)) {}

void Fields::add(std::string_view key, bool is_required, std::function<Result<void>(const Value&)> read) {
    fields_.push_back(Field{std::string(key), is_required, std::move(read)});
}

Result<void> Fields::finish() {
    if (or_array_ && value_.is_array()) {
        const auto& items = value_.items;
        auto length_error = [&] {
            return std::unexpected(value_.error(
                fmt::format("invalid length {}, expected {} with {} elements", items.size(), what_, fields_.size())));
        };
        if (items.size() > fields_.size()) return length_error();
        for (std::size_t i = 0; i < items.size(); ++i)
            if (auto r = fields_[i].read(items[i]); !r) return r;
        for (std::size_t i = items.size(); i < fields_.size(); ++i)
            if (fields_[i].required) return length_error();
        return {};
    }
    if (!value_.is_object()) return std::unexpected(value_.invalid_type(what_));
    std::vector<bool> seen(fields_.size(), false);
    for (const auto& [key, member] : value_.members) {
        for (std::size_t i = 0; i < fields_.size(); ++i) {
            if (fields_[i].key != key) continue;
            if (seen[i]) return std::unexpected(member.error(fmt::format("duplicate field `{}`", key)));
            seen[i] = true;
            if (auto r = fields_[i].read(member); !r) return r;
            break;
        }
    }
    for (std::size_t i = 0; i < fields_.size(); ++i)
        if (fields_[i].required && !seen[i])
            return std::unexpected(value_.error(fmt::format("missing field `{}`", fields_[i].key)));
    return {};
}

}  // namespace kv::json
