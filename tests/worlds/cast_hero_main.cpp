// Runs one casting in a world of <KORVANE_STATE_DIR>/миры against the fal queue of KORVANE_FAL_QUEUE, so a test
// can kill it midway. Arguments: the world, the hero, the description, the key.
#include <cstdio>

#include "worlds/casting.h"
#include "worlds/commands.h"

int main(int argc, char** argv) {
    if (argc != 5) return 2;
    auto world = kv::open_world(kv::worlds_dir(), argv[1]);
    if (!world) return 3;
    auto r = kv::cast_hero(*world, argv[2], argv[3], argv[4]);
    if (!r) std::fprintf(stderr, "%s\n", r.error().message().c_str());
    return r ? 0 : 1;
}
