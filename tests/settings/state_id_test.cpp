// The state folder's id stays with the folder: moved (with or without a link left at its old place) it keeps it; a
// copy beside the original draws one of its own and leaves the original's alone; an id file emptied or removed
// draws a new id and notes the lost one, once.
#include "settings/state_id.h"

#include <gtest/gtest.h>

#include <future>
#include <vector>

#include "settings/state.h"
#include "testing/testing.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using testing::EnvGuard;

std::string id_in(const fs::path& state) {
    EnvGuard s("KORVANE_STATE_DIR", state.string());
    auto id = state_folder_id();
    EXPECT_TRUE(id) << (id ? "" : id.error().message());
    return id.value_or("");
}

TEST(StateFolderId, AMoveKeepsTheIdAndACopyDrawsItsOwn) {
    struct Row {
        const char* name;
        bool copy;       // else moved
        bool link_left;  // a link to the new place left at the old one
    } rows[] = {
        {"moved", false, false},
        {"moved with a link left", false, true},
        {"copied beside the original", true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        testing::TempDir dir;
        const fs::path original = dir.path() / ".korvane";
        const fs::path other = dir.path() / "диск" / ".korvane-test";
        fs::create_directories(original);
        const std::string id = id_in(original);
        ASSERT_EQ(id.size(), 32u);
        EXPECT_EQ(id_in(original), id);  // read again, the same

        fs::create_directories(other.parent_path());
        if (row.copy) {
            fs::copy(original, other, fs::copy_options::recursive);
        } else {
            fs::rename(original, other);
            if (row.link_left) fs::create_directory_symlink(other, original);
        }
        const std::string there = id_in(other);
        if (row.copy) {
            EXPECT_NE(there, id);
            EXPECT_EQ(id_in(original), id);  // the original's is left to it
        } else {
            EXPECT_EQ(there, id);
            // Reached through the link left behind, it is the same folder.
            if (row.link_left) {
                EXPECT_EQ(id_in(original), id);
            }
        }
        EXPECT_EQ(id_in(other), there);  // and stays so
        EnvGuard s("KORVANE_STATE_DIR", other.string());
        EXPECT_TRUE(state_folder_lost_ids().empty());
    }
}

TEST(StateFolderId, ACopyDrawsOneIdWhoeverAsksFirst) {
    testing::TempDir dir;
    const fs::path original = dir.path() / "a";
    const fs::path copy = dir.path() / "b";
    fs::create_directories(original);
    const std::string id = id_in(original);
    fs::copy(original, copy, fs::copy_options::recursive);
    EnvGuard s("KORVANE_STATE_DIR", copy.string());
    std::vector<std::future<std::string>> asked;
    for (int i = 0; i < 4; ++i)
        asked.push_back(std::async(std::launch::async, [] { return state_folder_id().value_or(""); }));
    std::vector<std::string> ids;
    for (auto& a : asked) ids.push_back(a.get());
    for (const std::string& got : ids) {
        EXPECT_EQ(got, ids[0]);
        EXPECT_NE(got, id);
    }
}

TEST(StateFolderId, AnIdFileEmptiedOrRemovedDrawsANewIdAndNotesTheLostOne) {
    for (bool removed : {false, true}) {
        SCOPED_TRACE(removed ? "removed" : "emptied");
        testing::TempDir dir;
        EnvGuard s("KORVANE_STATE_DIR", (dir.path() / "state").string());
        const std::string id = state_folder_id().value_or("");
        ASSERT_EQ(id.size(), 32u);
        if (removed) fs::remove(state_folder_id_path());
        else testing::spit(state_folder_id_path(), "");
        const std::string fresh = state_folder_id().value_or("");
        EXPECT_EQ(fresh.size(), 32u);
        EXPECT_NE(fresh, id);
        EXPECT_EQ(state_folder_id().value_or(""), fresh);
        EXPECT_EQ(state_folder_lost_ids(), std::vector<std::string>{id});
        forget_state_folder_lost_ids();
        EXPECT_TRUE(state_folder_lost_ids().empty());
        EXPECT_EQ(state_folder_id().value_or(""), fresh);
        EXPECT_TRUE(state_folder_lost_ids().empty());  // noted once, not again at every read
    }
}

}  // namespace
}  // namespace kv
