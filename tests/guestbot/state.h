#pragma once
// A private state folder for one test, with an empty credential store, so keys come from its secrets.env and
// rules from its промпты.json.
#include <map>
#include <string>

#include "base/json.h"
#include "brain/spend_journal.h"
#include "platform/fake/credentials_fake.h"
#include "testing/testing.h"

namespace kv::guestbot::test {

class GuestState {
public:
    GuestState() : state_env_("KORVANE_STATE_DIR", dir_.path().string()) {}

    void keys(const std::map<std::string, std::string>& entries) const {
        std::string text;
        for (const auto& [name, value] : entries) text += name + "=" + value + "\n";
        kv::testing::spit(dir_.path() / "secrets.env", text);
    }
    void rule(const std::string& key, const std::string& text) {
        rules_[key] = text;
        kv::testing::spit(dir_.path() / "промпты.json", json::Json({{"rules", rules_}}).dump());
    }
    void model(const std::string& role, const std::string& id) const {
        kv::testing::spit(dir_.path() / "модели.json", json::Json({{"models", {{role, id}}}}).dump());
    }
    std::vector<Entry> spend() const { return read_spend_journal(0); }

private:
    kv::testing::TempDir dir_;
    kv::testing::EnvGuard state_env_;
    platform::fake::ScopedFakeCredentials store_;
    json::Json rules_ = json::Json::object();
};

}  // namespace kv::guestbot::test
