#include "testing/google_peer.h"

#include <fmt/format.h>
#include <openssl/sha.h>
#include <sodium.h>

#include "base/url.h"

namespace kv::testing {

namespace {

FakeResponse json_answer(int status, const nlohmann::json& body) {
    return FakeResponse{.status = status, .headers = {{"Content-Type", "application/json; charset=UTF-8"}}, .body = body.dump()};
}

FakeResponse google_error(int status, const std::string& message) {
    return json_answer(status, {{"error", {{"code", status}, {"message", message}}}});
}

// Google refuses an event time it cannot read; the fake knows only the empty one.
bool bad_times(const nlohmann::json& body) {
    for (const char* key : {"start", "end"})
        if (body.contains(key) && body[key].is_object() && body[key].value("dateTime", "x").empty()) return true;
    return false;
}

// base64url without padding of the verifier's SHA-256.
std::string s256(const std::string& verifier) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
    char out[sodium_base64_ENCODED_LEN(SHA256_DIGEST_LENGTH, sodium_base64_VARIANT_URLSAFE_NO_PADDING)];
    sodium_bin2base64(out, sizeof out, digest, sizeof digest, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    return out;
}

std::vector<std::string> keys_of(const url::FormFields& form) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : form) keys.push_back(k);
    return keys;
}

std::string value_of(const url::FormFields& form, const std::string& key) {
    for (const auto& [k, v] : form)
        if (k == key) return v;
    return {};
}

}  // namespace

FakeGoogle::FakeGoogle() : FakeGoogle(Account{}) {}

FakeGoogle::FakeGoogle(Account account) : account_(std::move(account)) {
    server_.set_handler([this](const RecordedRequest& r) { return answer(r); });
}

void FakeGoogle::set_token_answer(TokenAnswer answer) {
    std::lock_guard lock(m_);
    token_answer_ = answer;
}

void FakeGoogle::expect_code_challenge(std::string challenge) {
    std::lock_guard lock(m_);
    code_challenge_ = std::move(challenge);
}

void FakeGoogle::add_event(nlohmann::json event) {
    std::lock_guard lock(m_);
    std::string id = event.at("id").get<std::string>();
    order_.push_back(id);
    events_[id] = std::move(event);
}

void FakeGoogle::set_list_body(std::optional<std::string> body) {
    std::lock_guard lock(m_);
    list_body_ = std::move(body);
}

std::map<std::string, nlohmann::json> FakeGoogle::events() const {
    std::lock_guard lock(m_);
    return events_;
}

std::vector<RecordedRequest> FakeGoogle::token_requests() const {
    std::vector<RecordedRequest> out;
    for (auto& r : server_.requests())
        if (r.path == "/token") out.push_back(r);
    return out;
}

std::vector<RecordedRequest> FakeGoogle::event_requests() const {
    std::vector<RecordedRequest> out;
    for (auto& r : server_.requests())
        if (r.path.starts_with(kEventsPath)) out.push_back(r);
    return out;
}

std::vector<std::string> FakeGoogle::issued_tokens() const {
    std::lock_guard lock(m_);
    return tokens_;
}

FakeResponse FakeGoogle::answer(const RecordedRequest& r) {
    if (r.path == "/token") return token(r);
    if (r.path.starts_with(kEventsPath)) return calendar(r);
    return google_error(404, "Not Found");
}

FakeResponse FakeGoogle::token(const RecordedRequest& r) {
    if (r.method != "POST") return google_error(405, "Method Not Allowed");
    auto type = r.header("Content-Type");
    if (!type || !type->starts_with("application/x-www-form-urlencoded"))
        return json_answer(400, {{"error", "invalid_request"}, {"error_description", "form body expected"}});
    url::FormFields form = url::read_form(r.body);
    const std::string grant = value_of(form, "grant_type");
    std::vector<std::string> want;
    bool known = false;
    if (grant == "refresh_token") {
        want = {"client_id", "client_secret", "refresh_token", "grant_type"};
        known = value_of(form, "refresh_token") == account_.refresh_token;
    } else if (grant == "authorization_code") {
        want = {"code", "client_id", "client_secret", "redirect_uri", "grant_type"};
        known = value_of(form, "code") == account_.code && value_of(form, "redirect_uri") == account_.redirect_uri;
        std::lock_guard lock(m_);
        if (code_challenge_) {
            want.push_back("code_verifier");
            known = known && s256(value_of(form, "code_verifier")) == *code_challenge_;
        }
    } else {
        return json_answer(400, {{"error", "unsupported_grant_type"}});
    }
    if (keys_of(form) != want)
        return json_answer(400, {{"error", "invalid_request"}, {"error_description", "fields out of order"}});
    if (value_of(form, "client_id") != account_.client_id || value_of(form, "client_secret") != account_.client_secret)
        return json_answer(401, {{"error", "invalid_client"}, {"error_description", "The OAuth client was not found."}});

    std::lock_guard lock(m_);
    if (token_answer_ == TokenAnswer::hang) return FakeResponse{.hang = true};
    if (token_answer_ == TokenAnswer::not_json) return FakeResponse{.status = 200, .body = "<html>signed in</html>"};
    if (token_answer_ == TokenAnswer::no_access_token) return json_answer(200, {{"token_type", "Bearer"}});
    if (token_answer_ == TokenAnswer::invalid_grant || !known)
        return json_answer(400, {{"error", "invalid_grant"}, {"error_description", "Token has been expired or revoked."}});
    std::string access = fmt::format("ya29.access-{}", tokens_.size() + 1);
    tokens_.push_back(access);
    nlohmann::json body = {{"access_token", access}, {"expires_in", 3599}, {"token_type", "Bearer"}};
    if (grant == "authorization_code") body["refresh_token"] = account_.refresh_token;
    return json_answer(200, body);
}

FakeResponse FakeGoogle::calendar(const RecordedRequest& r) {
    std::lock_guard lock(m_);
    auto auth = r.header("Authorization");
    bool authorised = false;
    for (const auto& t : tokens_) authorised = authorised || (auth && *auth == "Bearer " + t);
    if (!authorised) return google_error(401, "Request had invalid authentication credentials.");

    std::string rest = r.path.substr(std::string_view(kEventsPath).size());
    if (rest.empty()) {
        if (r.method == "GET") {
            if (list_body_) return FakeResponse{.status = 200, .body = *list_body_};
            nlohmann::json items = nlohmann::json::array();
            for (const auto& id : order_) items.push_back(events_[id]);
            return json_answer(200, {{"kind", "calendar#events"}, {"items", items}});
        }
        if (r.method == "POST") {
            auto body = nlohmann::json::parse(r.body, nullptr, false);
            if (!body.is_object()) return google_error(400, "Parse Error");
            if (bad_times(body)) return google_error(400, "Bad Request");
            std::string id = fmt::format("created{}", ++created_);
            body["id"] = id;
            body["status"] = "confirmed";
            order_.push_back(id);
            events_[id] = body;
            return json_answer(200, body);
        }
        return google_error(405, "Method Not Allowed");
    }
    if (rest.front() != '/' || rest.find('/', 1) != std::string::npos) return google_error(404, "Not Found");
    std::string id = url::percent_decode(rest.substr(1), false);
    if (r.method != "PATCH") return google_error(405, "Method Not Allowed");
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    if (!body.is_object()) return google_error(400, "Parse Error");
    if (bad_times(body)) return google_error(400, "Bad Request");
    auto it = events_.find(id);
    if (it == events_.end()) return google_error(404, "Not Found");
    for (auto& [k, v] : body.items()) it->second[k] = v;
    return json_answer(200, it->second);
}

}  // namespace kv::testing
