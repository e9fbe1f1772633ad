#include "base/json_index.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "base/text.h"

namespace kv::json {

namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// The bytes of eight that a string cannot take as they are: a quote, a backslash, a control or a non-ASCII
// byte each set the high bit of its own byte; the lowest bit set marks the first of them.
std::uint64_t special_bytes(std::uint64_t w) {
    auto has_zero = [](std::uint64_t x) { return (x - kOnes) & ~x & kHighs; };
    const std::uint64_t below_space = (w - kOnes * 0x20) & ~w & kHighs;
    return below_space | has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\')) | (w & kHighs);
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Four hex digits at p (p + 4 <= e checked by the caller), or -1.
int hex4(const char* p) {
    int v = 0;
    for (int i = 0; i < 4; ++i) {
        int d = hex_digit(p[i]);
        if (d < 0) return -1;
        v = v * 16 + d;
    }
    return v;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A double of a number token, correctly rounded; out of the range of from_chars, the C library decides
// between an underflow (a small or zero value) and an overflow (infinity), as parse does.
double float_of(std::string_view t) {
    double d = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), d, std::chars_format::general);
    if (ec == std::errc()) return d;
    const std::string copy(t);
    return std::strtod(copy.c_str(), nullptr);
}

// A number token without a fraction or an exponent.
bool integer_token(std::string_view t) {
    for (char c : t)
        if (c == '.' || c == 'e' || c == 'E') return false;
    return true;
}

// A number token as parse reads it: negative integers signed, other integers unsigned ("-0" too), too large
// ones and every number with a fraction or an exponent as a double.
nlohmann::json number_value(std::string_view t) {
    if (integer_token(t)) {
        if (t.starts_with('-')) {
            std::int64_t i = 0;
            if (std::from_chars(t.data(), t.data() + t.size(), i).ec == std::errc())
                return i < 0 ? nlohmann::json(i) : nlohmann::json(std::uint64_t{0});
        } else {
            std::uint64_t u = 0;
            if (std::from_chars(t.data(), t.data() + t.size(), u).ec == std::errc()) return u;
        }
    }
    return float_of(t);
}

}  // namespace

// One pass over the text: white space, literals, numbers, strings and brackets are checked as parse checks them;
// containers are kept on an explicit stack, so no nesting reaches the caller's stack.
class IndexBuilder {
public:
    IndexBuilder(std::string_view text, std::size_t max_depth)
        : b_(text.data()), p_(text.data()), e_(text.data() + text.size()),
          max_depth_(max_depth == 0 ? kMaxDepth : std::min(max_depth, kMaxDepth)) {
        index_.text_ = text;
        // About one value in eight bytes of ordinary JSON; a huge text grows its table as values come.
        index_.nodes_.reserve(std::min<std::size_t>(text.size() / 8 + 4, std::size_t{1} << 20));
        open_.reserve(64);
    }

    bool run() {
        if (e_ - b_ >= std::numeric_limits<std::uint32_t>::max()) return false;
    value:
        space();
        if (p_ == e_) return false;
        switch (*p_) {
            case '{':
                if (!open(Index::Kind::Object)) return false;
                space();
                if (p_ != e_ && *p_ == '}') {
                    close();
                    goto after;
                }
                goto key;
            case '[':
                if (!open(Index::Kind::Array)) return false;
                space();
                if (p_ != e_ && *p_ == ']') {
                    close();
                    goto after;
                }
                goto value;
            case '"':
                if (!string()) return false;
                goto after;
            case 't':
                if (!literal("true", Index::Kind::True)) return false;
                goto after;
            case 'f':
                if (!literal("false", Index::Kind::False)) return false;
                goto after;
            case 'n':
                if (!literal("null", Index::Kind::Null)) return false;
                goto after;
            default:
                if (!number()) return false;
                goto after;
        }
    key:
        space();
        if (p_ == e_ || *p_ != '"' || !string()) return false;
        space();
        if (p_ == e_ || *p_ != ':') return false;
        ++p_;
        goto value;
    after:
        space();
        if (open_.empty()) return p_ == e_;
        if (p_ == e_) return false;
        {
            const bool object = index_.nodes_[open_.back()].kind == Index::Kind::Object;
            if (*p_ == ',') {
                ++p_;
                if (object) goto key;
                goto value;
            }
            if (*p_ != (object ? '}' : ']')) return false;
            close();
            goto after;
        }
    }

    Index take() { return std::move(index_); }

private:
    std::uint32_t offset(const char* p) const { return static_cast<std::uint32_t>(p - b_); }

    Index::Node add(Index::Kind kind, const char* begin, const char* end) {
        Index::Node n = static_cast<Index::Node>(index_.nodes_.size());
        index_.nodes_.push_back({offset(begin), offset(end), n + 1, kind, false});
        return n;
    }

