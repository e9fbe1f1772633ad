#include "jobs/gcal.h"

#include <gtest/gtest.h>

#include "base/url.h"
#include "settings/secrets.h"
#include "testing/google_peer.h"
#include "testing/testing.h"

using namespace kv;
using namespace kv::jobs;
using kv::testing::EnvGuard;
using kv::testing::FakeGoogle;

namespace {

const LocalZone kMoscow = *LocalZone::named("Europe/Moscow");

json::Value value(std::string_view text) { return json::parse(text).value(); }

std::string show(const std::optional<std::vector<Change>>& changes) {
    if (!changes) return "none";
    std::string out;
    for (const Change& c : *changes) out += describe_change(c, LocalZone::utc()) + ";";
    return out;
}

// A private state folder holding the secrets, no credential store, and every Google address at the fake.
class Google : public ::testing::Test {
protected:
    Google()
        : state_("KORVANE_STATE_DIR", (dir_ / "state").string()),
          bus_("DBUS_SESSION_BUS_ADDRESS", std::nullopt),
          auth_("KORVANE_GOOGLE_AUTH_URL", google_.base_url()),
          token_("KORVANE_GOOGLE_TOKEN_URL", google_.base_url() + "/"),
          api_("KORVANE_GOOGLE_API_URL", google_.base_url()) {}

    void sign_in(const FakeGoogle::Account& a) {
        ASSERT_TRUE(secret_set(std::string(kGoogleClientId), a.client_id));
        ASSERT_TRUE(secret_set(std::string(kGoogleClientSecret), a.client_secret));
        ASSERT_TRUE(secret_set(std::string(kGoogleRefreshToken), a.refresh_token));
    }
    void sign_in() { sign_in(google_.account()); }

    static std::vector<ChangeOutcome> apply(const std::vector<Change>& changes, GoogleOptions o = {}) {
        return block_on(apply_calendar_change(changes, o));
    }

    kv::testing::TempDir dir_;
    FakeGoogle google_;
    EnvGuard state_, bus_, auth_, token_, api_;
};

}  // namespace

TEST(Rfc3339, ReadAndWritten) {
    struct Row {
        const char* text;
        std::optional<std::int64_t> at;
    };
    const Row rows[] = {
        {"2026-08-12T05:00:00+03:00", 1786500000},
        {"2026-08-12T02:00:00Z", 1786500000},
        {"2026-08-12t02:00:00z", 1786500000},
        {"2026-08-12 02:00:00.987654+00:00", 1786500000},
        {"2026-08-11T21:30:00-04:30", 1786500000},
        {"1970-01-01T00:00:00Z", 0},
        {"1969-12-31T23:59:59Z", -1},
        {"2024-02-29T00:00:00Z", 1709164800},
        {"0000-01-01T00:00:00Z", -62167219200},
        {"2023-02-29T00:00:00Z", std::nullopt},
        {"2026-13-01T00:00:00Z", std::nullopt},
        {"2026-08-12T24:00:00Z", std::nullopt},
        {"2026-08-12T02:00:00", std::nullopt},
        {"2026-08-12T02:00Z", std::nullopt},
        {"2026-08-12T02:00:00.Z", std::nullopt},
        {"2026-08-12T02:00:00+0300", std::nullopt},
        {"2026-08-12T02:00:00Z ", std::nullopt},
        {"2026-8-12T02:00:00Z", std::nullopt},
        {"2026-08-12", std::nullopt},
        {"", std::nullopt},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(parse_rfc3339(r.text), r.at);
    }
    const std::pair<std::int64_t, const char*> written[] = {
        {0, "1970-01-01T00:00:00+00:00"},
        {1786500000, "2026-08-12T02:00:00+00:00"},
        {1786503600, "2026-08-12T03:00:00+00:00"},
        {-1, "1969-12-31T23:59:59+00:00"},
        {-62167219200, "0000-01-01T00:00:00+00:00"},
        {253402300799, "9999-12-31T23:59:59+00:00"},
        {-62167219201, ""},
        {253402300800, ""},
        {INT64_MIN, ""},
        {INT64_MAX, ""},
    };
    for (const auto& [at, text] : written) {
        SCOPED_TRACE(at);
        EXPECT_EQ(rfc3339_utc(at), text);
        if (*text) { EXPECT_EQ(parse_rfc3339(text), at); }
    }
}

