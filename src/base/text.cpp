#include "base/text.h"

#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace kv::text {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Decodes one code point at s[i]; returns -1 (and advances one byte at least) for an ill-formed sequence.
UChar32 next_cp(std::string_view s, int32_t& i) {
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, static_cast<int32_t>(s.size()), c);
    return c;
}

// The runs of characters for which `keep` holds; an ill-formed byte comes as -1.
template <class Keep>
std::vector<std::string_view> runs(std::string_view s, Keep keep) {
    std::vector<std::string_view> out;
    const int32_t n = static_cast<int32_t>(s.size());
    int32_t i = 0;
    int32_t begin = -1;
    while (i < n) {
        int32_t at = i;
        UChar32 c = next_cp(s, i);
        bool kept = keep(c);
        if (kept && begin < 0) begin = at;
        if (!kept && begin >= 0) {
            out.push_back(s.substr(static_cast<size_t>(begin), static_cast<size_t>(at - begin)));
            begin = -1;
        }
    }
    if (begin >= 0) out.push_back(s.substr(static_cast<size_t>(begin)));
    return out;
}

}  // namespace

std::string_view next_line(std::string_view s, std::size_t& at) {
    auto lf = s.find('\n', at);
    std::string_view line = s.substr(at, lf == std::string_view::npos ? std::string_view::npos : lf - at);
    at = lf == std::string_view::npos ? s.size() : lf + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
}

std::vector<std::string_view> split_whitespace(std::string_view s) {
    return runs(s, [](UChar32 c) { return c < 0 || !u_isUWhiteSpace(c); });
}

bool is_alphanumeric(char32_t c) {
    const auto cp = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
    int8_t category = u_charType(cp);
    return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
}

std::vector<std::string_view> alphanumeric_runs(std::string_view s) {
    return runs(s, [](UChar32 c) { return c >= 0 && is_alphanumeric(static_cast<char32_t>(c)); });
}

std::string replace_unless(std::string_view s, bool (*keep)(char32_t), std::string_view with) {
    std::string out;
    const int32_t n = static_cast<int32_t>(s.size());
    int32_t i = 0;
    while (i < n) {
        int32_t at = i;
        UChar32 c = next_cp(s, i);
        if (c >= 0 && keep(static_cast<char32_t>(c))) out.append(s.substr(static_cast<size_t>(at), static_cast<size_t>(i - at)));
        else out.append(with);
    }
    return out;
}

std::string collapse_whitespace(std::string_view s) {
    std::string out;
    for (std::string_view word : split_whitespace(s)) {
        if (!out.empty()) out += ' ';
        out += word;
    }
    return out;
}

bool is_valid_utf8(std::string_view bytes) {
    int32_t i = 0;
    const int32_t n = static_cast<int32_t>(bytes.size());
    while (i < n) {
        if (next_cp(bytes, i) < 0) return false;
    }
    return true;
}

void append_utf8(std::string& out, char32_t cp) {
    char buf[4];
    int32_t len = 0;
    UBool err = false;
    U8_APPEND(reinterpret_cast<uint8_t*>(buf), len, 4, static_cast<UChar32>(cp), err);
    if (err) {
        out += "\xEF\xBF\xBD";
        return;
    }
    out.append(buf, static_cast<size_t>(len));
}

std::string from_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    int32_t i = 0;
    const int32_t n = static_cast<int32_t>(bytes.size());
    while (i < n) {
        int32_t start = i;
        UChar32 c = next_cp(bytes, i);
        if (c < 0) out += "\xEF\xBF\xBD";
        else out.append(bytes.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
    }
    return out;
}

std::string_view plural(std::size_t n, std::string_view one, std::string_view few, std::string_view many) {
    std::size_t tens = n % 100, ones = n % 10;
    if (tens >= 11 && tens <= 14) return many;
    if (ones == 1) return one;
    if (ones >= 2 && ones <= 4) return few;
    return many;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (const std::string& p : parts) {
        if (!out.empty()) out += separator;
        out += p;
    }
    return out;
}

std::string trim(std::string_view s) {
    const int32_t n = static_cast<int32_t>(s.size());
    int32_t begin = 0;
    while (begin < n) {
        int32_t j = begin;
        UChar32 c = next_cp(s, j);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        begin = j;
    }
    int32_t end = n;
    while (end > begin) {
        int32_t j = end;
        UChar32 c;
        U8_PREV(reinterpret_cast<const uint8_t*>(s.data()), begin, j, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = j;
    }
    return std::string(s.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin)));
}

bool is_blank(std::string_view s) { return trim(s).empty(); }

std::string to_lower(std::string_view s) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

std::string to_upper(std::string_view s) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    u.toUpper(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

std::string decode_charset(std::string_view bytes, std::string_view charset) {
    std::string name(charset);
    if (name.empty()) return from_utf8_lossy(bytes);
    UErrorCode status = U_ZERO_ERROR;
    UConverter* conv = ucnv_open(name.c_str(), &status);
    if (U_FAILURE(status) || !conv) {
        if (conv) ucnv_close(conv);
        return from_utf8_lossy(bytes);
    }
    // The default substitution callback stands for bad input; U+FFFD makes it visible as a replacement.
    static const UChar kReplacement[] = {0xFFFD};
    ucnv_setSubstString(conv, kReplacement, 1, &status);
    status = U_ZERO_ERROR;
    icu::UnicodeString u(bytes.data(), static_cast<int32_t>(bytes.size()), conv, status);
    ucnv_close(conv);
    if (U_FAILURE(status)) return from_utf8_lossy(bytes);
    std::string out;
    u.toUTF8String(out);
    return out;
}

std::string charset_of(std::string_view content_type) {
    std::size_t at = 0;
    while ((at = content_type.find(';', at)) != std::string_view::npos) {
        ++at;
        std::string_view rest = content_type.substr(at);
        std::size_t end = rest.find(';');
        std::string param = trim(rest.substr(0, end));
        std::size_t eq = param.find('=');
        if (eq == std::string::npos) continue;
        if (to_lower(trim(param.substr(0, eq))) != "charset") continue;
        std::string value = trim(param.substr(eq + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        return value;
    }
    return {};
}

std::size_t char_count(std::string_view s) {
    std::size_t count = 0;
    int32_t i = 0;
    const int32_t n = static_cast<int32_t>(s.size());
    while (i < n) {
        next_cp(s, i);
        ++count;
    }
    return count;
}

std::string_view take_chars(std::string_view s, std::size_t max_chars) {
    int32_t i = 0;
    const int32_t n = static_cast<int32_t>(s.size());
    std::size_t count = 0;
    while (i < n && count < max_chars) {
        next_cp(s, i);
        ++count;
    }
    return s.substr(0, static_cast<size_t>(i));
}

bool starts_with_bom(std::string_view s) { return s.starts_with(kBom); }

std::string_view skip_boms(std::string_view s) {
    while (s.starts_with(kBom)) s.remove_prefix(kBom.size());
    return s;
}

namespace {

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
    return true;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = lower_ascii(c);
    return out;
}

}  // namespace kv::text