    void space() {
        while (p_ != e_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }

    bool open(Index::Kind kind) {
        // As parse counts: the outermost container is level 1, and one past the cap is refused where it opens.
        if (open_.size() >= max_depth_) return false;
        open_.push_back(add(kind, p_, p_));
        ++p_;
        return true;
    }

    void close() {
        ++p_;
        auto& entry = index_.nodes_[open_.back()];
        entry.end = offset(p_);
        entry.next = static_cast<Index::Node>(index_.nodes_.size());
        open_.pop_back();
    }

    bool literal(std::string_view word, Index::Kind kind) {
        if (static_cast<std::size_t>(e_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0)
            return false;
        add(kind, p_, p_ + word.size());
        p_ += word.size();
        return true;
    }

    bool number() {
        const char* start = p_;
        if (*p_ == '-') ++p_;
        if (p_ == e_) return false;
        const char* digits = p_;
        if (*p_ == '0') {
            ++p_;
        } else if (*p_ >= '1' && *p_ <= '9') {
            while (p_ != e_ && is_digit(*p_)) ++p_;
        } else {
            return false;
        }
        const std::size_t whole = static_cast<std::size_t>(p_ - digits);
        if (p_ != e_ && *p_ == '.') {
            ++p_;
            if (p_ == e_ || !is_digit(*p_)) return false;
            while (p_ != e_ && is_digit(*p_)) ++p_;
        }
        bool exponent = false;
        if (p_ != e_ && (*p_ == 'e' || *p_ == 'E')) {
            exponent = true;
            ++p_;
            if (p_ != e_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (p_ == e_ || !is_digit(*p_)) return false;
            while (p_ != e_ && is_digit(*p_)) ++p_;
        }
        // Without an exponent, fewer than 309 whole digits always fit a double; anything else is read now, since
        // a number beyond a double makes the whole text unreadable.
        if ((exponent || whole >= 309) &&
            !std::isfinite(float_of(std::string_view(start, static_cast<std::size_t>(p_ - start)))))
            return false;
        add(Index::Kind::Number, start, p_);
        return true;
    }

    // At the opening quote; checks escapes (surrogates paired) and UTF-8 as parse does.
    bool string() {
        const char* begin = ++p_;
        bool escaped = false;
        for (;;) {
            // Eight bytes at a time up to the first one that needs a look.
            if constexpr (std::endian::native == std::endian::little) {
                while (e_ - p_ >= 8) {
                    std::uint64_t w;
                    std::memcpy(&w, p_, 8);
                    if (const std::uint64_t special = special_bytes(w)) {
                        p_ += std::countr_zero(special) / 8;
                        break;
                    }
                    p_ += 8;
                }
            }
            if (p_ == e_) return false;
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"') break;
            if (c < 0x20) return false;
            if (c == '\\') {
                escaped = true;
                if (!escape()) return false;
                continue;
            }
            if (c < 0x80) {
                ++p_;
                continue;
            }
            // Two-byte characters (Cyrillic among them) first; the rest through the whole table.
            if (c >= 0xC2 && c <= 0xDF && e_ - p_ >= 2 && (static_cast<unsigned char>(p_[1]) & 0xC0) == 0x80) {
                p_ += 2;
                // A word of such text runs on in two-byte characters, and a space between words is no end.
                for (;;) {
                    if (e_ - p_ >= 2 && (static_cast<unsigned char>(*p_) - 0xC2u) <= 0xDFu - 0xC2u &&
                        (static_cast<unsigned char>(p_[1]) & 0xC0) == 0x80)
                        p_ += 2;
                    else if (p_ != e_ && *p_ == ' ')
                        ++p_;
                    else
                        break;
                }
                continue;
            }
            if (!utf8(c)) return false;
        }
        Index::Node n = add(Index::Kind::String, begin, p_);
        index_.nodes_[n].escaped = escaped;
        ++p_;
        return true;
    }

    bool escape() {
        ++p_;
        if (p_ == e_) return false;
        switch (*p_) {
            case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': ++p_; return true;
            case 'u': break;
            default: return false;
        }
        ++p_;
        if (e_ - p_ < 4) return false;
        const int cp = hex4(p_);
        if (cp < 0) return false;
        p_ += 4;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
        if (cp < 0xD800 || cp > 0xDBFF) return true;
        // A high surrogate needs its low one at once.
        if (e_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u') return false;
        const int low = hex4(p_ + 2);
        if (low < 0xDC00 || low > 0xDFFF) return false;
        p_ += 6;
        return true;
    }

    // A multi-byte UTF-8 character at p_, its first byte c: shortest forms only, no surrogates, up to U+10FFFF.
    bool utf8(unsigned char c) {
        auto in = [&](std::ptrdiff_t i, unsigned char lo, unsigned char hi) {
            if (e_ - p_ <= i) return false;
            const auto b = static_cast<unsigned char>(p_[i]);
            return b >= lo && b <= hi;
        };
        int length = 0;
        bool ok = false;
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
            ok = in(1, 0x80, 0xBF);
        } else if (c == 0xE0) {
            length = 3;
            ok = in(1, 0xA0, 0xBF) && in(2, 0x80, 0xBF);
        } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
            length = 3;
            ok = in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF);
        } else if (c == 0xED) {
            length = 3;
            ok = in(1, 0x80, 0x9F) && in(2, 0x80, 0xBF);
        } else if (c == 0xF0) {
            length = 4;
            ok = in(1, 0x90, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF);
        } else if (c >= 0xF1 && c <= 0xF3) {
            length = 4;
            ok = in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF);
        } else if (c == 0xF4) {
            length = 4;
            ok = in(1, 0x80, 0x8F) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF);
        }
        if (!ok) return false;
        p_ += length;
        return true;
    }

    const char* b_;
    const char* p_;
    const char* e_;
    std::size_t max_depth_;
    std::vector<Index::Node> open_;
    Index index_;
};

