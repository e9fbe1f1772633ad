#pragma once
// What the calling thread asks of the kernel, in order, recorded by strace attached to this process: for tests of
// what must be on disk before what (flushes, renames, deletions).
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/process.h"

namespace kv::testing {

class SyscallTrace {
public:
    // Starts strace on this process for the given calls ("fsync,rename,unlink"), descriptors shown with their
    // paths, and waits until the calling thread is traced. None when strace is missing or cannot attach.
    static std::optional<SyscallTrace> start(const std::string& calls);
    // Detaches and gives the calls of the thread that started the trace, one line each ("fsync(5</a/b>) = 0").
    std::vector<std::string> stop();

private:
    SyscallTrace() = default;
    std::shared_ptr<process::Child> tracer_;
    std::string log_;
    int tid_ = 0;
};

}  // namespace kv::testing
