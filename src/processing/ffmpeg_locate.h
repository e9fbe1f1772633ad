#pragma once
// Which ffmpeg (and the ffprobe beside it) meeting processing, worlds and video production start.
// Evaluated afresh on every call; nothing is cached and nothing is started.
#include <filesystem>

namespace kv::processing {

// The first known place that holds ffmpeg (the runtime's ffmpeg-static package, then WinGet's links and
// packages when LOCALAPPDATA is set), else the bare "ffmpeg", left to the PATH search of the start.
std::filesystem::path find_ffmpeg();
// "ffprobe" (or "ffprobe.exe" beside an "ffmpeg.exe") in the folder of find_ffmpeg(); bare without a folder.
std::filesystem::path find_ffprobe();

}  // namespace kv::processing
