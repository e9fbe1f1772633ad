#include "updater/release.h"

#include <map>

#include "base/error.h"
#include "base/json.h"

namespace kv::updater {

namespace {

struct Entry {
    std::string url;
    std::string signature;
    static json::Result<Entry> decode(const json::Value& v) {
        Entry e;
        KV_TRY_VOID(json::Fields(v, "struct Entry").required("url", e.url).required("signature", e.signature).finish());
        return e;
    }
};

// A run of exactly `n` digits at `pos`, or none.
std::optional<int> digits(std::string_view s, std::size_t pos, std::size_t n) {
    if (pos + n > s.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
        v = v * 10 + (s[i] - '0');
    }
    return v;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in(int y, int m) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : days[m - 1];
}

}  // namespace

std::expected<Release, std::string> read_release(std::string_view text, std::string_view target) {
    auto parsed = json::parse(text);
    if (!parsed) return std::unexpected(parsed.error().message());
    Release r;
    std::optional<std::map<std::string, Entry>> platforms;
    std::optional<std::string> url, signature;
    auto read = json::Fields(*parsed, "struct RemoteRelease")
                    .required("version", r.version_text)
                    .optional("notes", r.notes)
                    .optional("pub_date", r.pub_date)
                    .optional("platforms", platforms)
                    .optional("url", url)
                    .optional("signature", signature)
                    .finish();
    if (!read) return std::unexpected(read.error().message());
    auto version = parse_semver(r.version_text);
    if (!version) return std::unexpected(fmt::format("version `{}`: {}", r.version_text, version.error()));
    r.version = std::move(*version);
    if (r.pub_date) {
        auto date = format_release_date(*r.pub_date);
        if (!date) return std::unexpected(fmt::format("pub_date `{}`: {}", *r.pub_date, date.error()));
    }
    if (platforms) {
        auto it = platforms->find(std::string(target));
        if (it == platforms->end())
            return std::unexpected(fmt::format("the platform `{}` is not in the `platforms` object", target));
        r.url = it->second.url;
        r.signature = it->second.signature;
    } else if (url && signature) {
        r.url = *url;
        r.signature = *signature;
    } else {
        return std::unexpected(std::string("neither `platforms` nor `url` and `signature`"));
    }
    return r;
}

std::expected<std::string, std::string> format_release_date(std::string_view s) {
    auto fail = [] { return std::unexpected(std::string("not an RFC 3339 date and time")); };
    // YYYY-MM-DD(T|t| )hh:mm:ss[.frac](Z|z|±hh:mm)
    auto year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
    auto hour = digits(s, 11, 2), minute = digits(s, 14, 2), second = digits(s, 17, 2);
    if (!year || !month || !day || !hour || !minute || !second || s[4] != '-' || s[7] != '-' || s[13] != ':' ||
        s[16] != ':' || (s[10] != 'T' && s[10] != 't' && s[10] != ' '))
        return fail();
    if (*month < 1 || *month > 12 || *day < 1 || *day > days_in(*year, *month) || *hour > 23 || *minute > 59 ||
        *second > 60)
        return fail();
    std::size_t pos = 19;
    std::string fraction;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') fraction += s[pos++];
        if (fraction.empty()) return fail();
    }
    while (fraction.size() > 1 && fraction.back() == '0') fraction.pop_back();
    if (fraction.empty()) fraction = "0";
    if (pos >= s.size()) return fail();
    char sign = '+';
    int off_h = 0, off_m = 0;
    if (s[pos] == 'Z' || s[pos] == 'z') {
        ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
        sign = s[pos];
        auto h = digits(s, pos + 1, 2), m = digits(s, pos + 4, 2);
        if (!h || !m || s[pos + 3] != ':' || *h > 23 || *m > 59) return fail();
        off_h = *h;
        off_m = *m;
        pos += 6;
    } else {
        return fail();
    }
    if (pos != s.size()) return fail();
    return fmt::format("{:04}-{:02}-{:02} {}:{:02}:{:02}.{} {}{:02}:{:02}:00", *year, *month, *day, *hour, *minute,
                       *second, fraction, sign, off_h, off_m);
}

}  // namespace kv::updater