TEST(GoogleEvents, EntriesFromEventObjects) {
    struct Row {
        const char* event;
        CalendarEntry entry;
    };
    const Row rows[] = {
        {R"({"id":"e1","summary":"Встреча","start":{"dateTime":"2026-08-12T10:00:00+03:00"},
             "end":{"dateTime":"2026-08-12T07:30:00.5Z"}})",
         {"e1", "Встреча", 1786518000, 1786519800}},
        {R"({"id":"d1","start":{"date":"2026-08-12"},"end":{"date":"2026-08-13"}})",
         {"d1", "(без названия)", 1786492800, 1786579200}},
        {R"({"summary":"","start":{"dateTime":"soon","date":"2026-08-12"}})", {"", "", 1786492800, 0}},
        {R"({"id":5,"summary":null,"start":{"date":"2026-08-12x"},"end":{"dateTime":5}})", {"", "(без названия)", 0, 0}},
        {R"({"id":"x","start":"2026-08-12","end":null})", {"x", "(без названия)", 0, 0}},
        {R"([1,2])", {"", "(без названия)", 0, 0}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.event);
        EXPECT_EQ(parse_event(value(r.event)), r.entry);
    }
    EXPECT_EQ(json::to_compact(to_json({{"e1", "T", 1, 2}})).value(), R"([{"id":"e1","title":"T","start":1,"end":2}])");
}

TEST(CalendarChanges, FoundInAnswers) {
    const std::string create = R"({"action":"create","title":"Встреча","start":1786500000,"end":1786503600})";
    struct Row {
        std::string answer;
        std::string expected;
    };
    const Row rows[] = {
        {R"(Ничего не нужно. {"changes": []})", ""},
        {"Вот изменения:\n```json\n{\"changes\": [" + create + "]}\n```\nГотово.", "создана «Встреча» на 12.08 02:00;"},
        {R"({"note":{"a":[1]},"changes":[{"id":"e1","action":"cancel","title":"x"},)"
         R"({"start":1,"end":2,"action":"move","id":"e2","location":"здесь"}]})",
         "отменена e1;перенесена e2 на 01.01 00:00;"},
        {"никаких скобок", "none"},
        {"} сначала закрыта, потом {", "none"},
        {R"(в тексте { скобка {"changes": []})", "none"},
        {R"({"changes": []} и в конце }")", "none"},
        {R"({"changes": [)" + create + R"(, {"action":"move","id":"e2","start":1}]})", "none"},
        {R"({"changes":[{"action":"create","title":"T","start":1786500000.0,"end":1}]})", "none"},
        {R"({"changes":[{"action":"create","title":"T","start":"1786500000","end":1}]})", "none"},
        {R"({"changes":[{"action":"create","title":"T","start":9223372036854775808,"end":1}]})", "none"},
        {R"({"changes":[{"action":"create","title":"T","start":1e3,"end":1}]})", "none"},
        {R"({"changes":[{"action":"create","title":"T","start":null,"end":1}]})", "none"},
        {R"({"changes":[{"action":"Create","title":"T","start":1,"end":1}]})", "none"},
        {R"({"changes":[{"action":"cancel","id":"e1","action":"cancel"}]})", "none"},
        {R"({"changes":[{"action":"cancel","id":"e1","note":1,"note":2}]})", "none"},
        {R"({"changes":[{"action":"cancel","id":"e1"}],"changes":[]})", "none"},
        {R"({"changes":null})", "none"},
        {R"({"changes":{}})", "none"},
        {R"({"other":[]})", "none"},
        {R"({"changes":[{"action":"create","title":"T","start":-5,"end":-9,"description":null}]})",
         "создана «T» на 31.12 23:59;"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.answer);
        EXPECT_EQ(show(parse_calendar_changes(r.answer)), r.expected);
    }
    auto read = parse_calendar_changes(R"({"changes":[{"action":"create","title":"T","start":1,"end":2,"description":"d"},)"
                                       R"({"action":"create","title":"U","start":3,"end":4,"id":"ignored"}]})");
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, (std::vector<Change>{CreateEvent{"T", 1, 2, "d"}, CreateEvent{"U", 3, 4, std::nullopt}}));
    EXPECT_FALSE(Wrapper::from_json(R"({"changes":[]} x)"));
    EXPECT_TRUE(Wrapper::from_json("{\"changes\":[]} \t\r\n"));
}

