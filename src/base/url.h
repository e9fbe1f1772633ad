#pragma once
// Percent-encoding for addresses and form bodies, its lenient decoding, and a typed host with its port.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kv::url {

// The bytes an encoder copies as they are.
class ByteSet {
public:
    constexpr ByteSet() = default;
    // ASCII letters and digits, and the given characters.
    static constexpr ByteSet alnum_and(std::string_view extra) {
        ByteSet s;
        for (unsigned c = 0; c < 256; ++c)
            s.keep_[c] = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        for (char c : extra) s.keep_[static_cast<unsigned char>(c)] = true;
        return s;
    }
    constexpr bool has(unsigned char c) const { return keep_[c]; }

private:
    std::array<bool, 256> keep_{};
};

// The unreserved characters: letters, digits and "-._~". What a path segment or a strict query value keeps.
inline constexpr ByteSet kUnreserved = ByteSet::alnum_and("-._~");

// Every byte outside `keep` becomes "%" and two upper-case hexadecimal digits.
std::string percent_encode(std::string_view bytes, const ByteSet& keep = kUnreserved);

// One value of an application/x-www-form-urlencoded text: a space becomes "+", letters, digits and "-._~*" stay,
// every other byte becomes %XX.
std::string form_encode(std::string_view value);

using FormFields = std::vector<std::pair<std::string, std::string>>;
// "k=v&k=v" in the given order, keys and values form-encoded.
std::string form_text(const FormFields& fields);

// Decodes from left to right: "%" and two hexadecimal digits (either case) become that byte; a "%" without two
// such digits after it stays as it is; with `plus_is_space` a "+" becomes a space. The bytes are not checked for
// UTF-8.
std::string percent_decode(std::string_view text, bool plus_is_space);

// The pieces of a form text split at "&", each at its first "=" and decoded; a piece without "=" is skipped.
FormFields read_form(std::string_view text);

// A typed "host", "host:port", "[v6]" or "[v6]:port": the host and the port's text, not yet read as a number.
struct HostAndPort {
    std::string_view host;
    std::optional<std::string_view> port;
};
enum class HostPortFault { UnclosedBracket, TextAfterBracket, BareIpv6 };
// More than one colon without brackets is a bare IPv6 address: the host whole with `bare_ipv6_is_host`, else refused.
// The views point into `typed`.
std::expected<HostAndPort, HostPortFault> split_host_port(std::string_view typed, bool bare_ipv6_is_host);

// A port as typed: one to five digits naming 1..65535.
std::optional<std::uint16_t> read_port(std::string_view text);

}  // namespace kv::url
