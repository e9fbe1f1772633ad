#pragma once
// The application entry: start-up, then the desktop frame (or headless serving) until exit.
#include <memory>

#include "shell/startup.h"

namespace kv {

struct RunOptions {
    bool headless = false;  // no window; the page address is printed instead
};

// Runs the application; returns the process exit code.
int run(const RunOptions& options);

// Hands the started state to the frame and runs it until the application exits; returns the exit code.
int build_app(const RunOptions& options, Started started);

}  // namespace kv
