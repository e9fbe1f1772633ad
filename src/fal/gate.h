#pragma once
// The one gate of paid work. Every paid request (a fal submit, and the take-up of a request kept from an earlier
// run) passes paid_gate for the work it serves, and so does every road that takes a paid work up after a start
// (guest works, castings, job shoots) before it touches it: the gate asks whether this state folder owns the work
// (the id it was begun under against the folder's identity, a copy told from its original) and whether the person
// it is for still holds the right it needs. Where the folder cannot tell original from copy it answers `unsure`:
// nothing is paid or taken up, and the owner is asked on the access screen (paid_gate_notices, settle_paid_owner).
//
//   PaidWorkScope scope({"работа 17-001 гостя 10", record_owner, "10", Skill::images});
//   if (auto v = paid_gate(scope.work()); !v) return v.text;    // what resume_request asks at every submit too
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/people.h"
#include "settings/state_id.h"

namespace kv {

// A paid work as the gate sees it.
struct PaidWork {
    std::string label;  // how the owner knows it: "работа 1700000000-001 гостя 10", "съёмка задачи night-video"
    // The state folder id it was begun under. None: begun now, in this run, by this folder. Empty: written before
    // works named their folder (taken as this folder's only while it never was found a copy and has no doubt).
    std::optional<std::string> begun_under;
    std::optional<std::string> person;  // the guest it is for; none: the owner's own work
    std::optional<Skill> right;         // what that person must hold
    // Kept in a folder every state folder of the user shares (a videos folder): an id this folder never knew is
    // another state folder's, not a doubt of its own.
    bool shared = false;
};

struct PaidVerdict {
    enum class Kind { go, no_right, foreign, unsure };
    Kind kind = Kind::go;
    std::string text;  // otherwise: what stops it, for the owner (a guest hears his own words, paid_refusal_text)
    std::string id;    // foreign, unsure: the id the work was begun under
    explicit operator bool() const { return kind == Kind::go; }
};

// Asks for the work: go, no_right (the person is not on the list or lacks the right), foreign (begun in the
// folder this one is a copy of: left to it, nothing said) or unsure (noted for the owner, paid_gate_notices).
PaidVerdict paid_gate(const PaidWork& work);

// The id new works are begun under (the folder's id; empty when it cannot keep one).
std::string paid_work_owner();

// This thread's work for the length of a scope: paid::resume_request asks the gate for it before every submit and
// every take-up of a kept request. A thread that names none is refused: nothing is paid for a work nobody named.
class PaidWorkScope {
public:
    explicit PaidWorkScope(PaidWork work);
    ~PaidWorkScope();
    PaidWorkScope(const PaidWorkScope&) = delete;
    PaidWorkScope& operator=(const PaidWorkScope&) = delete;
    const PaidWork& work() const { return work_; }

private:
    PaidWork work_;
    const PaidWork* previous_;
};
// The thread's work; none when no scope names one.
std::optional<PaidWork> current_paid_work();
// What a paid step hears on a thread that names no work.
std::string unnamed_paid_work_text(std::string_view label);

// Who holds which right: the settings record every road reads (config_store). While the file does not read, that
// is no revocation: the record last read holds, the program's own changes included (and with none read yet the
// work waits, unsure), and the owner is told (paid_settings_unreadable).
std::vector<Person> paid_people();
// Why the settings file did not read at the gate's last look; none once it reads again.
std::optional<std::string> paid_settings_unreadable();
// The first person of the list holding the right: whom the owner's paid work (a portrait) may be sent to.
std::optional<Person> paid_addressee(Skill right);

// A work the gate held back because this folder cannot tell whether it is the original or a copy.
struct PaidHoldNotice {
    std::string work;  // its label
    std::string id;    // the id it was begun under
    std::string why;   // why the folder cannot tell
    bool operator==(const PaidHoldNotice&) const = default;
};
inline constexpr std::size_t kPaidHoldNotices = 32;  // the latest ones, one per work
// Kept in the state folder, so they are listed after a restart before any road asks again.
std::vector<PaidHoldNotice> paid_gate_notices();

// The works the owner left to the original («это копия»), while that word stands and can be taken back.
std::vector<PaidHoldNotice> paid_left_notices();

// The owner's choice for an id: «это основная папка» (original) or «это копия». Only the notices of that id are
// settled: given back they go, and the roads take them up at their next start; left, they move to
// paid_left_notices.
std::expected<void, std::string> settle_paid_owner(std::string_view id, bool original);
// Takes «это копия» back for the id: its works are held back again and the owner asked anew.
std::expected<void, std::string> reopen_paid_owner(std::string_view id);

// The text a road gives where the gate stopped a work for the folder's doubt.
std::string paid_unsure_text(const PaidVerdict& v);

}  // namespace kv
