#include "link/handshake.h"

#include <openssl/hmac.h>
#include <sodium.h>

#include "base/text.h"
#include "link/constants.h"

namespace kv::link {

namespace {

PairError error(PairError::Kind k) { return PairError{k, {}, DeviceRole::Node}; }

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
           c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Next code point of valid or invalid UTF-8; a bad byte stands for itself.
char32_t next_char(std::string_view s, std::size_t& i) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
    if (i + n > s.size()) n = 1;
    char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += n;
    return c;
}

PairResult<std::pair<PairState, Hello>> start(Device own, std::string_view code, const std::optional<Bytes32>& scalar) {
    if (own.role != DeviceRole::Node) return std::unexpected(PairError{PairError::Kind::WrongRole, {}, DeviceRole::Brain});
    auto spake = Spake2::start(SpakeSide::B, code, BRAIN_IDENTITY, NODE_IDENTITY, scalar);
    SpakeMessage msg = spake.message();
    Hello hello{std::vector<std::uint8_t>(msg.begin(), msg.end())};
    return std::pair{PairState{std::move(spake), std::move(own), msg}, std::move(hello)};
}

}  // namespace

std::string PairError::message() const {
    switch (kind) {
        case Kind::Expired: return "код просрочен — сгенерируйте новый";
        case Kind::Exhausted: return "код исчерпан: 5 попыток израсходованы, сгенерируйте новый";
        case Kind::Spent: return "код уже использован: одним кодом подключается одно устройство";
        case Kind::BadCode: return "код не подошёл";
        case Kind::BadFormat: return fmt::format("нужно 6 цифр, а введено: {}", text);
        case Kind::Malformed: return "сообщение сопряжения испорчено";
        case Kind::OutOfOrder: return "шаги сопряжения идут не в том порядке";
        case Kind::WrongRole:
            return fmt::format("мозг в системе один: это устройство представилось как {}",
                               role == DeviceRole::Brain ? "Brain" : "Node");
        case Kind::NoRandom: return fmt::format("системный источник случайных чисел недоступен: {}", text);
    }
    return {};
}

std::string PairError::debug() const {
    static constexpr std::string_view names[] = {"Expired",   "Exhausted",  "Spent",     "BadCode", "BadFormat",
                                                 "Malformed", "OutOfOrder", "WrongRole", "NoRandom"};
    std::string_view name = names[static_cast<int>(kind)];
    if (kind == Kind::BadFormat || kind == Kind::NoRandom) return fmt::format("{}({:?})", name, text);
    if (kind == Kind::WrongRole) return fmt::format("{}({})", name, role == DeviceRole::Brain ? "Brain" : "Node");
    return std::string(name);
}

PairResult<std::string> normalize_code(std::string_view typed) {
    std::string kept;
    std::size_t chars = 0;
    bool digits_only = true;
    for (std::size_t i = 0; i < typed.size();) {
        std::size_t from = i;
        char32_t c = next_char(typed, i);
        if (is_white_space(c) || c == U'-') continue;
        ++chars;
        if (c < U'0' || c > U'9') digits_only = false;
        kept.append(typed.substr(from, i - from));
    }
    if (chars != 6 || !digits_only) return std::unexpected(PairError{PairError::Kind::BadFormat, std::string(typed), {}});
    return kept;
}

PairResult<std::pair<PairState, Hello>> pair_start(Device own, std::string_view code) {
    return start(std::move(own), code, std::nullopt);
}

PairResult<std::pair<PairState, Hello>> pair_start_with(Device own, std::string_view code, const Bytes32& scalar) {
    return start(std::move(own), code, scalar);
}

Bytes32 confirm_tag(const Bytes32& shared_key, std::span<const std::uint8_t> transcript, std::string_view identity,
                    const Device& device) {
    std::vector<std::uint8_t> msg;
    msg.insert(msg.end(), PAIR_LABEL.begin(), PAIR_LABEL.end());
    msg.insert(msg.end(), identity.begin(), identity.end());
    msg.insert(msg.end(), transcript.begin(), transcript.end());
    msg.insert(msg.end(), device.key.begin(), device.key.end());
    msg.insert(msg.end(), device.name.begin(), device.name.end());
    Bytes32 tag{};
    unsigned int len = 0;
    HMAC(EVP_sha256(), shared_key.data(), static_cast<int>(shared_key.size()), msg.data(), msg.size(), tag.data(), &len);
    return tag;
}

Bytes32 node_confirm_tag(const Bytes32& shared_key, std::span<const std::uint8_t> transcript, std::string_view identity,
                         const Device& device) {
    return confirm_tag(shared_key, transcript, identity, device);
}

PairResult<void> check_brain_tag(const Bytes32& shared_key, std::span<const std::uint8_t> transcript,
                                 std::string_view identity, const Confirm& brain_confirm) {
    Bytes32 expected = confirm_tag(shared_key, transcript, identity, brain_confirm.device);
    unsigned diff = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) diff |= expected[i] ^ brain_confirm.tag[i];
    if (diff != 0) return std::unexpected(error(PairError::Kind::BadCode));
    return {};
}

PairResult<std::pair<Device, Confirm>> pair_finish(PairState state, const Hello& brain_hello, const Confirm& brain_confirm) {
    if (brain_confirm.device.role != DeviceRole::Brain)
        return std::unexpected(PairError{PairError::Kind::WrongRole, {}, DeviceRole::Node});
    auto shared = state.spake.finish(brain_hello.spake);
    if (!shared) {
        // A point that decodes but that the group refuses cannot come from the right code.
        return std::unexpected(error(shared.error() == Spake2::Failure::Malformed ? PairError::Kind::Malformed
                                                                                  : PairError::Kind::BadCode));
    }
    std::vector<std::uint8_t> transcript(state.message.begin(), state.message.end());
    transcript.insert(transcript.end(), brain_hello.spake.begin(), brain_hello.spake.end());
    auto checked = check_brain_tag(*shared, transcript, BRAIN_IDENTITY, brain_confirm);
    if (!checked) {
        sodium_memzero(shared->data(), shared->size());
        return std::unexpected(checked.error());
    }
    Bytes32 tag = node_confirm_tag(*shared, transcript, NODE_IDENTITY, state.own);
    sodium_memzero(shared->data(), shared->size());
    Device brain{brain_confirm.device.name, brain_confirm.device.key, DeviceRole::Brain};
    return std::pair{std::move(brain), Confirm{std::move(state.own), tag}};
}

}  // namespace kv::link
