#pragma once
// The commands' view of the meeting recorder.
#include <memory>

#include "recorder/service.h"
#include "shell/services.h"

namespace kv {

// The recorder over the inbox folder; `env` gives tests shorter times and stand-in captures.
std::shared_ptr<RecorderService> make_recorder_service(fs::path inbox, CaptureConfig capture,
                                                       recorder::RecorderEnv env = {});

}  // namespace kv