TEST(CalendarChanges, ConfirmationTextsOnTheLocalClock) {
    EXPECT_EQ(format_local_time(1786500000, kMoscow), "12.08 05:00");
    EXPECT_EQ(format_local_time(1718182800, kMoscow), "12.06 12:00");
    EXPECT_EQ(format_local_time(253402300800, kMoscow), "253402300800");
    EXPECT_EQ(format_local_time(-62167219201, kMoscow), "-62167219201");
    EXPECT_EQ(describe_change(CreateEvent{"Встреча", 1786500000, 1786503600, {}}, kMoscow), "создана «Встреча» на 12.08 05:00");
    EXPECT_EQ(describe_change(MoveEvent{"e7", 1786500000, 1}, kMoscow), "перенесена e7 на 12.08 05:00");
    EXPECT_EQ(describe_change(CancelEvent{"e7"}, kMoscow), "отменена e7");
}

TEST_F(Google, WithoutSecretsNothingIsSent) {
    EXPECT_FALSE(google_connected());
    auto listed = block_on(upcoming_events(72));
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().message(), "вход в Google не выполнен");
    auto outcomes = apply({CancelEvent{"a"}, MoveEvent{"b", 1, 2}, CreateEvent{"c", 1, 2, {}}});
    ASSERT_EQ(outcomes.size(), 3u);
    for (const auto& o : outcomes) {
        ASSERT_FALSE(o);
        EXPECT_TRUE(o.error().ends_with(": вход в Google не выполнен")) << o.error();
    }
    EXPECT_TRUE(apply({}).empty());
    // Two present and one blank is not signed in either.
    ASSERT_TRUE(secret_set(std::string(kGoogleClientId), "id"));
    ASSERT_TRUE(secret_set(std::string(kGoogleClientSecret), "secret"));
    ASSERT_TRUE(secret_set(std::string(kGoogleRefreshToken), " \t "));
    EXPECT_FALSE(google_connected());
    EXPECT_EQ(required_google_secret(kGoogleRefreshToken).error().kind, GcalError::NotSignedIn);
    EXPECT_FALSE(block_on(google_access_token()));
    EXPECT_TRUE(google_.requests().empty());
}

TEST_F(Google, TheTokenGoesWithTheSecretsAsStoredInFieldOrder) {
    FakeGoogle::Account spaced = google_.account();
    sign_in(spaced);
    EXPECT_TRUE(google_connected());
    auto token = block_on(google_access_token());
    ASSERT_TRUE(token) << token.error().message();
    EXPECT_EQ(*token, "ya29.access-1");
    // A value with spaces around it is sent with them: the fake knows no such client.
    ASSERT_TRUE(secret_set(std::string(kGoogleClientId), " " + spaced.client_id + " "));
    EXPECT_EQ(required_google_secret(kGoogleClientId).value(), " " + spaced.client_id + " ");
    auto refused = block_on(google_access_token());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, GcalError::Api);
    auto sent = google_.token_requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].body.substr(0, sent[1].body.find('&')), "client_id=+" + url::form_encode(spaced.client_id) + "+");
    EXPECT_EQ(sent[0].header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_FALSE(sent[0].header("User-Agent"));
}

