#include "brain/spend_journal.h"

#include <cerrno>
#include <chrono>

#include <fcntl.h>
#include <unistd.h>

#include "base/local_time.h"
#include "base/error.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "brain/task_budget.h"
#include "settings/state.h"

namespace kv {

namespace {

const std::vector<std::string_view>& source_names() {
    static const std::vector<std::string_view> names = {"chat",  "jobs",   "meetings", "video",
                                                        "images", "footage", "text",     "panels",
                                                        "portraits", "transcription"};
    return names;
}

const std::vector<std::string_view>& state_names() {
    static const std::vector<std::string_view> names = {"unknown", "confirmed", "refused"};
    return names;
}

// Lost lines cost a note on standard error; the caller never sees the failure.
void lost(std::string_view why) {
    log::warn("brain", fmt::format("строка журнала трат не записана: {}", why));
}

void append(SpendSource source, std::string_view provider, std::string_view model, double usd, std::string_view note,
            SpendState state, std::optional<std::string_view> request) {
    json::Json line = json::Json::object();
    line["at"] = unix_now_clamped();
    line["source"] = spend_source_name(source);
    line["provider"] = provider;
    line["model"] = model;
    // The writer prints a double in its shortest round-trip form (0.0 for zero) and a non-finite one as null.
    line["usd"] = usd;
    line["note"] = note;
    line["state"] = state_names()[static_cast<std::size_t>(state)];
    line["request"] = request ? json::Json(*request) : json::Json(nullptr);
    auto text = json::to_compact(line);
    if (!text) return lost(text.error().message());
    *text += '\n';

    fs::path path = spend_journal_path();
    (void)create_parent_dirs(path);
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return lost(IoError::last().message());
    // One write of the whole line: appends of other threads and processes never land inside it.
    ssize_t n;
    do n = ::write(fd, text->data(), text->size());
    while (n < 0 && errno == EINTR);
    IoError err = IoError::last();
    ::close(fd);
    if (n < 0) return lost(err.message());
    if (static_cast<std::size_t>(n) != text->size())
        return lost(fmt::format("записано {} байт из {}", n, text->size()));
}

template <class E>
json::Result<void> read_enum(const json::Value& v, const std::vector<std::string_view>& names, E& out) {
    auto i = json::decode_variant(v, names);
    if (!i) return std::unexpected(i.error());
    out = static_cast<E>(*i);
    return {};
}

std::optional<Entry> parse_line(std::string_view line) {
    auto v = json::parse(line);
    if (!v) return std::nullopt;
    Entry e;
    std::optional<SpendState> state;
    auto read = json::Fields(*v, "struct Entry")
                    .required("at", e.at)
                    .custom("source", true,
                            [&](const json::Value& x) { return read_enum(x, source_names(), e.source); })
                    .required("provider", e.provider)
                    .required("model", e.model)
                    .required("usd", e.usd)
                    .optional("note", e.note)
                    .custom("state", false,
                            [&](const json::Value& x) -> json::Result<void> {
                                if (x.is_null()) return {};
                                SpendState s = SpendState::confirmed;
                                auto r = read_enum(x, state_names(), s);
                                if (r) state = s;
                                return r;
                            })
                    .optional("request", e.request)
                    .finish();
    if (!read) return std::nullopt;
    e.state = state.value_or(SpendState::confirmed);
    return e;
}

}  // namespace

std::string_view spend_source_name(SpendSource s) { return source_names()[static_cast<std::size_t>(s)]; }

std::optional<SpendSource> spend_source_from_name(std::string_view name) {
    const auto& names = source_names();
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return static_cast<SpendSource>(i);
    return std::nullopt;
}

void SpendJournal::record(SpendSource source, std::string_view provider, std::string_view model, double usd,
                          std::string_view note) {
    append(source, provider, model, usd, note, SpendState::confirmed, std::nullopt);
}

void SpendJournal::charge(SpendSource source, std::string_view provider, std::string_view model, double usd,
                          std::string_view request, std::string_view note) {
    detail::book_task_budget(usd);
    append(source, provider, model, usd, note, SpendState::unknown, request);
}

void SpendJournal::charge_unnamed(SpendSource source, std::string_view provider, std::string_view model, double usd,
                                  std::string_view note) {
    detail::book_task_budget(usd);
    append(source, provider, model, usd, note, SpendState::unknown, std::nullopt);
}

void SpendJournal::settle(SpendSource source, std::string_view provider, std::string_view model,
                          std::string_view request, std::string_view note) {
    append(source, provider, model, 0.0, note, SpendState::confirmed, request);
}

std::expected<SpendReservation, std::string> SpendJournal::reserve(double price) {
    fs::path lock = spend_journal_path().replace_extension("замок");
    (void)create_parent_dirs(lock);
    auto file = files::LockFile::open(lock);
    if (!file) return std::unexpected(fmt::format("журнал трат не открылся для брони: {}", file.error().message()));
    if (auto r = file->lock(); !r)
        return std::unexpected(fmt::format("журнал трат не удалось запереть: {}", r.error().message()));
    if (auto ok = TaskBudget::check(price); !ok) return std::unexpected(ok.error());
    return SpendReservation(std::move(*file));
}

fs::path spend_journal_path() { return state_dir() / "расходы.jsonl"; }

std::vector<Entry> read_spend_journal(std::uint64_t since) {
    std::vector<Entry> out;
    auto bytes = files::read(spend_journal_path());
    if (!bytes) return out;
    std::string_view rest = *bytes;
    while (!rest.empty()) {
        std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        // Checked line by line: one torn or foreign line must not hide the rest of the month.
        if (line.empty() || !text::is_valid_utf8(line)) continue;
        if (auto e = parse_line(line); e && e->at >= since) out.push_back(std::move(*e));
    }
    return out;
}

}  // namespace kv
