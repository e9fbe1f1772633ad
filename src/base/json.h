#pragma once
// JSON for stored files and peer messages.
//
// Reading is strict: `parse` keeps repeated keys and the position of every value, and the decoders below check
// exact types and integer ranges, so a record reader can refuse what a plain DOM would silently accept.
// Writing uses nlohmann's ordered_json, so keys come out in the order the code declares them.
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace kv::json {

using Json = nlohmann::ordered_json;

struct Error {
    std::string msg;
    std::size_t line = 0;    // 1-based; 0 when the value did not come from text
    std::size_t column = 0;  // 1-based

    // "missing field `mode` at line 3 column 1", or the bare text when there is no position.
    std::string message() const;
};

template <class T>
using Result = std::expected<T, Error>;

// How deep `parse` lets containers nest by default: far beyond every file and message of the program, and
// shallow enough that walking, copying and destroying a tree never runs out of stack.
inline constexpr std::size_t kMaxDepth = 512;

// One parsed JSON value.
struct Value {
    Value() = default;
    Value(const Value&) = default;
    Value(Value&&) noexcept = default;
    Value& operator=(const Value&) = default;
    Value& operator=(Value&&) noexcept = default;
    // Takes nested containers apart without recursion, however the tree was built.
    ~Value();

    enum class Kind { Null, Bool, Int, Uint, Float, String, Array, Object };
    Kind kind = Kind::Null;
    bool boolean = false;
    std::int64_t int_value = 0;    // Kind::Int: negative integers
    std::uint64_t uint_value = 0;  // Kind::Uint: non-negative integers
    double float_value = 0;        // Kind::Float: numbers with a fraction or exponent, or out of integer range
    std::string string;
    std::vector<Value> items;                             // Kind::Array
    std::vector<std::pair<std::string, Value>> members;  // Kind::Object, in text order, repeats kept
    std::size_t line = 0, column = 0;                     // where the value ends in the text

    bool is_null() const { return kind == Kind::Null; }
    bool is_object() const { return kind == Kind::Object; }
    bool is_array() const { return kind == Kind::Array; }
    bool is_string() const { return kind == Kind::String; }
    // The first member with this key, or nullptr.
    const Value* find(std::string_view key) const;

    // An error located at this value.
    Error error(std::string msg) const { return Error{std::move(msg), line, column}; }
    // "invalid type: string \"x\", expected {what}".
    Error invalid_type(std::string_view what) const;
    // A short description of what the value is, as the error texts name it.
    std::string describe() const;
};

// Parses exactly one JSON value; only white space may follow it. A leading byte-order mark is not skipped
// (callers decide what a mark means for their file). Containers nested deeper than `max_depth` are refused
// where the first level too many opens. Numbers beyond the range of a double are refused too.
Result<Value> parse(std::string_view text, std::size_t max_depth = kMaxDepth);

// What a reader of outside input may ask of `parse` beyond the defaults.
struct ParseOptions {
    // Deepest nesting of arrays and objects allowed, the outermost counting as level 1; 0 (or more than
    // kMaxDepth) means kMaxDepth. Enforced while reading, so a hostile text never builds a deep tree.
    std::size_t max_depth = kMaxDepth;
    // Most values (scalars and containers alike) the text may hold; 0: no cap. Each costs a tree node of about
    // 128 bytes, so a peer's message of short values would otherwise cost far more memory than its length.
    std::size_t max_values = 0;
    // False: the values keep no position (line and column 0), for a message whose positions mean nothing to
    // whoever reads the errors about its values; a fault of the text itself is still placed.
    bool positions = true;
    // Called as soon as each member of the outermost object has been read, before the rest of the text:
    // an error stops the read there, so a tag can be refused even when what follows it is broken.
    std::function<Result<void>(std::string_view key, const Value& value)> on_member;
    // Called once the outermost value is complete, before the text after it is looked at.
    std::function<Result<void>(const Value& value)> on_value;
};
Result<Value> parse(std::string_view text, const ParseOptions& options);

// A value handed in as a DOM (command arguments, peer messages already parsed): no positions.
// Both conversions walk the tree without recursion.
Value from_json(const Json& j);
// Back to a DOM; for a repeated key the last occurrence wins.
Json to_json(const Value& v);
// The value as nlohmann's plain json, whose objects keep their keys in ascending byte order; for a repeated key
// the last occurrence wins. A number too large for a double fails, since no JSON text could carry it back.
Result<nlohmann::json> to_sorted(const Value& v);
// The same from a value handed over: its strings are moved, not copied.
Result<nlohmann::json> to_sorted(Value&& v);

// A double as the writers put it: the shortest digits that read back exactly, "12.0" for whole numbers, a plain
// decimal from 0.0001 up to 16 integer digits ("0.00001", "1000000000000000.0"), exponent form outside ("1e16",
// "1e-7", "1.5e-7"); not a number and the infinities are null.
std::string format_number(double d);

// Pieces of the compact form, for a caller that writes a large answer straight to text instead of building its
// tree first; both append exactly what the writers put for that value. `append_string` quotes and escapes; on a
// string that is not valid UTF-8 it returns false, having appended part of it.
bool append_string(std::string& out, std::string_view s);
// The bytes `append_string` appends for a text of valid UTF-8, quotes included: a control character is six
// (\u001b), so a text may become six times its length. For a caller that weighs an answer before it builds it.
std::size_t string_size(std::string_view s);
void append_number(std::string& out, double d);
// The writers' error text for such a string.
inline constexpr std::string_view kInvalidUtf8 = "text contains invalid UTF-8 characters";

// Compact form: no white space between tokens; non-ASCII written as UTF-8. Fails only on invalid UTF-8.
Result<std::string> to_compact(const Json& j);
// Indented form: two spaces per level, "[]" and "{}" for empty containers, no line break at the end.
Result<std::string> to_pretty(const Json& j);

// ---------------------------------------------------------------------------------------------------------
// Decoders. `decode<T>(value)` reads T with exact types. A record type provides
//   static kv::json::Result<T> decode(const kv::json::Value&);
// usually written with `Fields`.

template <class T>
struct Decoder {
    static Result<T> decode(const Value& v) { return T::decode(v); }
};

template <class T>
Result<T> decode(const Value& v) {
    return Decoder<T>::decode(v);
}

template <>
struct Decoder<std::string> {
    static Result<std::string> decode(const Value& v);
};
template <>
struct Decoder<bool> {
    static Result<bool> decode(const Value& v);
};
template <>
struct Decoder<double> {
    static Result<double> decode(const Value& v);
};
template <>
struct Decoder<Json> {
    static Result<Json> decode(const Value& v) { return to_json(v); }
};
template <>
struct Decoder<Value> {
    static Result<Value> decode(const Value& v) { return v; }
};

// Integers: a fraction or exponent is never an integer; the value must fit the type exactly.
Result<std::uint64_t> decode_unsigned(const Value& v, std::uint64_t max, std::string_view type_name);
Result<std::int64_t> decode_signed(const Value& v, std::int64_t min, std::int64_t max, std::string_view type_name);

template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct Decoder<T> {
    static constexpr std::string_view type_name() {
        if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
        else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
        else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
        else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
        else if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
        else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
        else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
        else return "i64";
    }
    static Result<T> decode(const Value& v) {
        if constexpr (std::is_unsigned_v<T>) {
            auto r = decode_unsigned(v, std::numeric_limits<T>::max(), type_name());
            if (!r) return std::unexpected(r.error());
            return static_cast<T>(*r);
        } else {
            auto r = decode_signed(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), type_name());
            if (!r) return std::unexpected(r.error());
            return static_cast<T>(*r);
        }
    }
};

