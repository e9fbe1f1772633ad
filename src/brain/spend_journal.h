#pragma once
// The spend journal: one line per paid cloud call, appended to расходы.jsonl in the state folder by every thread
// and every process that shares the folder, and read back whole by the spend report. Nothing is kept in memory.
//
// Direct calls, paid as they answer, are written with `record`. A queued generation goes:
//   auto r = SpendJournal::reserve(price);          // refused: do not submit, report r.error()
//   submit; store what the caller keeps; SpendJournal::charge(…, price, request_id, note);
//   release r (on every path, failures included);
//   … later, when the request ends: SpendJournal::settle(…, request_id, how it ended).
// The reservation lock (расходы.замок) serialises that sequence across threads and processes; appends take none.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"

namespace kv {

// The kind of work the money went to; stored by these names ("chat", "jobs", …), in this order. A portrait of a
// world's hero and a meeting heard by the cloud are kinds of their own, never booked as clips or summaries.
enum class SpendSource { chat, jobs, meetings, video, images, footage, text, panels, portraits, transcription };
// How certain a line's charge is. "refused" is read, never written.
enum class SpendState { unknown, confirmed, refused };

std::string_view spend_source_name(SpendSource s);
std::optional<SpendSource> spend_source_from_name(std::string_view name);

// One journal line.
struct Entry {
    std::uint64_t at = 0;  // Unix seconds when written
    SpendSource source = SpendSource::chat;
    std::string provider;  // who is paid
    std::string model;
    double usd = 0;
    std::string note;
    SpendState state = SpendState::confirmed;
    std::optional<std::string> request;  // the provider's id of a queued generation

    bool operator==(const Entry&) const = default;
};

// A held reservation: the lock file, open and exclusively locked. Releasing (destroying) it releases the lock.
class SpendReservation {
public:
    void release() { lock_.release(); }

private:
    friend struct SpendJournal;
    explicit SpendReservation(files::LockFile lock) : lock_(std::move(lock)) {}
    files::LockFile lock_;
};

// Blocking; callable from any thread. The writers never fail towards their caller: a line that cannot be written
// is lost, with one line on standard error.
struct SpendJournal {
    // A direct call: state "confirmed", no request id.
    static void record(SpendSource source, std::string_view provider, std::string_view model, double usd,
                       std::string_view note);
    // The charge of a submitted request: books usd and one call into this thread's task budget, then writes a line
    // with state "unknown" and the request id.
    static void charge(SpendSource source, std::string_view provider, std::string_view model, double usd,
                       std::string_view request, std::string_view note);
    // The charge of a request that may have reached the provider although no answer named it (its submit failed
    // after it may have been sent): as `charge`, but with no request id, so the report still shows the money.
    static void charge_unnamed(SpendSource source, std::string_view provider, std::string_view model, double usd,
                               std::string_view note);
    // The end of a submitted request: state "confirmed", usd 0, the request id; touches no budget.
    static void settle(SpendSource source, std::string_view provider, std::string_view model,
                       std::string_view request, std::string_view note);
    // Takes the reservation lock (waiting as long as another holder keeps it), then tests this thread's task
    // budget with the price. A refusal or a lock failure gives its text and holds no lock.
    static std::expected<SpendReservation, std::string> reserve(double price);
};

// <state folder>/расходы.jsonl
std::filesystem::path spend_journal_path();

// Every readable line whose "at" is at least `since`, in file order. A missing or unreadable journal is empty;
// a line that is not valid UTF-8 or not a well-formed entry is skipped alone.
std::vector<Entry> read_spend_journal(std::uint64_t since);

}  // namespace kv
