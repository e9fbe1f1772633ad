// Runs the first run of one paid road in a process of its own, so that a test can kill it midway. Arguments: the
// road's number (paid_roads::Kind) and the root folder it is laid out under.
#include <cstdlib>
#include <string>

#include "roads.h"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const int kind = std::atoi(argv[1]);
    if (kind < 0 || kind > static_cast<int>(kv::paid_roads::Kind::Frame)) return 2;
    return kv::paid_roads::first_run(static_cast<kv::paid_roads::Kind>(kind), argv[2]) ? 0 : 1;
}
