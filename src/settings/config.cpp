#include "settings/config.h"

#include "base/files.h"
#include "base/text.h"

namespace kv {

namespace {

const std::vector<std::string_view> kModeNames = {"recorder", "node", "standalone"};
const std::vector<std::string_view> kChannelNames = {"dev", "beta", "stable"};
const std::vector<std::string_view> kLevelNames = {"read-only", "project", "full"};

template <class E>
json::Result<E> decode_enum(const json::Value& v, const std::vector<std::string_view>& names) {
    auto i = json::decode_variant(v, names);
    if (!i) return std::unexpected(i.error());
    return static_cast<E>(*i);
}

template <class T>
json::Json optional_json(const std::optional<T>& v) {
    if (!v) return nullptr;
    if constexpr (std::is_same_v<T, fs::path>) return v->string();
    else return *v;
}

}  // namespace

std::string_view mode_name(Mode m) { return kModeNames[static_cast<std::size_t>(m)]; }
std::string_view channel_name(Channel c) { return kChannelNames[static_cast<std::size_t>(c)]; }
std::string_view level_name(Level l) { return kLevelNames[static_cast<std::size_t>(l)]; }

std::string default_meetings_language() { return "ru"; }
std::string default_mail_folder() { return "INBOX"; }

json::Result<Mailbox> Mailbox::decode(const json::Value& v) {
    Mailbox m;
    json::Fields f(v, "struct Mailbox");
    f.required("host", m.host).optional("port", m.port).required("user", m.user).optional("folder", m.folder);
    if (auto r = f.finish(); !r) return std::unexpected(r.error());
    return m;
}

Config Config::defaults() {
    Config c;
    fs::path home = home_dir();
    c.workspace = home / "QuobbSpace";
    c.data_dir = home / "Korvane";
    return c;
}

json::Result<Config> Config::decode(const json::Value& v) {
    Config c;
    json::Fields f(v, "struct Config");
    f.required("mode", c.mode)
        .optional("channel", c.channel)
        .optional("pinned_version", c.pinned_version)
        .optional("meetings_language", c.meetings_language)
        .required("workspace", c.workspace)
        .optional("workspace_quota_gb", c.workspace_quota_gb)
        .required("data_dir", c.data_dir)
        .optional("meetings_dir", c.meetings_dir)
        .optional("autostart", c.autostart)
        .optional("configured", c.configured)
        .optional("local_model", c.local_model)
        .optional("link_port", c.link_port)
        .optional("brain_lan", c.brain_lan)
        .optional("brain_tailnet", c.brain_tailnet)
        .optional("brain_manual", c.brain_manual)
        .optional("telegram_allow_from", c.telegram_allow_from)
        .optional("people", c.people)
        .optional("sandbox_level", c.sandbox_level)
        .optional("mailbox", c.mailbox)
        .optional("cloud_proxy", c.cloud_proxy);
    if (auto r = f.finish(); !r) return std::unexpected(r.error());
    return c;
}

std::expected<Config, StateFileError> Config::load(const fs::path& file) { return read_json_file<Config>(file); }

json::Json config_to_json(const Config& c) {
    json::Json o = json::Json::object();
    o["mode"] = std::string(mode_name(c.mode));
    o["channel"] = std::string(channel_name(c.channel));
    o["pinned_version"] = optional_json(c.pinned_version);
    o["meetings_language"] = c.meetings_language;
    o["workspace"] = c.workspace.string();
    o["workspace_quota_gb"] = c.workspace_quota_gb;
    o["data_dir"] = c.data_dir.string();
    o["meetings_dir"] = optional_json(c.meetings_dir);
    o["autostart"] = c.autostart;
    o["configured"] = c.configured;
    o["local_model"] = optional_json(c.local_model);
    o["link_port"] = c.link_port;
    o["brain_lan"] = optional_json(c.brain_lan);
    o["brain_tailnet"] = optional_json(c.brain_tailnet);
    o["brain_manual"] = optional_json(c.brain_manual);
    o["telegram_allow_from"] = c.telegram_allow_from;
    o["people"] = people_to_json(c.people);
    o["sandbox_level"] = std::string(level_name(c.sandbox_level));
    if (c.mailbox) {
        json::Json m = json::Json::object();
        m["host"] = c.mailbox->host;
        m["port"] = c.mailbox->port;
        m["user"] = c.mailbox->user;
        m["folder"] = c.mailbox->folder;
        o["mailbox"] = std::move(m);
    } else {
        o["mailbox"] = nullptr;
    }
    o["cloud_proxy"] = optional_json(c.cloud_proxy);
    return o;
}

std::string Config::serialize() const {
    // Only a path with invalid UTF-8 can fail here; the reply then carries the lossy form.
    auto s = json::to_compact(config_to_json(*this));
    if (s) return *s;
    Config copy = *this;
    copy.workspace = text::from_utf8_lossy(workspace.string());
    copy.data_dir = text::from_utf8_lossy(data_dir.string());
    if (meetings_dir) copy.meetings_dir = text::from_utf8_lossy(meetings_dir->string());
    return json::to_compact(config_to_json(copy)).value_or("{}");
}

std::expected<std::string, StateFileError> config_file_text(const Config& c) {
    bool paths_ok = text::is_valid_utf8(c.workspace.string()) && text::is_valid_utf8(c.data_dir.string()) &&
                    (!c.meetings_dir || text::is_valid_utf8(c.meetings_dir->string()));
    if (!paths_ok) return std::unexpected(StateFileError{"path contains invalid UTF-8 characters"});
    auto bytes = json::to_pretty(config_to_json(c));
    if (!bytes) return std::unexpected(StateFileError{bytes.error().message()});
    return std::move(*bytes);
}

std::expected<Config, StateFileError> parse_config_text(std::string_view bytes) { return read_json_text<Config>(bytes); }

std::expected<void, StateFileError> save_config(const Config& c, const fs::path& file) {
    if (auto r = create_parent_dirs(file); !r) return std::unexpected(StateFileError{r.error().message()});
    auto bytes = config_file_text(c);
    if (!bytes) return std::unexpected(bytes.error());
    if (auto r = files::write_atomic(file, *bytes, 0600); !r) return std::unexpected(StateFileError{r.error().message()});
    return {};
}

Config load_config_at_start(const fs::path& file) {
    auto c = Config::load(file);
    if (c) return std::move(*c);
    if (files::exists_no_follow(file)) (void)files::copy_aside(file, ".unreadable");
    return Config::defaults();
}

fs::path meetings_dir(const Config& c) {
    if (c.meetings_dir) return *c.meetings_dir;
    return c.data_dir / "meetings";
}

}  // namespace kv

kv::json::Result<kv::Mode> kv::json::Decoder<kv::Mode>::decode(const kv::json::Value& v) {
    return kv::decode_enum<kv::Mode>(v, kv::kModeNames);
}
kv::json::Result<kv::Channel> kv::json::Decoder<kv::Channel>::decode(const kv::json::Value& v) {
    return kv::decode_enum<kv::Channel>(v, kv::kChannelNames);
}
kv::json::Result<kv::Level> kv::json::Decoder<kv::Level>::decode(const kv::json::Value& v) {
    return kv::decode_enum<kv::Level>(v, kv::kLevelNames);
}
kv::json::Result<std::filesystem::path> kv::json::Decoder<std::filesystem::path>::decode(const kv::json::Value& v) {
    if (!v.is_string()) return std::unexpected(v.invalid_type("path string"));
    return std::filesystem::path(v.string);
}
