#pragma once
// The meeting commands' view over the meetings database.
#include <memory>

#include "shell/services.h"
#include "store/meetings.h"

namespace kv {

std::shared_ptr<MeetingStore> make_meeting_store_view(std::shared_ptr<store::MeetingStore> db);

}  // namespace kv
