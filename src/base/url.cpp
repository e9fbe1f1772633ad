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

std::expected<HostAndPort, HostPortFault> split_host_port(std::string_view typed, bool bare_ipv6_is_host) {
    HostAndPort out{typed, std::nullopt};
    if (typed.starts_with('[')) {
        const std::size_t close = typed.find(']');
        if (close == std::string_view::npos) return std::unexpected(HostPortFault::UnclosedBracket);
        const std::string_view rest = typed.substr(close + 1);
        out.host = typed.substr(1, close - 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return std::unexpected(HostPortFault::TextAfterBracket);
            out.port = rest.substr(1);
        }
    } else if (const std::size_t colon = typed.find(':'); colon != std::string_view::npos) {
        if (typed.find(':', colon + 1) != std::string_view::npos) {
            if (bare_ipv6_is_host) return out;
            return std::unexpected(HostPortFault::BareIpv6);
        }
        out.port = typed.substr(colon + 1);
        out.host = typed.substr(0, colon);
    }
    return out;
}

std::optional<std::uint16_t> read_port(std::string_view text) {
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value < 1 || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

}  // namespace kv::url
