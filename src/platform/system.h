#pragma once
// What the application asks of the operating system about processes and ports.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kv::platform {

// The socket inodes of the rows of a /proc/net/tcp or /proc/net/tcp6 table that listen on `port`
// (state 0A), in table order.
std::vector<std::uint64_t> listening_inodes(std::string_view table, std::uint16_t port);

// The pid of the first process found listening on the local TCP port (IPv4 or IPv6), or none.
std::optional<std::uint32_t> listening_pid(std::uint16_t port);

// The file names of the executables of the running processes, one entry per process: of its executable, else (a
// process of another user) of the first word of its command line.
std::vector<std::string> process_names();

// Ends a process that is not our child with its whole tree of descendants: it is stopped first so that it
// forks no more, its descendants are collected, then all get SIGKILL. A process already gone counts as ended;
// any other refusal (EPERM) is the error.
std::expected<void, IoError> kill_process_tree(std::uint32_t pid);

}  // namespace kv::platform
