// korvane-dying-parent: starts the program of its arguments through the process layer, from a thread that ends
// at once, prints "child <pid>\n" and waits to be killed; what becomes of the child when it is shows whether
// children die with the process that started them.
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <thread>

#include "base/process.h"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    std::optional<kv::process::Child> child;
    std::thread([&] {
        kv::process::Command c(argv[1]);
        for (int i = 2; i < argc; ++i) c.arg(argv[i]);
        c.inherit_output = true;
        if (auto spawned = kv::process::Child::spawn(std::move(c))) child.emplace(std::move(*spawned));
    }).join();
    if (!child) return 3;
    std::printf("child %d\n", static_cast<int>(child->pid()));
    std::fflush(stdout);
    for (;;) ::pause();
}
