#pragma once
// Which ffmpeg (and the ffprobe beside it) the application starts: one lookup for meeting processing, the link
// runtime, the supervisor's manifests, worlds, video production and the guest bot. Evaluated afresh on every
// call; nothing is cached and nothing is started.
#include <filesystem>

namespace kv {

// The first known place that holds ffmpeg: the runtime folder's ffmpeg-static package
// (<runtime>/ffmpeg/node_modules/ffmpeg-static/ffmpeg, then ffmpeg.exe), then WinGet's links and packages when
// LOCALAPPDATA is set; else the bare "ffmpeg", left to the PATH search of the start. A file or a folder of the
// name counts: the start tells the rest.
std::filesystem::path find_ffmpeg(const std::filesystem::path& runtime);

// The same in the runtime folder of KORVANE_RUNTIME, else the home's ".korvane/runtime" (USERPROFILE, else HOME),
// for the callers that are handed no runtime folder.
std::filesystem::path find_ffmpeg();

// "ffprobe" (or "ffprobe.exe" beside an "ffmpeg.exe") in the folder of find_ffmpeg(); bare without a folder.
std::filesystem::path find_ffprobe();

}  // namespace kv
