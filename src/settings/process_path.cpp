#include "settings/process_path.h"

#include <charconv>
#include <system_error>

#include "base/files.h"
#include "base/text.h"
#include "settings/secrets.h"
#include "settings/state.h"

namespace kv {

namespace fs = std::filesystem;

std::string expand_variables(std::string_view text, const Variables& vars) {
    std::string cur(text);
    for (const auto& [name, value] : vars) {
        std::string placeholder = "{" + name + "}";
        std::string out;
        std::size_t pos = 0;
        for (;;) {
            auto at = cur.find(placeholder, pos);
            if (at == std::string::npos) break;
            out.append(cur, pos, at - pos);
            out += value;
            pos = at + placeholder.size();
        }
        if (pos == 0) continue;
        out.append(cur, pos, std::string::npos);
        cur = std::move(out);
    }
    return cur;
}

process::Command component_command(const Command& command, const Variables& vars, const SecretReader& read_secret) {
    process::Command pc(expand_variables(command.cmd, vars));
    for (const auto& a : command.args) pc.args.push_back(expand_variables(a, vars));

    std::error_code ec;
    auto bin = state_dir() / "bin";
    if (fs::is_directory(bin, ec) && !command.env.contains("PATH")) {
        auto path = process::app_path();
        pc.env["PATH"] = path ? bin.string() + ":" + *path : bin.string();
    }
    for (const auto& [name, value] : command.env) pc.env[name] = expand_variables(value, vars);
    for (const auto& name : command.secrets) {
        if (!read_secret) break;
        if (auto v = read_secret(name)) pc.env[name] = *v;
    }
    if (command.cwd) pc.cwd = fs::path(expand_variables(*command.cwd, vars));
    pc.no_window = true;
    pc.kill_on_drop = true;
    return pc;
}

process::Command component_command(const Command& command, const Variables& vars) {
    return component_command(command, vars, [](std::string_view name) { return secret_get(std::string(name)); });
}

// ---------------------------------------------------------------------------------------------------

namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

template <class F>
void for_each_line(std::string_view text, F&& f) {
    std::size_t pos = 0;
    while (pos <= text.size()) {
        auto nl = text.find('\n', pos);
        auto line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!f(line)) return;
        if (nl == std::string_view::npos) return;
        pos = nl + 1;
    }
}

}  // namespace

std::optional<std::string> parse_reg_query_path(std::string_view output) {
    auto decoded = text::from_utf8_lossy(output);
    std::optional<std::string> result;
    for_each_line(decoded, [&](std::string_view line) {
        auto start = line.find_first_not_of(" \t");
        if (start == std::string_view::npos || !line.substr(start).starts_with("Path")) return true;
        // Only the first "Path" line counts, usable or not.
        auto reg = line.find("REG_");
        if (reg == std::string_view::npos) return false;
        auto rest = line.substr(reg + 4);
        auto gap = rest.find("    ");
        if (gap == std::string_view::npos) return false;
        auto value = text::trim(rest.substr(gap + 4));
        if (!value.empty()) result = std::move(value);
        return false;
    });
    return result;
}

std::string expand_percent_variables(std::string_view value,
                                     const std::function<std::optional<std::string>(std::string_view)>& lookup) {
    std::string out;
    std::size_t pos = 0;
    while (pos < value.size()) {
        auto open = value.find('%', pos);
        if (open == std::string_view::npos) break;
        auto close = value.find('%', open + 1);
        if (close == std::string_view::npos) break;
        out.append(value.substr(pos, open - pos));
        auto name = value.substr(open + 1, close - open - 1);
        auto v = lookup(name);
        if (v && text::is_valid_utf8(*v)) out += *v;
        else out.append(value.substr(open, close - open + 1));
        pos = close + 1;
    }
    out.append(value.substr(pos));
    return out;
}

std::optional<std::string> merged_path(const std::optional<std::string>& current, std::string_view joined) {
    if (!current) return std::string(joined);
    if (current->find(joined) != std::string::npos) return std::nullopt;
    return fmt::format("{}:{}", joined, *current);
}

std::optional<std::string> parse_etc_environment_path(std::string_view text) {
    std::optional<std::string> result;
    for_each_line(text, [&](std::string_view line) {
        auto start = line.find_first_not_of(" \t");
        if (start == std::string_view::npos) return true;
        line.remove_prefix(start);
        if (line.starts_with("export ")) {
            line.remove_prefix(7);
            line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
        }
        if (!line.starts_with("PATH=")) return true;
        std::string_view v = line.substr(5);
        while (!v.empty() && is_ws(v.back())) v.remove_suffix(1);
        if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
            v = v.substr(1, v.size() - 2);
        if (!v.empty()) result = std::string(v);
        return false;
    });
    return result;
}

PathSources default_path_sources() {
    PathSources s;
    s.user_bin = home_dir() / ".local" / "bin";
    return s;
}

void refresh_path_from(const PathSources& sources) {
    std::vector<std::string> parts;
    if (auto bytes = files::read(sources.etc_environment))
        if (auto machine = parse_etc_environment_path(*bytes)) parts.push_back(*machine);
    std::error_code ec;
    if (!sources.user_bin.empty() && fs::is_directory(sources.user_bin, ec)) parts.push_back(sources.user_bin.string());
    if (parts.empty()) return;
    std::string joined = parts[0];
    for (std::size_t i = 1; i < parts.size(); ++i) joined += ":" + parts[i];
    if (auto next = merged_path(process::app_path(), joined)) process::set_app_path(std::move(*next));
}

void refresh_path_from_registry() { refresh_path_from(default_path_sources()); }

// ---------------------------------------------------------------------------------------------------

std::optional<std::uint32_t> listening_pid(std::string_view listing, std::string_view port) {
    std::optional<std::uint32_t> found;
    for_each_line(listing, [&](std::string_view line) {
        std::vector<std::string_view> pieces;
        std::size_t i = 0;
        while (i < line.size()) {
            while (i < line.size() && is_ws(line[i])) ++i;
            auto s = i;
            while (i < line.size() && !is_ws(line[i])) ++i;
            if (i > s) pieces.push_back(line.substr(s, i - s));
        }
        if (pieces.size() < 5) return true;
        auto state = pieces[3];
        constexpr std::string_view listening = "LISTENING";
        if (state.size() != listening.size()) return true;
        for (std::size_t k = 0; k < state.size(); ++k)
            if ((state[k] & ~0x20) != listening[k]) return true;
        auto local = pieces[1];
        auto colon = local.rfind(':');
        if (colon == std::string_view::npos || local.substr(colon + 1) != port) return true;
        auto pid = pieces[4];
        if (pid.starts_with('+')) pid.remove_prefix(1);
        std::uint32_t v = 0;
        auto [end, ec] = std::from_chars(pid.data(), pid.data() + pid.size(), v);
        if (pid.empty() || ec != std::errc() || end != pid.data() + pid.size()) return true;
        found = v;
        return false;
    });
    return found;
}

}  // namespace kv
