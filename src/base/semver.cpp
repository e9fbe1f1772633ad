#include "base/semver.h"

#include <charconv>

#include "base/error.h"

#include <fmt/format.h>

namespace kv {
namespace {

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

bool identifier_chars(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
        if (!ok) return false;
    }
    return true;
}

std::expected<std::uint64_t, std::string> number(std::string_view s, std::string_view text) {
    if (!all_digits(s)) return std::unexpected(fmt::format("не номер версии: «{}»", text));
    if (s.size() > 1 && s[0] == '0') return std::unexpected(fmt::format("лишний ноль в версии «{}»", text));
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || p != s.data() + s.size())
        return std::unexpected(fmt::format("слишком большое число в версии «{}»", text));
    return v;
}

std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> out;
    for (;;) {
        auto dot = s.find('.');
        out.push_back(s.substr(0, dot));
        if (dot == std::string_view::npos) return out;
        s.remove_prefix(dot + 1);
    }
}

}  // namespace

std::string SemVer::to_string() const {
    std::string out = fmt::format("{}.{}.{}", major, minor, patch);
    for (std::size_t i = 0; i < pre.size(); ++i) {
        out += i == 0 ? '-' : '.';
        out += pre[i];
    }
    if (!build.empty()) out += '+' + build;
    return out;
}

std::expected<SemVer, std::string> parse_semver(std::string_view text) {
    SemVer v;
    std::string_view core = text;
    if (auto plus = core.find('+'); plus != std::string_view::npos) {
        auto build = core.substr(plus + 1);
        for (auto id : split_dots(build))
            if (!identifier_chars(id)) return std::unexpected(fmt::format("неверная сборка в версии «{}»", text));
        v.build = std::string(build);
        core = core.substr(0, plus);
    }
    if (auto dash = core.find('-'); dash != std::string_view::npos) {
        for (auto id : split_dots(core.substr(dash + 1))) {
            if (!identifier_chars(id) || (all_digits(id) && id.size() > 1 && id[0] == '0'))
                return std::unexpected(fmt::format("неверная пометка в версии «{}»", text));
            v.pre.emplace_back(id);
        }
        core = core.substr(0, dash);
    }
    auto parts = split_dots(core);
    if (parts.size() != 3) return std::unexpected(fmt::format("версия «{}» не из трёх чисел", text));
    v.major = KV_TRY(number(parts[0], text));
    v.minor = KV_TRY(number(parts[1], text));
    v.patch = KV_TRY(number(parts[2], text));
    return v;
}

std::strong_ordering operator<=>(const SemVer& a, const SemVer& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    if (a.pre.empty() || b.pre.empty()) return b.pre.size() <=> a.pre.size();  // release above pre-release
    for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
        const auto& x = a.pre[i];
        const auto& y = b.pre[i];
        bool xn = all_digits(x), yn = all_digits(y);
        if (xn && yn) {
            if (auto c = x.size() <=> y.size(); c != 0) return c;  // no leading zeros, so length orders
            if (auto c = x <=> y; c != 0) return c;
        } else if (xn != yn) {
            return xn ? std::strong_ordering::less : std::strong_ordering::greater;
        } else if (auto c = x <=> y; c != 0) {
            return c;
        }
    }
    return a.pre.size() <=> b.pre.size();
}

}  // namespace kv