// null (or an absent member, see Fields) gives nullopt.
template <class T>
struct Decoder<std::optional<T>> {
    static Result<std::optional<T>> decode(const Value& v) {
        if (v.is_null()) return std::optional<T>{};
        auto r = Decoder<T>::decode(v);
        if (!r) return std::unexpected(r.error());
        return std::optional<T>(std::move(*r));
    }
};

template <class T>
struct Decoder<std::vector<T>> {
    static Result<std::vector<T>> decode(const Value& v) {
        if (!v.is_array()) return std::unexpected(v.invalid_type("a sequence"));
        std::vector<T> out;
        out.reserve(v.items.size());
        for (const Value& item : v.items) {
            auto r = Decoder<T>::decode(item);
            if (!r) return std::unexpected(r.error());
            out.push_back(std::move(*r));
        }
        return out;
    }
};

// A JSON object read as a map of text keys; a repeated key is an error.
template <class T>
struct Decoder<std::map<std::string, T>> {
    static Result<std::map<std::string, T>> decode(const Value& v) {
        if (!v.is_object()) return std::unexpected(v.invalid_type("a map"));
        std::map<std::string, T> out;
        for (const auto& [key, item] : v.members) {
            auto r = Decoder<T>::decode(item);
            if (!r) return std::unexpected(r.error());
            if (!out.emplace(key, std::move(*r)).second)
                return std::unexpected(item.error(fmt::format("duplicate key `{}`", key)));
        }
        return out;
    }
};

