#include "supervisor/manifest.h"

namespace kv {

namespace {

const std::vector<std::string_view> kKindNames = {"service", "tool"};
const std::vector<std::string_view> kRestartNames = {"on-failure", "always", "never"};
const std::vector<std::string_view> kProbeNames = {"command", "path"};
const std::vector<std::string_view> kHealthNames = {"http", "tcp", "command", "process"};

// The members of a command, declared on a reader that may hold more (the health command's `interval_s`).
void command_fields(json::Fields& f, Command& c) {
    f.required("cmd", c.cmd)
        .optional("args", c.args)
        .optional("env", c.env)
        .optional("secrets", c.secrets)
        .optional("cwd", c.cwd);
}

// The one member of a single-member object, which names the variant; `what` names the type in errors.
json::Result<std::pair<std::size_t, const json::Value*>> single_member(const json::Value& v, std::string_view what,
                                                                      const std::vector<std::string_view>& names) {
    if (!v.is_object()) return std::unexpected(v.invalid_type(fmt::format("enum {}", what)));
    if (v.members.size() != 1)
        return std::unexpected(v.error(fmt::format("invalid value: map with {} entries, expected map with a single key",
                                                   v.members.size())));
    const auto& [key, value] = v.members.front();
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == key) return std::pair{i, &value};
    return std::unexpected(value.error(json::unknown_variant_message(key, names)));
}

}  // namespace

std::string_view component_kind_name(ComponentKind k) { return kKindNames[static_cast<std::size_t>(k)]; }
std::string_view restart_policy_name(RestartPolicy p) { return kRestartNames[static_cast<std::size_t>(p)]; }

std::uint64_t health_interval(const Health& h) {
    std::uint64_t s = std::visit([](const auto& v) { return v.interval_s; }, h);
    return s == 0 ? 1 : s;
}

json::Result<Install> Install::decode(const json::Value& v) {
    Install i;
    json::Fields f(v, "struct Install");
    f.optional("winget", i.winget)
        .optional("brew", i.brew)
        .optional("cmd", i.cmd)
        .optional("windows", i.windows)
        .optional("macos", i.macos);
    if (auto r = f.finish(); !r) return std::unexpected(r.error());
    return i;
}

json::Result<Resources> Resources::decode(const json::Value& v) {
    Resources r;
    json::Fields f(v, "struct Resources");
    f.optional("vram_mb", r.vram_mb).optional("ram_mb", r.ram_mb);
    if (auto done = f.finish(); !done) return std::unexpected(done.error());
    return r;
}

json::Result<Manifest> Manifest::decode(const json::Value& v) {
    Manifest m;
    json::Fields f(v, "struct Manifest");
    f.required("id", m.id)
        .required("name", m.name)
        .required("kind", m.kind)
        .optional("description", m.description)
        .optional("explain", m.explain)
        .optional("modes", m.modes)
        .optional("install", m.install)
        .optional("probe", m.probe)
        .optional("start", m.start)
        .optional("restart", m.restart)
        // Read in place: moving a whole optional health through the generic reader trips a false
        // may-be-uninitialized warning of GCC 12.
        .custom("health", false,
                [&m](const json::Value& v) -> json::Result<void> {
                    m.health.reset();
                    if (v.is_null()) return {};
                    auto h = json::decode<Health>(v);
                    if (!h) return std::unexpected(h.error());
                    m.health.emplace(std::move(*h));
                    return {};
                })
        .optional("start_grace_s", m.start_grace_s)
        .optional("resources", m.resources)
        .optional("depends_on", m.depends_on);
    if (auto r = f.finish(); !r) return std::unexpected(r.error());
    return m;
}

json::Result<Manifest> parse_manifest(std::string_view text) { return json::read_text<Manifest>(text); }

}  // namespace kv

kv::json::Result<kv::Command> kv::json::Decoder<kv::Command>::decode(const kv::json::Value& v) {
    Command c;
    Fields f(v, "struct Command");
    command_fields(f, c);
    if (auto r = f.finish(); !r) return std::unexpected(r.error());
    return c;
}

kv::json::Result<kv::ComponentKind> kv::json::Decoder<kv::ComponentKind>::decode(const kv::json::Value& v) {
    auto i = decode_variant(v, kKindNames);
    if (!i) return std::unexpected(i.error());
    return static_cast<ComponentKind>(*i);
}

kv::json::Result<kv::RestartPolicy> kv::json::Decoder<kv::RestartPolicy>::decode(const kv::json::Value& v) {
    auto i = decode_variant(v, kRestartNames);
    if (!i) return std::unexpected(i.error());
    return static_cast<RestartPolicy>(*i);
}

kv::json::Result<kv::Probe> kv::json::Decoder<kv::Probe>::decode(const kv::json::Value& v) {
    auto [which, value] = KV_TRY(single_member(v, "Probe", kProbeNames));
    if (which == 0) return ProbeCommand{KV_TRY(Decoder<Command>::decode(*value))};
    return ProbePath{KV_TRY(Decoder<std::string>::decode(*value))};
}

kv::json::Result<kv::Health> kv::json::Decoder<kv::Health>::decode(const kv::json::Value& v) {
    auto [which, value] = KV_TRY(single_member(v, "Health", kHealthNames));
    switch (which) {
        case 0: {
            HealthHttp h;
            Fields f(*value, "struct variant Health::Http");
            f.required("url", h.url).optional("interval_s", h.interval_s);
            KV_TRY_VOID(f.finish());
            return h;
        }
        case 1: {
            HealthTcp h;
            Fields f(*value, "struct variant Health::Tcp");
            f.required("addr", h.addr).optional("interval_s", h.interval_s);
            KV_TRY_VOID(f.finish());
            return h;
        }
        case 2: {
            // One flat object: the command's members beside the interval; anything else is ignored.
            HealthCommand h;
            Fields f(*value, "struct variant Health::Command");
            command_fields(f, h.command);
            f.optional("interval_s", h.interval_s);
            KV_TRY_VOID(f.finish());
            return h;
        }
        default: {
            HealthProcess h;
            Fields f(*value, "struct variant Health::Process");
            f.optional("interval_s", h.interval_s);
            KV_TRY_VOID(f.finish());
            return h;
        }
    }
}
