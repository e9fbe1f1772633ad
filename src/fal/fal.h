#pragma once
// The one client of the fal queue service: paid image and video generations submitted as queued requests, each
// kept as a ticket file in <state>/очередь from the moment the service accepts it until it ends, so that a request
// paid for before a restart can be awaited again instead of paid twice.
//
// Everything blocks on the caller's thread. A paid sequence (budget, collector, submits) must run on one thread
// from start to end: the task budget and the output collector live in that thread's slots.
//
//   auto key = fal_key();                                      // NoKey when FAL_KEY is blank
//   auto url = fal_run(*key, model, params, source, note, {}); // or fal_submit now, fal_wait later
//   auto bytes = fal_download(*url);
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "brain/spend_journal.h"

namespace kv {

class HttpClient;

struct FalError {
    enum class Kind { NoKey, Status, Timeout, Network, Spend, Stopped };
    Kind kind = Kind::Network;
    std::string text;          // Status: the answer's text; Network: the transport error; Spend: the journal's text
    std::uint16_t status = 0;  // Status only

    static FalError no_key() { return {Kind::NoKey, {}, 0}; }
    static FalError answer(std::string body, std::uint16_t status) { return {Kind::Status, std::move(body), status}; }
    static FalError timeout() { return {Kind::Timeout, {}, 0}; }
    static FalError network(std::string why) { return {Kind::Network, std::move(why), 0}; }
    static FalError spend(std::string why) { return {Kind::Spend, std::move(why), 0}; }
    // The wait was ended by the stop of the work it serves (a quit); the ticket stays for the next start.
    static FalError stopped() { return {Kind::Stopped, {}, 0}; }

    std::string message() const;
    bool operator==(const FalError&) const = default;
};

std::string fal_error_text(const FalError& e);

// One submitted request, as stored in its ticket file (keys in this order).
struct Ticket {
    std::string request_id;
    std::string model;
    std::string status_url;
    std::optional<std::string> result_url;
    SpendSource source = SpendSource::images;
    std::string note;
    double usd = 0;
    std::uint64_t at = 0;

    bool operator==(const Ticket&) const = default;
};

// The ticket file's text: pretty, two-space indent, no line break at the end.
std::string ticket_text(const Ticket& t);
// A ticket file's text read strictly: a byte-order mark, a repeated key, a missing key (only result_url may be
// absent) or a wrong type make it no ticket. The array of the eight values in key order is read too.
std::optional<Ticket> parse_ticket(std::string_view text);

// One generation submitted while this thread's collector is on.
struct FalOutput {
    std::string model;
    std::string request_id;
    std::string prompt;                // the parameters' "prompt" when it is text
    std::optional<std::uint64_t> seed; // the parameters' "seed" when it is a non-negative integer
    double usd = 0;

