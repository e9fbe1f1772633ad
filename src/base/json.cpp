#include "base/json.h"

#include <iterator>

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

// Indent -1 is the compact form.
Result<std::string> dump(const Json& j, int indent) {
    try {
        return j.dump(indent, ' ', false, Json::error_handler_t::strict);
    } catch (const std::exception&) {
        return std::unexpected(Error{"text contains invalid UTF-8 characters", 0, 0});
    }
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

class Builder : public nlohmann::json_sax<Json> {
public:
    Builder(std::string_view text, const char** pos, const ParseOptions* options)
        : text_(text), pos_(pos), scan_(text.data()), options_(options) {}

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
        if (!enter()) return false;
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
        if (!enter()) return false;
        Value v;
        v.kind = Value::Kind::Array;
        stack_.push_back(std::move(v));
        keys_.emplace_back();
        return true;
    }
    bool end_array() override { return end_object(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
        std::string what = ex.what();
        // Drop the library's "[json.exception.parse_error.101] " tag; the rest names line and column.
        if (auto close = what.find("] "); what.starts_with("[json.exception") && close != std::string::npos)
            what = what.substr(close + 2);
        error_ = Error{std::move(what), 0, 0};
        return false;
    }

    std::optional<Error> error_;
    std::optional<Value> root_;

private:
    bool put(Value v) {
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
    // One more level of nesting begins; refused past the depth limit before anything of it is built.
    bool enter() {
        if (!options_ || options_->max_depth == 0 || stack_.size() < options_->max_depth) return true;
        Value here;
        locate(here);
        return fail(here.error(fmt::format("nesting deeper than {} levels", options_->max_depth)));
    }
    bool fail(Error e) {
        error_ = std::move(e);
        return false;
    }
    void locate(Value& v) {
        const char* upto = *pos_;
        for (; scan_ < upto; ++scan_) {
            if (*scan_ == '\n') {
                ++line_;
                column_ = 0;
            } else if ((static_cast<unsigned char>(*scan_) & 0xC0) != 0x80) {
                ++column_;
            }
        }
        v.line = line_;
        v.column = column_;
    }

    std::string_view text_;
    const char** pos_;
    const char* scan_;
    const ParseOptions* options_;
    std::size_t line_ = 1, column_ = 0;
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

Result<Value> parse(std::string_view text) { return parse(text, ParseOptions{}); }

Result<Value> parse(std::string_view text, const ParseOptions& options) {
    if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(Error{"expected value", 1, 1});
    const char* pos = text.data();
    Builder b(text, &pos, &options);
    CountingIter first{text.data(), &pos};
    CountingIter last{text.data() + text.size(), nullptr};
    bool ok = false;
    try {
        ok = Json::sax_parse(first, last, &b, nlohmann::detail::input_format_t::json, true, false);
    } catch (const std::exception& e) {
        return std::unexpected(Error{e.what(), 0, 0});
    }
    if (!ok || !b.root_) return std::unexpected(b.error_.value_or(Error{"invalid JSON", 0, 0}));
    return std::move(*b.root_);
}

Value from_json(const Json& j) {
    Value v;
    switch (j.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded: break;
        case Json::value_t::boolean:
            v.kind = Value::Kind::Bool;
            v.boolean = j.get<bool>();
            break;
        case Json::value_t::number_integer: return integer_value(j.get<std::int64_t>());
        case Json::value_t::number_unsigned:
            v.kind = Value::Kind::Uint;
            v.uint_value = j.get<std::uint64_t>();
            break;
        case Json::value_t::number_float:
            v.kind = Value::Kind::Float;
            v.float_value = j.get<double>();
            break;
        case Json::value_t::string:
            v.kind = Value::Kind::String;
            v.string = j.get<std::string>();
            break;
        case Json::value_t::array:
            v.kind = Value::Kind::Array;
            for (const auto& item : j) v.items.push_back(from_json(item));
            break;
        case Json::value_t::object:
            v.kind = Value::Kind::Object;
            for (const auto& [k, item] : j.items()) v.members.emplace_back(k, from_json(item));
            break;
        case Json::value_t::binary: break;
    }
    return v;
}

Json to_json(const Value& v) {
    switch (v.kind) {
        case Value::Kind::Null: return nullptr;
        case Value::Kind::Bool: return v.boolean;
        case Value::Kind::Int: return v.int_value;
        case Value::Kind::Uint: return v.uint_value;
        case Value::Kind::Float: return v.float_value;
        case Value::Kind::String: return v.string;
        case Value::Kind::Array: {
            Json a = Json::array();
            for (const auto& item : v.items) a.push_back(to_json(item));
            return a;
        }
        case Value::Kind::Object: {
            Json o = Json::object();
            for (const auto& [k, item] : v.members) o[k] = to_json(item);
            return o;
        }
    }
    return nullptr;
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

Fields::Fields(const Value& v, std::string what) : value_(v), what_(std::move(what)) {}

void Fields::add(std::string_view key, bool is_required, std::function<Result<void>(const Value&)> read) {
    fields_.push_back(Field{std::string(key), is_required, std::move(read)});
}

Result<void> Fields::finish() {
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
