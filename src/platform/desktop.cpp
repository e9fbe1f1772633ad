#include "platform/desktop.h"

#include <array>
#include <cctype>

#include <fmt/format.h>

#include "platform/autostart.h"

namespace kv {

DesktopError no_window(std::string_view label) { return DesktopError{fmt::format("нет окна «{}»", label)}; }

namespace {

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Keys by their written name (compared without case) and their GTK key name.
struct KeyName {
    std::string_view written;
    std::string_view gtk;
};
constexpr std::array<KeyName, 22> kNamedKeys = {{
    {"Space", "space"},       {"Enter", "Return"},     {"Return", "Return"},   {"Tab", "Tab"},
    {"Escape", "Escape"},     {"Esc", "Escape"},       {"Backspace", "BackSpace"}, {"Delete", "Delete"},
    {"Insert", "Insert"},     {"Home", "Home"},        {"End", "End"},         {"PageUp", "Page_Up"},
    {"PageDown", "Page_Down"}, {"Up", "Up"},           {"Down", "Down"},       {"Left", "Left"},
    {"Right", "Right"},       {"ArrowUp", "Up"},       {"ArrowDown", "Down"},  {"ArrowLeft", "Left"},
    {"ArrowRight", "Right"},  {"Plus", "plus"},
}};

const KeyName* named_key(std::string_view key) {
    auto k = lower_ascii(key);
    for (const auto& n : kNamedKeys)
        if (lower_ascii(n.written) == k) return &n;
    return nullptr;
}

// "F1" … "F24".
bool function_key(std::string_view key) {
    if (key.size() < 2 || key.size() > 3 || (key[0] != 'F' && key[0] != 'f')) return false;
    int n = 0;
    for (char c : key.substr(1)) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
        n = n * 10 + (c - '0');
    }
    return n >= 1 && n <= 24 && key[1] != '0';
}

}  // namespace

std::expected<Shortcut, std::string> parse_shortcut(std::string_view text) {
    Shortcut s;
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        auto plus = text.find('+', start);
        parts.push_back(text.substr(start, plus == std::string_view::npos ? text.npos : plus - start));
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        auto m = lower_ascii(parts[i]);
        if (m == "ctrl" || m == "control" || m == "cmdorctrl" || m == "commandorcontrol" || m == "cmdorcontrol" ||
            m == "commandorctrl")
            s.ctrl = true;
        else if (m == "shift")
            s.shift = true;
        else if (m == "alt" || m == "option")
            s.alt = true;
        else if (m == "super" || m == "meta" || m == "cmd" || m == "command")
            s.super = true;
        else if (m.empty())
            return std::unexpected(fmt::format("пустая часть в «{}»", text));
        else
            return std::unexpected(fmt::format("неизвестный модификатор «{}»", parts[i]));
    }
    std::string_view key = parts.back();
    if (key.empty()) return std::unexpected(fmt::format("нет клавиши в «{}»", text));
    if (auto* n = named_key(key)) {
        s.key = std::string(n->written == "Esc" ? "Escape" : n->written);
    } else if (function_key(key)) {
        s.key = "F" + std::string(key.substr(1));
    } else if (key.size() == 1 && std::isalnum(static_cast<unsigned char>(key[0]))) {
        s.key = std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(key[0]))));
    } else {
        return std::unexpected(fmt::format("неизвестная клавиша «{}»", key));
    }
    return s;
}

std::string gtk_accelerator(const Shortcut& s) {
    std::string out;
    if (s.ctrl) out += "<Control>";
    if (s.shift) out += "<Shift>";
    if (s.alt) out += "<Alt>";
    if (s.super) out += "<Super>";
    if (auto* n = named_key(s.key))
        out += n->gtk;
    else if (s.key.size() == 1)
        out += static_cast<char>(std::tolower(static_cast<unsigned char>(s.key[0])));
    else
        out += s.key;
    return out;
}

std::string shortcut_label(const Shortcut& s) {
    return fmt::format("{}{}{}{}{}", s.ctrl ? "Ctrl+" : "", s.shift ? "Shift+" : "", s.alt ? "Alt+" : "",
                       s.super ? "Super+" : "", s.key);
}

bool Desktop::tray_host_present() { return true; }

DesktopResult<> Desktop::minimize(std::string_view label) { return hide(label); }

DesktopResult<> Desktop::enable_autostart() {
    if (auto r = autostart_enable(); !r) return std::unexpected(DesktopError{r.error().message()});
    return {};
}

DesktopResult<> Desktop::disable_autostart() {
    if (auto r = autostart_disable(); !r) return std::unexpected(DesktopError{r.error().message()});
    return {};
}

DesktopResult<bool> Desktop::autostart_enabled() { return autostart_present(); }

}  // namespace kv