TEST_F(Google, TokenEndpointFailures) {
    sign_in();
    struct Row {
        FakeGoogle::TokenAnswer answer;
        std::string text;
    };
    const Row rows[] = {
        {FakeGoogle::TokenAnswer::invalid_grant,
         R"(Google ответил 400: {"error":"invalid_grant","error_description":"Token has been expired or revoked."})"},
        {FakeGoogle::TokenAnswer::no_access_token, "вход не завершён: Google не вернул рабочий токен"},
        {FakeGoogle::TokenAnswer::not_json, "вход не завершён: Google не вернул рабочий токен"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        google_.set_token_answer(r.answer);
        auto listed = block_on(upcoming_events(72));
        ASSERT_FALSE(listed);
        EXPECT_EQ(listed.error().message(), r.text);
        auto changed = apply({CancelEvent{"e1"}});
        EXPECT_EQ(changed.front(), std::unexpected("отменена e1: " + r.text));
    }
    EXPECT_TRUE(google_.event_requests().empty());
}

TEST_F(Google, AHungTokenEndpointFailsAtTheLimit) {
    sign_in();
    google_.set_token_answer(FakeGoogle::TokenAnswer::hang);
    GoogleOptions quick{std::chrono::milliseconds(300)};
    auto listed = block_on(upcoming_events(72, quick));
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().kind, GcalError::Network);
    EXPECT_TRUE(listed.error().message().starts_with("сеть: ")) << listed.error().message();
    EXPECT_EQ(listed.error().message().find("refresh"), std::string::npos);
    auto changed = apply({CancelEvent{"e1"}, CancelEvent{"e2"}}, quick);
    ASSERT_EQ(changed.size(), 2u);
    EXPECT_TRUE(changed[1].error().starts_with("отменена e2: сеть: ")) << changed[1].error();
    EXPECT_TRUE(google_.event_requests().empty());
}

TEST_F(Google, UpcomingEventsAskTheNextHoursInOrder) {
    sign_in();
    google_.add_event(json::Json::parse(R"({"id":"e1","summary":"Встреча","start":{"dateTime":"2026-08-12T05:00:00+03:00"},
                                            "end":{"dateTime":"2026-08-12T06:00:00+03:00"}})"));
    google_.add_event(json::Json::parse(R"({"id":"d1","start":{"date":"2026-08-13"},"end":{"date":"2026-08-14"}})"));
    google_.add_event(json::Json::parse(R"({"id":"odd"})"));
    const std::int64_t before = unix_now();
    auto listed = block_on(upcoming_events(72));
    const std::int64_t after = unix_now();
    ASSERT_TRUE(listed) << listed.error().message();
    EXPECT_EQ(*listed, (std::vector<CalendarEntry>{{"e1", "Встреча", 1786500000, 1786503600},
                                                   {"d1", "(без названия)", 1786579200, 1786665600},
                                                   {"odd", "(без названия)", 0, 0}}));
    auto sent = google_.event_requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "GET");
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer ya29.access-1");
    url::FormFields query = url::read_form(sent[0].query);
    ASSERT_EQ(query.size(), 5u) << sent[0].query;
    std::vector<std::string> keys;
    for (const auto& [k, v] : query) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"timeMin", "timeMax", "singleEvents", "orderBy", "maxResults"}));
    EXPECT_NE(sent[0].query.find("%2B00%3A00"), std::string::npos) << sent[0].query;
    auto from = parse_rfc3339(query[0].second), to = parse_rfc3339(query[1].second);
    ASSERT_TRUE(from && to);
    EXPECT_TRUE(*from >= before && *from <= after);
    EXPECT_EQ(*to - *from, 259200);
    EXPECT_EQ(query[2].second + query[3].second + query[4].second, "truestartTime50");

    for (const char* body : {"{}", R"({"items":{"a":1}})", "not json", ""}) {
        SCOPED_TRACE(body);
        google_.set_list_body(body);
        auto empty = block_on(upcoming_events(72));
        ASSERT_TRUE(empty) << empty.error().message();
        EXPECT_TRUE(empty->empty());
    }
}

