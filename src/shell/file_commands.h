#pragma once
// The interface commands of the agent's file sandbox and of its rights level. Every call builds a fresh Sandbox
// from the settings of that moment, so a level saved by set_sandbox_level governs the next file command.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "settings/config.h"
#include "settings/sandbox.h"
#include "shell/command.h"

namespace kv {

// The Sandbox of one call: the workspace as stored, its folder "проект", the quota, 512 MiB per file, the level.
Sandbox project_root(const Config& c);

// The most of a file fs_read hands to a page: a whole file in one answer, which the bridge holds until the page
// takes it.
inline constexpr std::uint64_t kPageFileBytes = 8u << 20;

// The command bodies on a sandbox already built; the registered commands below wrap these.
namespace fs_cmd {

cmd::Result list(const Sandbox& sb, const std::string& path);
// The file's text as the answer's JSON string.
cmd::Text read(const Sandbox& sb, const std::string& path);
cmd::Result write(const Sandbox& sb, const std::string& path, const std::string& text);
cmd::Result remove(const Sandbox& sb, const std::string& path);
cmd::Result restore(const Sandbox& sb, const std::string& grave, const std::string& to);
cmd::Result feed(const Sandbox& sb);

}  // namespace fs_cmd

// fs_list, fs_read, fs_write, fs_delete, fs_restore, fs_feed and set_sandbox_level, each run as a task.
cmd::Table file_commands();

}  // namespace kv