std::optional<Index> Index::build(std::string_view text, std::size_t max_depth) {
    IndexBuilder builder(text, max_depth);
    if (!builder.run()) return std::nullopt;
    return builder.take();
}

std::string_view Index::token(Node n) const {
    const Entry& e = nodes_[n];
    if (e.kind == Kind::String) return text_.substr(e.begin - 1, e.end - e.begin + 2);
    return text_.substr(e.begin, e.end - e.begin);
}

std::optional<Index::Node> Index::member(Node object, std::string_view key) const {
    if (kind(object) != Kind::Object) return std::nullopt;
    std::optional<Node> found;
    for (Node k = object + 1; k < nodes_[object].next; k = nodes_[k + 1].next) {
        const Entry& e = nodes_[k];
        const bool equal = e.escaped ? string(k) == key
                                     : e.end - e.begin == key.size() &&
                                           std::memcmp(text_.data() + e.begin, key.data(), key.size()) == 0;
        if (equal) found = k + 1;
    }
    return found;
}

std::optional<Index::Node> Index::element(Node array, std::uint64_t i) const {
    if (kind(array) != Kind::Array) return std::nullopt;
    for (Node item = array + 1; item < next(array); item = next(item), --i)
        if (i == 0) return item;
    return std::nullopt;
}

std::string Index::string(Node n) const {
    const std::string_view r = raw(n);
    if (!nodes_[n].escaped) return std::string(r);
    std::string out;
    out.reserve(r.size());
    for (std::size_t i = 0; i < r.size(); ++i) {
        if (r[i] != '\\') {
            out += r[i];
            continue;
        }
        const char c = r[++i];
        switch (c) {
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                auto cp = static_cast<std::uint32_t>(hex4(r.data() + i + 1));
                i += 4;
                if (cp >= 0xD800 && cp <= 0xDBFF) {  // the builder saw its low half follow
                    auto low = static_cast<std::uint32_t>(hex4(r.data() + i + 3));
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    i += 6;
                }
                text::append_utf8(out, static_cast<char32_t>(cp));
                break;
            }
            default: out += c;  // the quote, the backslash and the slash stand for themselves
        }
    }
    return out;
}

bool Index::string_equals(Node n, std::string_view s) const {
    if (!nodes_[n].escaped) return raw(n) == s;
    return string(n) == s;
}

double Index::number(Node n) const {
    const std::string_view t = raw(n);
    if (!integer_token(t)) return float_of(t);
    // Short integers, the common case, need no range check.
    if (t.size() < 19) {
        std::int64_t i = 0;
        std::from_chars(t.data(), t.data() + t.size(), i);
        return static_cast<double>(i);
    }
    return number_value(t).get<double>();
}

nlohmann::json Index::sorted(Node n) const {
    switch (kind(n)) {
        case Kind::Null: return nullptr;
        case Kind::False: return false;
        case Kind::True: return true;
        case Kind::String: return string(n);
        case Kind::Number: return number_value(raw(n));
        case Kind::Array: {
            nlohmann::json a = nlohmann::json::array();
            auto& out = a.get_ref<nlohmann::json::array_t&>();
            for (Node item = n + 1; item < next(n); item = next(item)) out.push_back(sorted(item));
            return a;
        }
        case Kind::Object: {
            nlohmann::json o = nlohmann::json::object();
            auto& out = o.get_ref<nlohmann::json::object_t&>();
            for (Node k = n + 1; k < next(n); k = next(k + 1)) out.insert_or_assign(string(k), sorted(k + 1));
            return o;
        }
    }
    return nullptr;
}

}  // namespace kv::json