TEST_F(Google, ChangesOneAfterAnotherEachWithItsOwnToken) {
    sign_in();
    google_.add_event(json::Json::parse(R"({"id":"e9a0b1c2_20260812T050000Z","summary":"Старая","start":{"dateTime":"2026-08-12T05:00:00Z"}})"));
    const std::vector<Change> changes = {
        CreateEvent{"Встреча", 1786500000, 1786503600, std::nullopt},
        CancelEvent{"missing"},
        MoveEvent{"e9a0b1c2_20260812T050000Z", 1786507200, 1786510800},
        CreateEvent{"С описанием", 1786500000, 1786503600, "повестка"},
        CancelEvent{"e9a0b1c2_20260812T050000Z"},
        CreateEvent{"bad \xff byte", 1, 2, std::nullopt},
    };
    auto outcomes = apply(changes);
    ASSERT_EQ(outcomes.size(), 6u);
    // The confirmation is built on the machine's clock; only its ending is Google's.
    EXPECT_EQ(outcomes[0], describe_change(changes[0]));
    EXPECT_EQ(outcomes[1], std::unexpected(std::string(
                               R"(отменена missing: Google ответил 404: {"error":{"code":404,"message":"Not Found"}})")));
    EXPECT_EQ(outcomes[2], describe_change(changes[2]));
    EXPECT_EQ(outcomes[3], describe_change(changes[3]));
    EXPECT_EQ(outcomes[4], std::string("отменена e9a0b1c2_20260812T050000Z"));

    EXPECT_TRUE(outcomes[5]) << outcomes[5].error();
    EXPECT_EQ(google_.token_requests().size(), 6u);
    EXPECT_EQ(google_.issued_tokens().size(), 6u);
    auto sent = google_.event_requests();
    ASSERT_EQ(sent.size(), 6u);
    // A byte that is no UTF-8 goes as U+FFFD rather than breaking the body.
    EXPECT_TRUE(sent[5].body.starts_with("{\"summary\":\"bad \xEF\xBF\xBD byte\",\"description\":null")) << sent[5].body;
    sent.pop_back();
    const std::string events = FakeGoogle::kEventsPath;
    std::vector<std::string> lines;
    for (const auto& r : sent) lines.push_back(r.method + " " + r.path + " " + r.body);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "POST " + events +
                             R"( {"summary":"Встреча","description":null,"location":null,)"
                             R"("start":{"dateTime":"2026-08-12T02:00:00+00:00"},"end":{"dateTime":"2026-08-12T03:00:00+00:00"}})",
                         "PATCH " + events + R"(/missing {"status":"cancelled"})",
                         "PATCH " + events +
                             R"(/e9a0b1c2_20260812T050000Z {"start":{"dateTime":"2026-08-12T04:00:00+00:00"},"end":{"dateTime":"2026-08-12T05:00:00+00:00"}})",
                         "POST " + events +
                             R"( {"summary":"С описанием","description":"повестка","location":null,)"
                             R"("start":{"dateTime":"2026-08-12T02:00:00+00:00"},"end":{"dateTime":"2026-08-12T03:00:00+00:00"}})",
                         "PATCH " + events + R"(/e9a0b1c2_20260812T050000Z {"status":"cancelled"})",
                     }));
    for (std::size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(sent[i].header("Authorization"), "Bearer ya29.access-" + std::to_string(i + 1));
        EXPECT_EQ(sent[i].header("Content-Type"), "application/json");
    }
    // The move kept the title; the cancel kept the event.
    auto kept = google_.events().at("e9a0b1c2_20260812T050000Z");
    EXPECT_EQ(kept["summary"], "Старая");
    EXPECT_EQ(kept["status"], "cancelled");
}