// Enumerations written as fixed strings: `names` lists every variant's string in declaration order.
Result<std::size_t> decode_variant(const Value& v, const std::vector<std::string_view>& names);
// "unknown variant `x`, expected one of `a`, `b`, `c`".
std::string unknown_variant_message(std::string_view got, const std::vector<std::string_view>& names);
// decode_variant, and also the one-member object form whose value is null: {"name": null}.
Result<std::size_t> decode_unit_variant(const Value& v, const std::vector<std::string_view>& names);

// Reader of one JSON object into a record: declare the fields, then `finish`.
// Members are visited in text order, so the first problem in the text is the one reported, as a record reader
// that stops at the first failure would. Unknown keys are skipped with their values; a known key twice fails;
// a required key that never came fails at the end of the object.
class Fields {
public:
    // `what` names the record in type errors ("struct Config").
    Fields(const Value& v, std::string what);

    template <class T>
    Fields& required(std::string_view key, T& out) {
        add(key, true, [&out](const Value& v) { return assign(v, out); });
        return *this;
    }
    // Missing keeps `out` as it is (the caller set the default); null is read as the type reads it.
    template <class T>
    Fields& optional(std::string_view key, T& out) {
        add(key, false, [&out](const Value& v) { return assign(v, out); });
        return *this;
    }
    // Also accept the array form: the values in declaration order; missing trailing ones keep their defaults,
    // a missing required one or an element past the last field fails.
    Fields& or_array() {
        or_array_ = true;
        return *this;
    }
    // A field read by a custom function.
    Fields& custom(std::string_view key, bool is_required, std::function<Result<void>(const Value&)> read) {
        add(key, is_required, std::move(read));
        return *this;
    }

    Result<void> finish();

private:
    template <class T>
    static Result<void> assign(const Value& v, T& out) {
        auto r = Decoder<T>::decode(v);
        if (!r) return std::unexpected(r.error());
        out = std::move(*r);
        return {};
    }
    void add(std::string_view key, bool is_required, std::function<Result<void>(const Value&)> read);

    struct Field {
        std::string key;
        bool required;
        std::function<Result<void>(const Value&)> read;
    };
    const Value& value_;
    std::string what_;
    std::vector<Field> fields_;
    bool or_array_ = false;
};

// Reads a record of type T from text (exactly one value, trailing white space allowed).
template <class T>
Result<T> read_text(std::string_view text) {
    auto v = parse(text);
    if (!v) return std::unexpected(v.error());
    return decode<T>(*v);
}

}  // namespace kv::json
