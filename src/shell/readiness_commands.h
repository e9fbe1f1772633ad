#pragma once
// What the chosen mode needs beyond its components, for the screens that say what is missing before it is missed:
// which engine will transcribe the next recording, whether a Mac is paired and whether the agent runtime is there.
#include "shell/command.h"

namespace kv {

class LinkRuntime;

cmd::Table readiness_commands();

// The engine that will transcribe the next recording, in the order meeting processing takes them: "local" (whisper
// here), "mac" (the paired Mac), "cloud" (the OpenAI key) or "none". Blocking: the key is read from the store.
const char* transcription_engine(LinkRuntime& runtime);

}  // namespace kv
