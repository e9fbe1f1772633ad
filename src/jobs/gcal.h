#pragma once
// The user's primary Google calendar: access tokens refreshed from the stored Google secrets, the upcoming events,
// and the changes (create, move, cancel) that the interface or a job's brain answer asks for. Nothing is kept
// between operations: every one reads the secrets, builds its own client and gets a fresh token.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/async.h"
#include "base/json.h"
#include "base/local_time.h"
#include "base/url.h"

namespace kv {
struct HttpResponse;
}

namespace kv::jobs {

inline constexpr std::string_view kGoogleClientId = "GOOGLE_CLIENT_ID";
inline constexpr std::string_view kGoogleClientSecret = "GOOGLE_CLIENT_SECRET";
inline constexpr std::string_view kGoogleRefreshToken = "GOOGLE_REFRESH_TOKEN";

// The failure of every Google operation.
struct GcalError {
    enum Kind { NotSignedIn, Api, Network, KeyStore, Login } kind = NotSignedIn;
    std::uint16_t status = 0;  // Api
    std::string text;          // Api: Google's whole body; Network: the HTTP client's message; KeyStore, Login: why

    static GcalError not_signed_in() { return {NotSignedIn, 0, {}}; }
    static GcalError api(std::uint16_t status, std::string body) { return {Api, status, std::move(body)}; }
    static GcalError network(std::string message) { return {Network, 0, std::move(message)}; }
    static GcalError key_store(std::string message) { return {KeyStore, 0, std::move(message)}; }
    static GcalError login(std::string reason) { return {Login, 0, std::move(reason)}; }

    // "вход в Google не выполнен", "Google ответил 404: …", "сеть: …", "хранилище ключей: …", "вход не завершён: …".
    std::string message() const;
};

template <class T>
using GcalResult = std::expected<T, GcalError>;

// How every Google request is made: on a client of its own with this total limit (a hung Google must never hold
// its caller for ever), no proxy and no User-Agent.
struct GoogleOptions {
    std::chrono::milliseconds timeout{std::chrono::seconds(60)};
};

// One event as the interface receives it.
struct CalendarEntry {
    std::string id;     // empty when the event has no string "id"
    std::string title;  // "(без названия)" when it has no string "summary"
    std::int64_t start = 0;  // Unix seconds; 0 when unreadable
    std::int64_t end = 0;
    bool operator==(const CalendarEntry&) const = default;
};
// [{"id","title","start","end"}, …] in this key order.
json::Json to_json(const std::vector<CalendarEntry>& entries);

// The stored value exactly as stored; absent or blank is NotSignedIn.
GcalResult<std::string> required_google_secret(std::string_view name);
// True when the three Google secrets are all present (no network call); stops at the first absent one.
bool google_connected();

// POSTs a grant as a form to the token endpoint and reads the answer with google_check_response: the refresh
// grant here, the code exchange of the sign-in. The form is never logged.
Task<GcalResult<json::Value>> google_token_request(url::FormFields form, GoogleOptions options = {});
// A fresh access token by the refresh grant; no other field of the answer is read.
Task<GcalResult<std::string>> google_access_token(GoogleOptions options = {});
// 2xx: the body as JSON (a body that is no JSON is null); any other status: Api with the whole body.
GcalResult<json::Value> google_check_response(HttpResponse response);

// The events of the next `hours` hours of the primary calendar, the first page of at most 50, in Google's order.
Task<GcalResult<std::vector<CalendarEntry>>> upcoming_events(int hours, GoogleOptions options = {});

CalendarEntry parse_event(const json::Value& event);
// The value under "start" or "end": its "dateTime" read as RFC 3339, else its "date" as 00:00 UTC of that day,
// else 0.
std::int64_t parse_event_time(const json::Value* when);
// "2026-08-12T05:00:00.5+03:00" (or "t" or a space between date and time; the fraction dropped; "Z" or ±hh:mm).
std::optional<std::int64_t> parse_rfc3339(std::string_view text);
// "2026-08-12T02:00:00+00:00"; the empty text outside the years 0000 to 9999.
std::string rfc3339_utc(std::int64_t unix_seconds);

// ---------------------------------------------------------------------------------------------------------
// Changes

struct CreateEvent {
    std::string title;
    std::int64_t start = 0, end = 0;
    std::optional<std::string> description;
    bool operator==(const CreateEvent&) const = default;
};
struct MoveEvent {
    std::string id;
    std::int64_t start = 0, end = 0;
    bool operator==(const MoveEvent&) const = default;
};
struct CancelEvent {
    std::string id;
    bool operator==(const CancelEvent&) const = default;
};
// An object tagged by "action" ("create", "move", "cancel"); a key repeated in one change refuses it.
using Change = std::variant<CreateEvent, MoveEvent, CancelEvent>;

// The brain's document: {"changes": [Change, …]}.
struct Wrapper {
    std::vector<Change> changes;
    // Exactly one such object; only white space may follow it.
    static json::Result<Wrapper> from_json(std::string_view text);
};

// The changes of the object from the answer's first "{" to its last "}"; none when that is no readable document.
std::optional<std::vector<Change>> parse_calendar_changes(std::string_view answer);

// The confirmation text ("создана «…» на 12.08 05:00", "перенесена <id> на …", "отменена <id>").
std::string describe_change(const Change& change, const LocalZone& zone);
std::string describe_change(const Change& change);
// "%d.%m %H:%M" on the local clock; outside the years 0000 to 9999 the plain number.
std::string format_local_time(std::int64_t unix_seconds, const LocalZone& zone);
std::string format_local_time(std::int64_t unix_seconds);

// Whether an id can name an event of the calendar: 1 to 1024 of Google's event-id characters (base32hex: the
// lower-case letters a to v and the digits; "_" as imported events use it), optionally followed by the instance
// suffix of a recurring event ("_20260812" or "_20260812T050000Z"). Anything else ("", ".", "..", "/", a space,
// upper case, non-ASCII) would leave the event's path or name no event, and is refused before any request.
bool valid_event_id(std::string_view id);
// The reason a change naming such an id fails, after the confirmation text and ": ".
inline constexpr std::string_view kInvalidEventId =
    "недопустимый id события: Google даёт id только из строчных латинских букв a–v, цифр и «_»";

// Success: the confirmation text; failure: the confirmation text, ": " and the GcalError's text.
using ChangeOutcome = std::expected<std::string, std::string>;
// The changes one after another, each with its own token; a failure never stops the list.
Task<std::vector<ChangeOutcome>> apply_calendar_change(const std::vector<Change>& changes, GoogleOptions options = {});

}  // namespace kv::jobs

namespace kv::json {
template <>
struct Decoder<jobs::Change> {
    static Result<jobs::Change> decode(const Value& v);
};
}  // namespace kv::json
