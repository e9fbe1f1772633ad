#include "jobs/sources_check.h"

#include <exception>

#include "base/library_text.h"
#include "base/text.h"
#include "jobs/mail/errors.h"
#include "settings/secrets.h"

namespace kv::jobs {

json::Json to_json(const Letter& l) {
    // The reader makes every text UTF-8; should one slip through, that letter shows a replacement character
    // rather than failing the answer of all of them.
    auto text = [](const std::string& s) { return text::is_valid_utf8(s) ? s : text::from_utf8_lossy(s); };
    return json::Json{
        {"from", text(l.from)}, {"subject", text(l.subject)}, {"date", text(l.date)}, {"snippet", text(l.snippet)}};
}

json::Json to_json(const Facts& f) {
    json::Json letters = json::Json::array();
    for (const Letter& l : f.letters) letters.push_back(to_json(l));
    json::Json today = json::Json::array();
    for (const std::string& line : f.today) today.push_back(line);
    auto text_or_null = [](const std::optional<std::string>& t) { return t ? json::Json(*t) : json::Json(nullptr); };
    return json::Json{{"today", std::move(today)},
                      {"calendar_error", text_or_null(f.calendar_error)},
                      {"letters", std::move(letters)},
                      {"unread", f.unread},
                      {"mail_error", text_or_null(f.mail_error)}};
}

Task<Facts> check_sources(Config config, SourcesCheckOptions options) {
    Facts facts;

    auto address = secret_get(std::string(kCalendarUrlSecret));
    if (!address || text::is_blank(*address)) {
        facts.calendar_error = "ссылка на календарь не задана";
    } else {
        // One reading of the clock for the feed and its day.
        const std::int64_t now = options.feed.now.value_or(unix_now());
        options.feed.now = now;
        auto read = co_await fetch_ics_read(std::move(*address), options.feed);
        if (read) {
            facts.today = events_today(read->events, now, LocalZone::machine());
            // Events too costly to read are said, never dropped without a word.
            for (std::string& l : left_out_lines(*read)) facts.today.push_back(std::move(l));
        } else {
            facts.calendar_error = std::move(read.error());
        }
    }

    std::optional<Mailbox> mailbox = std::move(config.mailbox);
    auto password = secret_get(std::string(kMailPasswordSecret));
    if (!mailbox) {
        facts.mail_error = "ящик не настроен";
    } else if (!password || text::is_blank(*password)) {
        facts.mail_error = "пароль не задан";
    } else {
        try {
            // Named rather than a temporary in the co_await: GCC 12 destroys such temporaries twice.
            auto read = spawn_blocking([&] {
                StopScope scope(options.stop);
                return read_unread_mail(*mailbox, *password, options.mail);
            });
            auto mail = co_await std::move(read);
            if (mail) {
                facts.letters = std::move(mail->letters);
                facts.unread = mail->unread;
            } else {
                facts.mail_error = russian_mail_error(mail.error());
            }
        } catch (const std::exception& e) {
            facts.mail_error = "чтение почты оборвалось: " + russian_library_text(e.what());
        }
    }
    co_return facts;
}

}  // namespace kv::jobs