    bool operator==(const FalOutput&) const = default;
};
// A thread's collector: none while collection is off.
using FalCollector = std::optional<std::vector<FalOutput>>;

// Switches collection on with an empty list and hands back what the slot held.
FalCollector fal_outputs_begin();
// What was collected on this thread so far; empty while collection is off.
std::vector<FalOutput> fal_outputs();
// Puts the given state back (normally what fal_outputs_begin gave) and drops the list collected until now.
void fal_outputs_take(FalCollector previous);

// This thread's collector for the length of a scope, holding `outputs` to begin with (a work's calls made before
// it was taken up) or nothing; the state it replaced is put back at the end.
class FalOutputsScope {
public:
    explicit FalOutputsScope(std::vector<FalOutput> outputs = {}) : previous_(fal_outputs_begin()) {
        fal_outputs_take(std::move(outputs));
    }
    ~FalOutputsScope() { fal_outputs_take(std::move(previous_)); }
    FalOutputsScope(const FalOutputsScope&) = delete;
    FalOutputsScope& operator=(const FalOutputsScope&) = delete;

private:
    FalCollector previous_;
};

// Told of every request this thread submits, the moment the service has accepted it and its ticket is written, so
// that a record of the work can name what was paid before the work ends.
using FalSubmitObserver = std::function<void(const FalOutput&)>;
// Sets this thread's observer (an empty one: none) and hands back the one it replaces.
FalSubmitObserver fal_observe_submits(FalSubmitObserver observer);

// The stored FAL_KEY unless it is missing, unreadable or blank.
std::expected<std::string, FalError> fal_key();

// The price of one request of this model in dollars when the caller gives none: the role catalogue (per-call
// and per-clip prices only), then a table of model families, else 0.05.
double fal_price_estimate(std::string_view model);

// KORVANE_FAL_QUEUE when set and not empty (trailing slashes dropped), else the built-in address.
std::string fal_queue_base();

// Reserves the price in the spend journal (holding its lock until the return), posts the request, writes the
// ticket, charges the journal and hands back the ticket. A given price, 0 included, replaces the estimate. A post
// that fails after it may have been sent (a time-out, a dropped connection) books the price without a request id;
// one that never left (no connection, a stop asked before it) books nothing.
std::expected<Ticket, FalError> fal_submit(std::string_view key, std::string_view model, json::Json params,
                                           SpendSource source, std::string_view note, std::optional<double> price);

// How long a poll goes on and how it paces itself; the defaults are the service's.
struct FalPollTiming {
    std::chrono::milliseconds deadline = std::chrono::seconds(900);
    std::chrono::milliseconds pause = std::chrono::seconds(5);  // between polls while the request is pending
    // After a passing failure (no answer, an answer whose status is not 2xx, a text that is no status document) the
    // next poll waits backoff_first, doubled after each further failure in a row, never above backoff_cap.
    std::chrono::milliseconds backoff_first = std::chrono::seconds(10);
    std::chrono::milliseconds backoff_cap = std::chrono::seconds(60);
    // While KORVANE_FAL_QUEUE is set (a stand-in service): the pause and the backoff's first step, and its cap.
    std::chrono::milliseconds fake_pause = std::chrono::milliseconds(1);
    std::chrono::milliseconds fake_backoff_cap = std::chrono::milliseconds(20);
    // Of each status and result request of fal_wait's client.
    std::chrono::milliseconds request_timeout = std::chrono::seconds(120);
};

// The pause after `failures` (one or more) passing failures in a row: `first`, doubled for each further one,
// never above `cap`.
std::chrono::milliseconds fal_backoff(std::chrono::milliseconds first, std::chrono::milliseconds cap,
                                      unsigned failures);

// Polls the ticket's status until the service reports an ending, then fetches the result: the address of the
// produced file. Only a status document (a 2xx JSON answer) naming COMPLETED or a failure ends the request; then
// the ticket file goes and the journal entry is settled. Anything else (a transport failure, an error status, an
// unreadable answer, also of the result fetch) is passing: the poll backs off and goes on to the deadline, which
// ends as Timeout with the ticket kept. The stop of the work this thread serves ends it as Stopped, ticket kept.
// The key goes only to the origin of fal_queue_base(): a ticket naming another origin is refused, ticket kept.
std::expected<std::string, FalError> fal_poll(const HttpClient& client, std::string_view key, const Ticket& ticket,
                                              const FalPollTiming& timing = {});
// fal_submit, then fal_poll with a 120-second client.
std::expected<std::string, FalError> fal_run(std::string_view key, std::string_view model, json::Json params,
                                             SpendSource source, std::string_view note, std::optional<double> price,
                                             const FalPollTiming& timing = {});
// fal_poll of a ticket from fal_submit or queue_tickets, with a client of the timing's request time-out.
std::expected<std::string, FalError> fal_wait(std::string_view key, const Ticket& ticket,
                                              const FalPollTiming& timing = {});
// One GET of the address with a 300-second client; a status of 400 or more is an error.
std::expected<std::string, FalError> fal_download(const std::string& url);

// The produced file's address in a result answer: video.url, image.url, url, videos[0].url, images[0].url.
std::optional<std::string> fal_result_url(const json::Value& answer);

// Standard padded base64.
std::string base64_encode(std::string_view bytes);
// "data:<mime>;base64,<standard padded base64>".
std::string data_url(std::string_view bytes, std::string_view mime);
// Standard padded base64 after trimming white space at both ends.
std::expected<std::string, std::string> base64_decode(std::string_view text);

// A service answer fit for a message: data URLs cut down to "<картинка>", and more than 600 characters shortened
// to the first and last 300.
std::string fal_short_body(std::string_view body);

// <state>/очередь
std::filesystem::path queue_dir();
// <queue>/<request id with every character but ASCII letters, digits and "-" made "_">.json
std::filesystem::path queue_ticket_path(std::string_view request_id);
// Every readable ticket of the queue folder, in listing order.
std::vector<Ticket> queue_tickets();

}  // namespace kv
