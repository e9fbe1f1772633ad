#pragma once
// The one road of a paid generation from its request to its file, for every paid result of the program (video
// takes and frames, castings, guest works): nothing paid is paid twice and nothing paid is lost.
//
// The request's id goes into a ".запрос" file beside the result as soon as the service accepts it; once the
// request ends, the result's address is written to a ".ссылка" file before the ".запрос" file goes, and that link
// goes only once the result is durably on disk. A run that finds the link but not the file fetches it again
// without paying; a link the service answers 404 or 410 for is dropped, so the next run pays afresh instead of
// asking for it forever. A download's passing fault (no answer, a server error) is tried again a few times.
//
//   auto take = paid::start_result(key, model, input, source, label, price, dir / "03.mp4");  // 03.запрос
//   … start the others, then for each:
//   auto url = paid::finish_result(key, client, *take);      // 03.ссылка, then 03.mp4 in place
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json.h"
#include "brain/spend_journal.h"
#include "fal/fal.h"

namespace kv {

class HttpClient;

// How a paid step failed: the fal client's own error, a download's network fault, or the file system's.
struct PaidError {
    enum class Kind { Fal, Network, Fs, Other };
    Kind kind = Kind::Fal;
    std::string text;  // Network, Fs: the payload's text; Other: the whole text
    FalError fal;      // Fal only, carried unchanged
    // The result is paid for and still held: its link or its ticket stays, so a later try takes it up unpaid.
    bool held = false;

    static PaidError from(FalError e) { return {Kind::Fal, {}, std::move(e)}; }
    static PaidError network(std::string why) { return {Kind::Network, std::move(why), {}}; }
    static PaidError fs(std::string why) { return {Kind::Fs, std::move(why), {}}; }
    static PaidError other(std::string text) { return {Kind::Other, std::move(text), {}}; }

    // Fal: the fal error's text; Network: "сеть: {}"; Fs: "файловая система: {}"; Other: the text.
    std::string message() const;
    bool operator==(const PaidError&) const = default;
};

// What becomes of the link once its file is in place. `drop`: removed at once. `keep`: left as the file's address,
// for a caller that needs the address later or that records the result somewhere else first; a later start then
// takes the file and its link as the result, fetching and paying nothing, until the caller drops the link itself
// (drop_result_link).
enum class PaidLink { drop, keep };

// One paid result on its way to its file, with the marker and the link beside it (the file's name with the
// extensions ".запрос" and ".ссылка").
struct PaidResult {
    std::filesystem::path file, marker, link;
    std::variant<std::string, Ticket> source;  // the address kept by an earlier run, or the request to await
    PaidLink after = PaidLink::drop;
    bool in_place = false;  // kept: the file is already there, nothing is fetched
};

// How often a result's download is tried and how it paces itself (paid_timing when not given).
struct PaidFetchTiming {
    unsigned attempts = 3;
    std::chrono::milliseconds pause = std::chrono::seconds(3);  // before the second attempt, doubled after each
    std::chrono::milliseconds fake_pause = std::chrono::milliseconds(1);  // while KORVANE_FAL_QUEUE is set
};

// The pacing of every paid wait and fetch of this road: the service's, unless a test sets its own.
struct PaidTiming {
    FalPollTiming poll;
    PaidFetchTiming fetch;
    // Of each request of the clients that fetch the results: each road's own when none.
    std::optional<std::chrono::milliseconds> download_timeout;
};
PaidTiming paid_timing();
// Sets the pacing for the whole process, handing back the one it replaces.
PaidTiming set_paid_timing(PaidTiming timing);

// The link beside a result file: "портрет-1.jpg" → "портрет-1.ссылка".
std::filesystem::path result_link_path(const std::filesystem::path& file);
// Removes the kept link of the file (ignoring a failure to): for a caller whose own durable record now names the
// file and its address.
void drop_result_link(const std::filesystem::path& file);
// The address kept in the file, trimmed; none when the file is missing, unreadable or blank.
std::optional<std::string> read_result_link(const std::filesystem::path& link);

// The file the download goes to first: "01.mp4" → "01.mp4.часть", "кадр" → "кадр.tmp.часть".
std::filesystem::path download_part_path(const std::filesystem::path& dest);
// The service no longer serves that result: asking again cannot help.
bool result_gone(long status);
// Whether this state folder's spend journal names the request as one it paid for.
bool paid_here(std::string_view request_id);
// The same, or the request file naming it lies inside one of this state folder's own request folders (its guest
// works, its worlds' castings): only this state folder writes there, so the file is the proof even when the journal
// could not be written at the submit. Never a request file of a videos folder, which state folders share.
bool paid_here(std::string_view request_id, const std::filesystem::path& marker);

namespace paid {

// With the marker file naming a request of the same model that is still in the queue folder, that request (one
// line on standard output, nothing paid); with no marker (or a blank one), a new request whose id then becomes
// the marker's whole content. A marker naming a request this state folder never paid (another state folder's,
// in a folder both use) is refused with its own text rather than paid for again; one that this state folder paid
// and that ended without a result is submitted anew.
std::expected<Ticket, PaidError> resume_request(std::string_view key, std::string_view model, json::Json input,
                                                SpendSource source, std::string_view label,
                                                std::optional<double> price, const std::filesystem::path& marker);

// Fetches the address into the destination through its ".часть" sibling: never a half file under the final name,
// and once it returns the file is on disk for good (flushed, renamed, its folder flushed). `status`, when given,
// gets the answer's HTTP status (0 when none came).
std::expected<void, PaidError> download_file(const HttpClient& client, const std::string& url,
                                             const std::filesystem::path& dest, long* status = nullptr);

// Takes up the address an earlier run kept, else resumes or submits the request (resume_request).
std::expected<PaidResult, PaidError> start_result(std::string_view key, std::string_view model, json::Json input,
                                                  SpendSource source, std::string_view label,
                                                  std::optional<double> price, const std::filesystem::path& file,
                                                  PaidLink after = PaidLink::drop);
// Awaits the request when there is one (await_result), then fetches the file (fetch_result); the result's address.
std::expected<std::string, PaidError> finish_result(std::string_view key, const HttpClient& client,
                                                    const PaidResult& result,
                                                    const std::optional<PaidFetchTiming>& timing = std::nullopt);

// Waits for the ticket, writes its address to `link`, then removes `marker` (ignoring a failure to). A wait that
// ends with the ticket kept (a time-out, a quit, a refused address) is `held`.
std::expected<std::string, PaidError> await_result(std::string_view key, const Ticket& ticket,
                                                   const std::filesystem::path& marker,
                                                   const std::filesystem::path& link);

// Downloads the address into `dest`, trying again after a passing fault (no answer, a 5xx, 408 or 429) until the
// attempts are spent or the thread's work is stopped; `link` is removed once the file is durably in place (unless
// it is to be kept), and when the service no longer keeps the result. Every other failure keeps the link and is
// `held`: whoever asked for the result tries again later rather than ends what it paid for.
std::expected<void, PaidError> fetch_result(const HttpClient& client, const std::string& url,
                                            const std::filesystem::path& dest, const std::filesystem::path& link,
                                            PaidLink after = PaidLink::drop,
                                            const std::optional<PaidFetchTiming>& timing = std::nullopt);

}  // namespace paid

}  // namespace kv
