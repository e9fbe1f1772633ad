#include "panels/dashboards.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <set>

#include "base/files.h"
#include "base/library_text.h"
#include "base/text.h"
#include "settings/state.h"

namespace kv::panels {

namespace {

namespace fs = std::filesystem;

constexpr std::chrono::seconds kPageWait{30};
const std::string kPagesState = "дашборды";
const std::string kShowcaseState = "витрина";

fs::path pages_dir() { return state_dir() / "дашборды"; }

constexpr std::string_view kNotAFile = "страница не читается: это не обычный файл";
constexpr std::string_view kOutside = "страница не читается: ссылка ведёт за пределы папки дашбордов";

// The pages are the folder's own files: a name is opened beneath the folder's descriptor (files::open_beneath), so
// a link leading outside it fails (EXDEV), as does a /proc-style magic link (ELOOP), whatever it names.
using files::Fd;
using files::open_beneath;

bool leads_outside(int err) { return err == EXDEV || err == ELOOP; }

// A record read from either form: an object holding every field, or an array of exactly that many values.
template <class F>
json::Result<void> read_record(const json::Value& v, std::string_view what,
                               const std::vector<std::pair<std::string_view, F>>& fields) {
    if (v.is_array()) {
        if (v.items.size() != fields.size())
            return std::unexpected(v.error(fmt::format("invalid length {}, expected {}", v.items.size(), what)));
        for (std::size_t i = 0; i < fields.size(); ++i) KV_TRY_VOID(fields[i].second(v.items[i]));
        return {};
    }
    json::Fields f(v, std::string(what));
    for (const auto& [key, read] : fields) f.custom(key, true, read);
    return f.finish();
}

using FieldReader = std::function<json::Result<void>(const json::Value&)>;

template <class T>
FieldReader into(T& out) {
    return [&out](const json::Value& m) -> json::Result<void> {
        out = KV_TRY(json::decode<T>(m));
        return {};
    };
}

// A JSON value of the link as a record.
template <class T>
std::optional<T> from_link(const std::optional<json::Json>& value) {
    if (!value) return std::nullopt;
    auto r = json::decode<T>(json::from_json(*value));
    if (!r) return std::nullopt;
    return std::move(*r);
}

// No member key of any object given twice.
bool no_repeats(const json::Value& v) {
    if (v.is_array()) return std::all_of(v.items.begin(), v.items.end(), no_repeats);
    if (!v.is_object()) return true;
    std::set<std::string_view> keys;
    for (const auto& [key, item] : v.members)
        if (!keys.insert(key).second || !no_repeats(item)) return false;
    return true;
}

bool page_char(char32_t c) { return text::is_alphanumeric(c) || c == '-' || c == '_' || c == ' '; }

// A page list or a showcase is one answer of the bridge's ordinary reserve: the pages past it (the oldest of a
// list) are left out rather than the answer outgrowing it.
constexpr std::size_t kListBytes = 60u << 10;
// The showcase file names a few pages; one far larger is not one.
constexpr std::uint64_t kShowcaseFileBytes = 1u << 20;

// The first names whose answer stays within kListBytes, each as it is written (its fields' digits at their
// widest).
template <class T, class NameOf>
void keep_within_answer(std::vector<T>& items, NameOf name_of) {
    std::size_t bytes = 2;
    std::size_t kept = 0;
    for (const T& item : items) {
        bytes += json::string_size(name_of(item)) + 64;
        if (bytes > kListBytes) break;
        ++kept;
    }
    items.resize(kept);
}

}  // namespace

json::Result<Page> Page::decode(const json::Value& v) {
    Page p;
    KV_TRY_VOID(read_record<FieldReader>(v, "struct Page",
                                         {{"name", into(p.name)}, {"changed", into(p.changed)}, {"bytes", into(p.bytes)}}));
    return p;
}

json::Json Page::to_json() const { return json::Json{{"name", name}, {"changed", changed}, {"bytes", bytes}}; }

json::Result<Showcase> Showcase::decode(const json::Value& v) {
    Showcase s;
    KV_TRY_VOID(read_record<FieldReader>(v, "struct Showcase", {{"pages", into(s.pages)}, {"at", into(s.at)}}));
    return s;
}

json::Json Showcase::to_json() const { return json::Json{{"pages", pages}, {"at", at}}; }

json::Json pages_to_json(const std::vector<Page>& pages) {
    json::Json out = json::Json::array();
    for (const Page& p : pages) out.push_back(p.to_json());
    return out;
}

std::vector<Page> list_local_pages() {
    std::vector<Page> pages;
    const fs::path dir_path = pages_dir();
    Fd dir(::open(dir_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd < 0) return pages;
    std::error_code ec;
    fs::directory_iterator it(dir_path, ec);
    if (ec) return pages;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path& path = it->path();
        if (path.extension() != ".html") continue;
        // Only what can be shown: a file of the folder's own, not a link leading out of it, a pipe or a device.
        Fd page(open_beneath(dir.fd, path.filename(), O_PATH));
        struct stat st {};
        if (page.fd < 0 || ::fstat(page.fd, &st) != 0 || !S_ISREG(st.st_mode)) continue;
        pages.push_back(Page{text::from_utf8_lossy(path.stem().string()),
                             st.st_mtim.tv_sec > 0 ? static_cast<std::uint64_t>(st.st_mtim.tv_sec) : 0,
                             static_cast<std::uint64_t>(st.st_size)});
    }
    std::stable_sort(pages.begin(), pages.end(), [](const Page& a, const Page& b) { return a.changed > b.changed; });
    keep_within_answer(pages, [](const Page& p) -> const std::string& { return p.name; });
    return pages;
}

// The Mac's page list when it gives a readable one; none when the pages listed are this machine's own.
std::optional<std::vector<Page>> mac_pages(BrainLink& link) {
    auto pages = from_link<std::vector<Page>>(link.state(kPagesState));
    if (pages) keep_within_answer(*pages, [](const Page& p) -> const std::string& { return p.name; });
    return pages;
}

std::optional<Showcase> within_answer(std::optional<Showcase> showcase) {
    if (showcase) keep_within_answer(showcase->pages, [](const std::string& name) -> const std::string& { return name; });
    return showcase;
}

std::vector<Page> list_pages(BrainLink& link) {
    if (auto mac = mac_pages(link)) return std::move(*mac);
    return list_local_pages();
}

std::expected<fs::path, std::string> local_page_path(std::string_view name) {
    std::string kept = text::replace_unless(name, page_char, "_");
    std::size_t first = kept.find_first_not_of(' '), last = kept.find_last_not_of(' ');
    if (first == std::string::npos) return std::unexpected(std::string("пустое имя страницы"));
    return pages_dir() / (kept.substr(first, last - first + 1) + ".html");
}

std::expected<std::string, std::string> read_local_page(std::string_view name, const PageRoom& room) {
    fs::path path = KV_TRY(local_page_path(name));
    auto unreadable = [](int err) {
        if (leads_outside(err)) return std::unexpected(std::string(kOutside));
        return std::unexpected(fmt::format("страница не читается: {}", IoError::from_errno(err).message()));
    };
    Fd dir(::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd < 0) return unreadable(errno);
    // Without waiting for a pipe's writer; what is opened is looked at before a byte is read.
    Fd page(open_beneath(dir.fd, path.filename(), O_RDONLY | O_NONBLOCK | O_NOCTTY));
    if (page.fd < 0) return unreadable(errno);
    struct stat st {};
    if (::fstat(page.fd, &st) != 0) return unreadable(errno);
    if (S_ISDIR(st.st_mode)) return unreadable(EISDIR);
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::string(kNotAFile));
    if (static_cast<std::uint64_t>(st.st_size) > kPageLimit) return std::unexpected(std::string(kPageTooLarge));
    if (room && !room(static_cast<std::size_t>(st.st_size))) return std::unexpected(std::string(kPageNoRoom));
    // One byte past the limit tells a page that grew while it was read.
    auto bytes = files::read_open(page.fd, kPageLimit);
    if (!bytes && bytes.error().code == EFBIG) return std::unexpected(std::string(kPageTooLarge));
    if (!bytes) return unreadable(bytes.error().code);
    if (!text::is_valid_utf8(*bytes))
        return std::unexpected(std::string("страница не читается: stream did not contain valid UTF-8"));
    return std::move(*bytes);
}

