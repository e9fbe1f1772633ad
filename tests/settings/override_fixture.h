#pragma once
// A private, not yet created state folder for the tests of the override files, and a lookup in a view list.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "base/json.h"
#include "testing/testing.h"

namespace kv::testing {

inline const std::string kBom = "\xEF\xBB\xBF";

class OverrideState : public ::testing::Test {
protected:
    explicit OverrideState(std::string file_name) : file(dir.path() / "state" / file_name) {}

    TempDir dir;
    EnvGuard env{"KORVANE_STATE_DIR", (dir.path() / "state").string()};
    std::filesystem::path file;

    // The entry of a view list whose "key" is `key`.
    static json::Json view_of(const json::Json& views, std::string_view key) {
        for (const json::Json& v : views)
            if (v["key"] == key) return v;
        ADD_FAILURE() << "no view for " << key;
        return {};
    }
};

}  // namespace kv::testing
