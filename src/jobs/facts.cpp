#include "jobs/facts.h"

#include <exception>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/library_text.h"
#include "base/text.h"
#include "jobs/mail/errors.h"
#include "settings/secrets.h"

namespace kv::jobs {

const std::string_view kCalendarInstruction =
    "Если календарь надо поменять, верни только JSON без пояснений: {\"changes\": [{\"action\": \"create\", "
    "\"title\": \"название\", \"start\": 1786500000, \"end\": 1786503600}]}. Время — секунды эпохи. Кроме "
    "create бывают move (нужны id, start, end) и cancel (нужен id). Менять нечего — верни {\"changes\": []}.";

namespace {

// A stored value that is only white space counts as none; a present one is used exactly as stored.
Task<std::optional<std::string>> present_secret(const char* name) {
    // Named operations, never temporaries, in a co_await: GCC 12 destroys those twice.
    auto read = [name] { return secret_get(name); };
    std::optional<std::string> value;
    try {
        auto op = spawn_blocking(std::move(read));
        value = co_await std::move(op);
    } catch (...) {
        // An unreadable store counts as no value, as it does inside the store.
        co_return std::nullopt;
    }
    if (!value || text::is_blank(*value)) co_return std::nullopt;
    co_return value;
}

// Today's lines come bounded in count and size, so the calendar part of a prompt is bounded as well.
Task<void> add_calendar(JobFacts& facts, const FactOptions& options) {
    auto address = co_await present_secret("CALENDAR_ICS_URL");
    if (!address) {
        facts.unavailable.emplace_back("календарь не подключён (нет секретной ссылки iCal)");
        co_return;
    }
    // One reading of the clock for the feed and its day.
    FetchOptions feed = options.feed;
    const std::int64_t now = feed.now.value_or(unix_now());
    feed.now = now;
    auto op = fetch_ics_read(*address, std::move(feed));
    auto read = co_await std::move(op);
    if (!read) {
        facts.unavailable.push_back(fmt::format("календарь не открылся: {}", read.error()));
        co_return;
    }
    auto lines = events_today(read->events, now, LocalZone::machine());
    // Events too costly to read are said here too, as on the sources screen.
    for (std::string& l : left_out_lines(*read)) lines.push_back(std::move(l));
    facts.text += "Календарь на сегодня:\n";
    if (lines.empty()) facts.text += "— пусто\n";
    for (const std::string& line : lines) facts.text += fmt::format("— {}\n", line);
}

Task<void> add_mail(JobFacts& facts, const Config& settings, const FactOptions& options) {
    if (!settings.mailbox) {
        facts.unavailable.emplace_back("почта не настроена");
        co_return;
    }
    auto password = co_await present_secret("IMAP_PASSWORD");
    if (!password) {
        facts.unavailable.emplace_back("пароль от почты не задан");
        co_return;
    }
    std::expected<UnreadMail, std::string> read_mail;
    try {
        auto read = [box = *settings.mailbox, pw = *password, mail = options.mail, stop = options.stop] {
            StopScope scope(stop);
            return read_unread_mail(box, pw, mail);
        };
        auto op = spawn_blocking(std::move(read));
        read_mail = co_await std::move(op);
    } catch (const std::exception& e) {
        facts.unavailable.push_back(fmt::format("чтение почты сорвалось: {}", russian_library_text(e.what())));
        co_return;
    } catch (...) {
        facts.unavailable.push_back("чтение почты сорвалось: неизвестный сбой");
        co_return;
    }
    if (!read_mail) {
        facts.unavailable.push_back(fmt::format("почта не открылась: {}", russian_mail_error(read_mail.error())));
        co_return;
    }
    // The mailbox's count, not the letters read: a full mailbox says how many wait beside the newest shown.
    facts.text += fmt::format("\n{}\n", unread_count_text(read_mail->unread, read_mail->letters.size()));
    for (const std::string& line : mail_lines(read_mail->letters)) facts.text += fmt::format("— {}\n", line);
}

}  // namespace

Task<JobFacts> job_facts(std::vector<Context> contexts, Config settings, FactOptions options) {
    JobFacts facts;
    for (Context c : contexts) {
        if (c == Context::calendar) co_await add_calendar(facts, options);
        else co_await add_mail(facts, settings, options);
    }
    co_return facts;
}

std::string job_prompt_text(const JobFacts& facts, std::string_view prompt) {
    if (facts.text.empty() && facts.unavailable.empty()) return std::string(prompt);
    std::string out = fmt::format("{}\n\n{}", prompt, facts.text);
    if (!facts.unavailable.empty()) out += fmt::format("\nНедоступно: {}\n", fmt::join(facts.unavailable, "; "));
    return out;
}

}  // namespace kv::jobs