std::expected<void, std::string> remove_local_page(std::string_view name) {
    fs::path path = KV_TRY(local_page_path(name));
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return std::unexpected(fmt::format("страница не убралась: {}", russian_os_error(errno)));
    return {};
}

std::optional<Showcase> read_showcase() {
    auto bytes = files::read(state_dir() / "витрина.json", kShowcaseFileBytes);
    if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
    auto value = json::parse(*bytes);
    if (!value || !no_repeats(*value)) return std::nullopt;
    auto showcase = Showcase::decode(*value);
    if (!showcase) return std::nullopt;
    return within_answer(std::move(*showcase));
}

std::vector<Page> dashboards_list(BrainLink& link) { return list_pages(link); }

std::expected<std::string, std::string> dashboard_html(BrainLink& link, const std::string& name,
                                                       const PageRoom& room) {
    // A page is read from where it was listed: a Mac that answers the state with no readable list lists none.
    if (!mac_pages(link)) return read_local_page(name, room);
    if (auto html = link.push("dashboard.read", json::Json{{"name", name}}, kPageWait)) {
        if (html->size() > kPageLimit) return std::unexpected(std::string(kPageTooLarge));
        return std::move(*html);
    }
    return std::unexpected(std::string("мак не ответил — страница осталась там"));
}

std::expected<std::vector<Page>, std::string> dashboard_forget(BrainLink& link, const std::string& name) {
    if (!mac_pages(link)) {
        KV_TRY_VOID(remove_local_page(name));
    } else if (!link.push("dashboard.forget", json::Json{{"name", name}}, kPageWait)) {
        return std::unexpected(std::string("мак не ответил — страница осталась"));
    }
    return list_pages(link);
}

std::optional<Showcase> dashboard_showcase(BrainLink& link) {
    if (auto mac = from_link<Showcase>(link.state(kShowcaseState))) return within_answer(std::move(mac));
    return read_showcase();
}

}  // namespace kv::panels
