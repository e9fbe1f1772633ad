#pragma once
// A private state folder with a FAL_KEY in its secrets.env and the fake fal queue as the service.
#include <filesystem>
#include <string>

#include "fal/fake_fal.h"
#include "platform/fake/credentials_fake.h"
#include "settings/config.h"
#include "settings/people.h"
#include "settings/secrets.h"
#include "settings/state.h"
#include "testing/testing.h"

namespace kv::testing {

// The guest list of the settings file in the state folder, as the owner's access screen saves it: what the paid-work
// gate asks for rights.
inline void write_people(const std::vector<Person>& people) {
    Config c = Config::defaults();
    c.people = people;
    (void)save_config(c, config_path());
}

struct FalWorld {
    TempDir dir;
    std::filesystem::path state = dir / "state";
    EnvGuard state_env{"KORVANE_STATE_DIR", state.string()};
    FakeFalQueue fal;
    EnvGuard queue_env{"KORVANE_FAL_QUEUE", fal.base()};
    platform::fake::ScopedFakeCredentials credentials;
    std::string key = "fal-key-1";

    FalWorld() {
        reset_secret_store_file_only();
        spit(state / "secrets.env", "FAL_KEY=" + key + "\n");
    }
    std::filesystem::path queue() const { return state / "очередь"; }
};

}  // namespace kv::testing
