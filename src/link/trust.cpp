#include "link/trust.h"

#include <openssl/sha.h>

#include <algorithm>

#include "base/files.h"
#include "base/library_text.h"
#include "base/text.h"
#include "settings/state.h"

namespace kv::link {

namespace {

TrustError file_error(std::string text) { return TrustError{TrustError::Kind::File, std::move(text), {}, {}}; }

struct TrustFile {
    Trust trust;
    static json::Result<TrustFile> decode(const json::Value& v) {
        TrustFile t;
        json::Fields f(v, "struct Trust");
        f.optional("devices", t.trust.devices);
        KV_TRY_VOID(f.finish());
        return t;
    }
};

}  // namespace

std::string TrustError::message() const {
    if (kind == Kind::BrainAlreadyPaired)
        return fmt::format("мозг уже сопряжён: {} ({}). Отзовите его, если меняете машину", name, fingerprint);
    // The file system's and the JSON reader's texts are English; the link screen is read in Russian.
    return russian_library_text(text);
}

json::Result<Trusted> Trusted::decode(const json::Value& v) {
    Trusted t;
    json::Fields f(v, "struct Trusted");
    f.required("name", t.name);
    role_field(bytes_field(f, "key", t.key), "role", t.role).required("paired_at", t.paired_at);
    KV_TRY_VOID(f.finish());
    return t;
}

std::string fingerprint(const Bytes32& key) {
    std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
    SHA256(key.data(), key.size(), digest.data());
    std::string hex = encode_hex(std::span(digest).first(8));
    return fmt::format("{}-{}-{}-{}", hex.substr(0, 4), hex.substr(4, 4), hex.substr(8, 4), hex.substr(12, 4));
}

TrustResult<Trusted> Trust::add(Device device, std::chrono::system_clock::time_point now) {
    if (device.role == DeviceRole::Brain) {
        if (const Trusted* b = brain(); b && b->key != device.key)
            return std::unexpected(TrustError{TrustError::Kind::BrainAlreadyPaired, {}, b->name, fingerprint(b->key)});
    }
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    Trusted entry{std::move(device.name), device.key, device.role, secs < 0 ? 0 : static_cast<std::uint64_t>(secs)};
    auto same = std::find_if(devices.begin(), devices.end(), [&](const Trusted& t) { return t.key == entry.key; });
    if (same != devices.end()) {
        *same = std::move(entry);
        return *same;
    }
    devices.push_back(std::move(entry));
    return devices.back();
}

const Trusted* Trust::brain() const {
    auto it = std::find_if(devices.begin(), devices.end(), [](const Trusted& t) { return t.role == DeviceRole::Brain; });
    return it == devices.end() ? nullptr : &*it;
}

bool Trust::revoke(std::string_view fingerprint_text) {
    auto before = devices.size();
    std::erase_if(devices, [&](const Trusted& t) { return fingerprint(t.key) == fingerprint_text; });
    return devices.size() != before;
}

std::filesystem::path trust_path() { return state_dir() / "trusted.json"; }

TrustResult<Trust> read_trust_file(const std::filesystem::path& file) {
    auto bytes = files::read(file);
    if (!bytes) {
        if (bytes.error().code == ENOENT) return Trust{};
        return std::unexpected(file_error(bytes.error().message()));
    }
    auto v = parse_record_text(text::skip_boms(*bytes));
    if (!v) return std::unexpected(file_error(v.error().message()));
    auto read = TrustFile::decode(*v);
    if (!read) return std::unexpected(file_error(read.error().message()));
    return std::move(read->trust);
}

TrustResult<void> write_trust_file(const Trust& trust, const std::filesystem::path& file) {
    json::Json list = json::Json::array();
    for (const Trusted& t : trust.devices) {
        json::Json o = json::Json::object();
        o["name"] = t.name;
        o["key"] = encode_hex(t.key);
        o["role"] = role_name(t.role);
        o["paired_at"] = t.paired_at;
        list.push_back(std::move(o));
    }
    json::Json doc = json::Json::object();
    doc["devices"] = std::move(list);
    auto text = json::to_pretty(doc);
    if (!text) return std::unexpected(file_error(text.error().message()));
    if (auto r = create_parent_dirs(file); !r) return std::unexpected(file_error(r.error().message()));
    if (auto r = files::write_atomic(file, *text); !r) return std::unexpected(file_error(r.error().message()));
    return {};
}

TrustResult<Trust> load_trust() { return read_trust_file(trust_path()); }
TrustResult<void> save_trust(const Trust& trust) { return write_trust_file(trust, trust_path()); }

}  // namespace kv::link
