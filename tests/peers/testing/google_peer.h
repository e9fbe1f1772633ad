#pragma once
// A stand-in for Google on loopback: the OAuth token endpoint ("/token": the refresh grant and the code grant, each
// with its fields in order) and the events of the primary calendar (list, create, partial update). One address
// serves as the base of the sign-in, token and Calendar API variables alike.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/fake_http.h"

namespace kv::testing {

class FakeGoogle {
public:
    // What the token endpoint answers a well-formed grant with.
    enum class TokenAnswer { ok, invalid_grant, no_access_token, not_json, hang };

    // The client and the grants the fake accepts.
    struct Account {
        std::string client_id = "client-7.apps";
        std::string client_secret = "client-secret-7";
        std::string refresh_token = "1//refresh-7";
        std::string code = "4/code-7";
        std::string redirect_uri = "http://127.0.0.1:19180";
    };

    static constexpr const char* kEventsPath = "/calendar/v3/calendars/primary/events";

    FakeGoogle();
    explicit FakeGoogle(Account account);
    FakeGoogle(const FakeGoogle&) = delete;
    FakeGoogle& operator=(const FakeGoogle&) = delete;

    // "http://127.0.0.1:<port>", for KORVANE_GOOGLE_AUTH_URL, KORVANE_GOOGLE_TOKEN_URL and KORVANE_GOOGLE_API_URL.
    std::string base_url() const { return server_.url(""); }
    const Account& account() const { return account_; }

    void set_token_answer(TokenAnswer answer);
    // The S256 challenge of the consent the code came from: from then on the code grant also wants its
    // "code_verifier" last, and refuses one whose SHA-256 does not match.
    void expect_code_challenge(std::string challenge);
    // An event the calendar holds (it needs a string "id"); listed in the order added.
    void add_event(nlohmann::json event);
    // The whole body of the list answer in place of {"items": [the events]}, for answers without usable items.
    void set_list_body(std::optional<std::string> body);

    // The calendar's events as they are now, by id.
    std::map<std::string, nlohmann::json> events() const;
    // Every request in arrival order, and those to the token endpoint or the events alone.
    std::vector<RecordedRequest> requests() const { return server_.requests(); }
    std::vector<RecordedRequest> token_requests() const;
    std::vector<RecordedRequest> event_requests() const;
    // The access tokens handed out, in order.
    std::vector<std::string> issued_tokens() const;
    FakeHttpServer& server() { return server_; }

private:
    FakeResponse answer(const RecordedRequest& r);
    FakeResponse token(const RecordedRequest& r);
    FakeResponse calendar(const RecordedRequest& r);

    Account account_;
    mutable std::mutex m_;
    TokenAnswer token_answer_ = TokenAnswer::ok;
    std::vector<std::string> order_;  // event ids as added
    std::map<std::string, nlohmann::json> events_;
    std::optional<std::string> list_body_;
    std::optional<std::string> code_challenge_;
    std::vector<std::string> tokens_;
    int created_ = 0;
    FakeHttpServer server_;  // last: stopped before the state its handler reads
};

}  // namespace kv::testing
