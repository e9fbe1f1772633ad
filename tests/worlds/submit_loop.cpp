// Submits one request after another to the fal queue named by KORVANE_FAL_QUEUE, under the state folder of
// KORVANE_STATE_DIR, until it is killed. Arguments: the key, the model.
#include <cstdio>

#include "fal/fal.h"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    for (int i = 0;; ++i) {
        auto t = kv::fal_submit(argv[1], argv[2], kv::json::Json{{"prompt", std::string(4096, 'x')}, {"i", i}},
                                kv::SpendSource::images, "снова", 0.0);
        if (!t) {
            std::fprintf(stderr, "%s\n", t.error().message().c_str());
            return 1;
        }
    }
}
