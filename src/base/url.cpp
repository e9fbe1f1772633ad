#include "base/url.h"

namespace kv::url {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";
constexpr ByteSet kFormKeeps = ByteSet::alnum_and("-._~*");

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void escape(std::string& out, unsigned char c) {
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
}

}  // namespace

std::string percent_encode(std::string_view bytes, const ByteSet& keep) {
    std::string out;
    out.reserve(bytes.size());
    for (unsigned char c : bytes) {
        if (keep.has(c)) out.push_back(static_cast<char>(c));
        else escape(out, c);
    }
    return out;
}

std::string form_encode(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (unsigned char c : value) {
        if (c == ' ') out.push_back('+');
        else if (kFormKeeps.has(c)) out.push_back(static_cast<char>(c));
        else escape(out, c);
    }
    return out;
}

std::string form_text(const FormFields& fields) {
    std::string out;
    for (const auto& [key, value] : fields) {
        if (!out.empty()) out.push_back('&');
        out += form_encode(key);
        out.push_back('=');
        out += form_encode(value);
    }
    return out;
}

std::string percent_decode(std::string_view text, bool plus_is_space) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+' && plus_is_space) {
            out.push_back(' ');
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

FormFields read_form(std::string_view text) {
    FormFields out;
    while (true) {
        std::size_t amp = text.find('&');
        std::string_view piece = text.substr(0, amp);
        if (std::size_t eq = piece.find('='); eq != std::string_view::npos)
            out.emplace_back(percent_decode(piece.substr(0, eq), true), percent_decode(piece.substr(eq + 1), true));
        if (amp == std::string_view::npos) break;
        text.remove_prefix(amp + 1);
    }
    return out;
}

}  // namespace kv::url
