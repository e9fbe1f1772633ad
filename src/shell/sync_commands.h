#pragma once
// The nine commands that answer at once on the main thread (the recorder's state, the meeting lists and their
// retries, the recordings folder, manual recording), and the secret overview and import, which run as tasks
// since the keyring they ask may take seconds or never answer.
#include "shell/command.h"

namespace kv {

// How many meetings every meeting command answers, and how many the reprocess-all pass looks at.
inline constexpr std::size_t kMeetingListLimit = 50;
inline constexpr std::size_t kReprocessScanLimit = 200;

cmd::Table sync_commands();

}  // namespace kv
