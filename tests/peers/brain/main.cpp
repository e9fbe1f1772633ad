// korvane-test-brain: the test brain as a program, for tests that kill and restart it.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include <unistd.h>

#include "brain/test_brain.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    auto options = kv::testing::parse_brain_args(args);
    if (!options) {
        std::fprintf(stderr, "%s\n", options.error().c_str());
        return 2;
    }
    auto brain = kv::testing::TestBrain::start(std::move(*options));
    if (!brain) {
        std::fprintf(stderr, "%s\n", brain.error().c_str());
        return 1;
    }
    std::fprintf(stderr, "brain key %s, ports %u and %u\n", kv::link::encode_hex((*brain)->public_key()).c_str(),
                 (*brain)->link_port(), (*brain)->pair_port());
    std::printf("ready\n");
    std::fflush(stdout);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    int sig = 0;
    sigwait(&set, &sig);
    return 0;
}
