#include "guestbot/guest_job_run.h"

namespace kv {

// Until the guest works are computed, every work fails with the shell's text for a part not yet built.
GuestResult run_guest_job(GuestKind, const std::optional<std::string>&, const std::string&) {
    return GuestResult::error("эта часть Korvane ещё не собрана");
}

}  // namespace kv
