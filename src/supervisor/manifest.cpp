#include "supervisor/manifest.h"

#include <cstdio>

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

namespace {

// The key whose value ends at the position: the last `"key":` on that line before the column, other than `skip`
// (a variant's own name, whose member the error points into).
std::string key_at(std::string_view text, std::size_t line, std::size_t column, std::string_view skip = {}) {
    if (line == 0) return {};
    std::size_t start = 0;
    for (std::size_t l = 1; l < line; ++l) {
        start = text.find('\n', start);
        if (start == std::string_view::npos) return {};
        ++start;
    }
    std::string_view row = text.substr(start, std::min(column, text.size() - start));
    std::string key;
    for (std::size_t q = row.find('"'); q != std::string_view::npos;) {
        std::size_t end = row.find('"', q + 1);
        if (end == std::string_view::npos) break;
        std::size_t after = row.find_first_not_of(" \t", end + 1);
        std::string_view name = row.substr(q + 1, end - q - 1);
        if (after != std::string_view::npos && row[after] == ':' && name != skip) key = std::string(name);
        q = row.find('"', end + 1);
    }
    return key;
}

// "`a` or `b`", "one of `a`, `b`, `c`", "`a`" -> "a или b", "a, b или c", "a".
std::string allowed_values(std::string_view expected) {
    std::vector<std::string_view> names;
    for (std::size_t q = expected.find('`'); q != std::string_view::npos;) {
        std::size_t end = expected.find('`', q + 1);
        if (end == std::string_view::npos) break;
        names.push_back(expected.substr(q + 1, end - q - 1));
        q = expected.find('`', end + 1);
    }
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += i + 1 == names.size() ? " или " : ", ";
        out += names[i];
    }
    return out;
}

std::string_view type_name(std::string_view expected) {
    if (expected == "a string") return "строка";
    if (expected == "a boolean") return "true или false";
    if (expected == "f64") return "число";
    if (expected.size() <= 4 && (expected.starts_with('u') || expected.starts_with('i'))) return "целое число";
    if (expected == "a sequence") return "список";
    return "объект";
}

// Between the backticks after `head`, or empty.
std::string_view quoted_after(std::string_view msg, std::string_view head) {
    if (!msg.starts_with(head)) return {};
    std::string_view rest = msg.substr(head.size());
    std::size_t end = rest.find('`');
    return end == std::string_view::npos ? std::string_view{} : rest.substr(0, end);
}

}  // namespace

std::string manifest_error_text(const json::Error& error, std::string_view text) {
    const std::string& msg = error.msg;
    std::string where = error.line ? fmt::format(" (строка {}, столбец {})", error.line, error.column) : "";
    std::string key = key_at(text, error.line, error.column);
    std::string field = key.empty() ? "" : fmt::format("поле «{}»: ", key);
    if (auto name = quoted_after(msg, "missing field `"); !name.empty())
        return fmt::format("нет обязательного поля «{}»{}", name, where);
    if (auto name = quoted_after(msg, "duplicate field `"); !name.empty())
        return fmt::format("поле «{}» указано дважды{}", name, where);
    if (auto name = quoted_after(msg, "duplicate key `"); !name.empty())
        return fmt::format("{}ключ «{}» указан дважды{}", field, name, where);
    if (msg.starts_with("unknown variant `") && msg.find(", expected ") != std::string::npos) {
        std::string_view got = quoted_after(msg, "unknown variant `");
        std::string_view expected = std::string_view(msg).substr(msg.find(", expected ") + 11);
        std::string owner = key_at(text, error.line, error.column, got);
        return fmt::format("{}значения «{}» нет — можно {}{}", owner.empty() ? "" : fmt::format("поле «{}»: ", owner), got,
                           allowed_values(expected), where);
    }
    if (msg.starts_with("invalid type: ")) {
        std::size_t at = msg.rfind(", expected ");
        if (at != std::string::npos)
            return fmt::format("{}не тот тип значения — нужно: {}{}", field, type_name(std::string_view(msg).substr(at + 11)),
                               where);
    }
    if (msg.starts_with("invalid value: integer"))
        return fmt::format("{}число вне допустимых пределов{}", field, where);
    if (msg.ends_with("expected map with a single key"))
        return fmt::format("{}нужен объект ровно с одним ключом — видом проверки{}", field, where);
    // The syntax errors of the JSON library name their place in their own words.
    if (msg.starts_with("parse error at line ")) {
        unsigned line = 0, column = 0;
        if (std::sscanf(msg.c_str(), "parse error at line %u, column %u", &line, &column) == 2)
            return fmt::format("{} (строка {}, столбец {})",
                               msg.ends_with("expected end of input") ? "после описания компонента лишний текст"
                                                                      : "это не JSON или он оборван",
                               line, column);
    }
    return error.message();
}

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
