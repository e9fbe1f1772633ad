// Built the way a compiler builds a program by default (position-independent for an executable only): its direct
// use of stderr and std::cout makes the linker copy both into it. Prints how many such copies the program holds.
#include <cstdio>
#include <iostream>

#include "platform/linux/program_image.h"

int main() {
    auto copies = kv::linux_desktop::program_copy_relocations();
    std::fflush(stderr);
    std::cout << (copies ? std::to_string(*copies) : "?") << std::endl;
    return 0;
}
