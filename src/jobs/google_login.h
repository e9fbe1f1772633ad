#pragma once
// Signing the user in to Google: the consent address opened in the browser, a loopback listener that waits for
// the browser's redirect, the code exchange and the three stored secrets. The sign-in is tied to its own request
// by a random state and a PKCE verifier, so no other local process or page can hand in a code or end the wait.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/async.h"
#include "base/error.h"
#include "jobs/gcal.h"
#include "jobs/host.h"

namespace kv::jobs {

inline constexpr std::uint16_t kLoginPort = 19180;
inline constexpr std::string_view kCalendarScope = "https://www.googleapis.com/auth/calendar.events";
inline constexpr std::string_view kLoginDone = "Google подключён: календарь можно менять";

// The percent-encoding of the consent address: letters, digits and "-._~" stay, every other byte is %XX.
std::string oauth_url_encode(std::string_view text);
// "http://127.0.0.1:<port>", no path.
std::string google_redirect_uri(std::uint16_t port = kLoginPort);

// What ties one sign-in together: the random state the redirect must carry back and the PKCE verifier whose
// S256 challenge goes into the address.
struct LoginProof {
    std::string state;      // 16 random bytes, base64url
    std::string verifier;   // 32 random bytes, base64url
    std::string challenge;  // base64url of SHA-256 of the verifier
    static LoginProof fresh();
};
// base64url without padding of SHA-256 of the text.
std::string pkce_challenge(std::string_view verifier);

// The consent address: client id unencoded, then the redirect, scope, offline access, the state and the challenge.
std::string google_consent_url(std::string_view client_id, const LoginProof& proof, std::uint16_t port = kLoginPort);

// The decoded value of the first query parameter of that name ("+" a space, a "%" without two hex digits kept,
// invalid UTF-8 replaced), or none.
std::optional<std::string> parse_redirect_query(std::string_view target, std::string_view name);
// The whole page answer: status line, one header, the message in a small document; no length, the close ends it.
std::string redirect_page(std::string_view message);

// The loopback listener of one sign-in, closed when destroyed.
class RedirectListener {
public:
    // "локальный адрес занят: …" when the port cannot be bound; port 0 takes a free one.
    static GcalResult<RedirectListener> bind(std::uint16_t port);
    RedirectListener(RedirectListener&&) noexcept;
    RedirectListener& operator=(RedirectListener&&) noexcept;
    ~RedirectListener();

    std::uint16_t port() const;
    // Serves connections one after another until a request carries this state: its code, or "Google вернул
    // отказ" when it carries none. Favicon requests get the empty page, every other request the refusal page, and
    // the wait goes on. No time limit of its own.
    // A stop (see Stopper) ends the wait with "заменён новым входом" and closes the listener.
    Task<GcalResult<std::string>> wait_for_code(std::string state);
    void close();

    struct Impl;

    // Ends this listener's wait from any thread, for a newer sign-in that needs the port.
    class Stopper {
    public:
        explicit Stopper(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
        void stop() const;
        // True once a stop ended a wait (not when the wait had ended by itself before).
        bool ended_a_wait() const;
        // Completes once the listener is closed and its port free.
        Task<void> closed() const;

    private:
        std::shared_ptr<Impl> impl_;
    };
    Stopper stopper() const;

private:
    explicit RedirectListener(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

using SecretSetter = std::function<IoResult<void>(const std::string& name, const std::string& value)>;

struct LoginOptions {
    std::uint16_t port = kLoginPort;
    std::chrono::milliseconds wait{std::chrono::seconds(300)};
    GoogleOptions google;
    SecretSetter store;  // secret_set when empty
    // Told the port once a sign-in started by google_login has bound its listener and is the waiting one.
    std::function<void(std::uint16_t)> bound;
};

// One sign-in: the trimmed client, the proof and the redirect its address carries.
struct LoginRequest {
    std::string client_id;
    std::string client_secret;
    LoginProof proof;
    std::string redirect_uri;
};

// The notice of a failed sign-in, in Russian: "вход в Google не завершён: " and what failed, Google's refusal of
// the code exchange named by what it means rather than by its JSON.
std::string login_failure_text(const GcalError& error);
// Whether another sign-in can mend the failure: a refused consent, a refused or failed code exchange, no long
// token. A wait that ran out, a busy port or a locked keyring are not tried again by themselves.
bool fresh_sign_in_helps(const GcalError& error);

// Starts a fresh sign-in in place of one that failed; its consent address, or none when it did not start.
using FreshSignIn = std::function<std::optional<std::string>()>;

// The wait on a bound listener (closed as soon as the wait ends), the exchange and the stored secrets; answers the
// notice text and hands it to the host (sign_in_ended). Never fails. A wait ended by a newer sign-in tells the host
// nothing: the newer one tells the outcome. After a failure that another try can mend, `fresh` starts the next
// sign-in, whose consent address goes to the host with the notice (the old address's port is closed by then).
Task<std::string> google_login_flow(GcalResult<RedirectListener> listener, LoginRequest request,
                                    std::shared_ptr<JobHost> host, LoginOptions options = {}, FreshSignIn fresh = {});

inline constexpr std::string_view kLoginNeedsClient =
    "вход в Google не начат: впишите client id и client secret вашего клиента OAuth";

// Trims both and refuses a blank one (kLoginNeedsClient); answers the consent address at once and leaves the
// sign-in running as a detached task that stops the sign-in still waiting (one at a time: the newest is the one
// the user answers in the browser), binds the port, waits, exchanges and tells the host.
std::expected<std::string, std::string> google_login(std::string_view client_id, std::string_view client_secret,
                                                     std::shared_ptr<JobHost> host, LoginOptions options = {});

}  // namespace kv::jobs