TEST(CalendarChanges, EventIdsOfGooglesAlphabetOnly) {
    for (std::string_view id : {"e1", "0123456789abcdefghijklmnopqrstuv", "_60q30c1g60o30e1i60o4ac1g",
                                "7kukuqrfedlm2f9t0vr42q2hcs_20260812", "7kukuqrfedlm2f9t0vr42q2hcs_20260812T050000Z"}) {
        EXPECT_TRUE(valid_event_id(id)) << id;
    }
    EXPECT_TRUE(valid_event_id(std::string(1024, 'a')));
    EXPECT_FALSE(valid_event_id(std::string(1025, 'a')));
    for (std::string_view id : {"", ".", "..", "../..", "a/b", "a b", "a%2e", "A1", "w1", "нет", "a-b", "a.b", "a\\b",
                                "_20260812T050000Z", "a_20260812T050000z", "a_2026081T050000Z"}) {
        EXPECT_FALSE(valid_event_id(id)) << id;
    }
    EXPECT_FALSE(valid_event_id(std::string_view("a\0b", 3)));
}

TEST_F(Google, AChangeNamingAnIdOutsideTheAlphabetSendsNothing) {
    sign_in();
    auto outcomes = apply({CancelEvent{".."}, CancelEvent{"."}, MoveEvent{"", 1786500000, 1786503600},
                           MoveEvent{"../events", 1786500000, 1786503600}, CancelEvent{"e1_20260812"}});
    ASSERT_EQ(outcomes.size(), 5u);
    const std::string reason = ": " + std::string(kInvalidEventId);
    EXPECT_EQ(outcomes[0], std::unexpected("отменена .." + reason));
    EXPECT_EQ(outcomes[1], std::unexpected("отменена ." + reason));
    EXPECT_TRUE(outcomes[2].error().ends_with(reason)) << outcomes[2].error();
    EXPECT_TRUE(outcomes[3].error().ends_with(reason)) << outcomes[3].error();
    // Only the last, well-formed id reached Google (which knows no such event), with its one token request.
    EXPECT_TRUE(outcomes[4].error().starts_with("отменена e1_20260812: Google ответил 404")) << outcomes[4].error();
    EXPECT_EQ(google_.token_requests().size(), 1u);
    auto sent = google_.event_requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].path, std::string(FakeGoogle::kEventsPath) + "/e1_20260812");
}

TEST_F(Google, AStartBeyondTheClockIsShownAsItsNumberAndGoogleRefusesIt) {
    sign_in();
    auto outcomes = apply({MoveEvent{"e1", 253402300800, 1}});
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_TRUE(outcomes[0].error().starts_with("перенесена e1 на 253402300800: Google ответил 400: ")) << outcomes[0].error();
    EXPECT_EQ(google_.event_requests().at(0).body, R"({"start":{"dateTime":""},"end":{"dateTime":"1970-01-01T00:00:01+00:00"}})");
}

// The sign-in's code exchange goes through the same token request; the fake holds it to the grant's field order.
TEST_F(Google, TheCodeGrantInItsFieldOrder) {
    const auto& a = google_.account();
    auto exchanged = block_on(google_token_request({{"code", a.code},
                                                    {"client_id", a.client_id},
                                                    {"client_secret", a.client_secret},
                                                    {"redirect_uri", a.redirect_uri},
                                                    {"grant_type", "authorization_code"}}));
    ASSERT_TRUE(exchanged) << exchanged.error().message();
    ASSERT_TRUE(exchanged->find("refresh_token"));
    EXPECT_EQ(exchanged->find("refresh_token")->string, a.refresh_token);
    auto reordered = block_on(google_token_request({{"client_id", a.client_id},
                                                    {"code", a.code},
                                                    {"client_secret", a.client_secret},
                                                    {"redirect_uri", a.redirect_uri},
                                                    {"grant_type", "authorization_code"}}));
    ASSERT_FALSE(reordered);
    EXPECT_EQ(reordered.error().message(),
              R"(Google ответил 400: {"error":"invalid_request","error_description":"fields out of order"})");
}
