// The state folder's id stays with the folder: moved (with or without a link left at its old place) it keeps it; a
// copy beside the original draws one of its own and leaves the original's alone; where it cannot tell, the old id
// waits for the owner's word; an id file emptied or removed gets back the id its place proves.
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
        EXPECT_TRUE(state_folder_identity().value().doubtful.empty());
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

TEST(StateFolderId, AnIdFileEmptiedOrRemovedGetsTheIdItsPlaceProves) {
    for (bool removed : {false, true}) {
        SCOPED_TRACE(removed ? "removed" : "emptied");
        testing::TempDir dir;
        EnvGuard s("KORVANE_STATE_DIR", (dir.path() / "state").string());
        const std::string id = state_folder_id().value_or("");
        ASSERT_EQ(id.size(), 32u);
        if (removed) fs::remove(state_folder_id_path());
        else testing::spit(state_folder_id_path(), "");
        auto back = state_folder_identity();
        ASSERT_TRUE(back);
        EXPECT_EQ(back->id, id);
        EXPECT_TRUE(back->doubtful.empty());
        EXPECT_EQ(testing::slurp(state_folder_id_path()), id + "\n");
    }
}

// Where the folder cannot tell original from copy, the id it had is kept as doubtful and one of its own drawn; the
// owner's word settles it: «это основная папка» makes it the folder's id again (the one drawn meanwhile kept as its
// own), «это копия» leaves it to the original.
TEST(StateFolderId, CopiesOfEveryAge) {
    enum class Age { this_version, before_it, renamed_original, emptied_elsewhere };
    struct Row {
        const char* name;
        Age age;
        bool copy_doubts;      // the copy cannot tell
        bool original_doubts;  // nor can the original, started after it
        IdDoubt why;
    } rows[] = {
        {"a copy made by this version", Age::this_version, false, false, IdDoubt::no_place},
        {"a copy made before it (an id, no place)", Age::before_it, true, true, IdDoubt::no_place},
        {"a copy whose original was renamed before it started", Age::renamed_original, true, false, IdDoubt::origin_gone},
        {"a copy whose id file was emptied", Age::emptied_elsewhere, true, false, IdDoubt::id_lost},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        testing::TempDir dir;
        fs::path original = dir.path() / "a";
        const fs::path copy = dir.path() / "b";
        fs::create_directories(original);
        const std::string id = id_in(original);
        if (row.age == Age::before_it) fs::remove(original / "идентификатор.место");
        fs::copy(original, copy, fs::copy_options::recursive);
        if (row.age == Age::renamed_original) {
            fs::rename(original, dir.path() / "a-прежняя");
            original = dir.path() / "a-прежняя";
        }
        if (row.age == Age::emptied_elsewhere) testing::spit(copy / "идентификатор", "");

        EnvGuard in_copy("KORVANE_STATE_DIR", copy.string());
        auto there = state_folder_identity();
        ASSERT_TRUE(there);
        EXPECT_NE(there->id, id);  // never the original's id as its own
        if (row.copy_doubts) {
            EXPECT_EQ(there->doubtful, (std::vector<DoubtfulId>{{id, row.why}}));
            EXPECT_TRUE(there->foreign.empty());
        } else {
            EXPECT_TRUE(there->doubtful.empty());
            EXPECT_EQ(there->foreign, std::vector<std::string>{id});
        }
        EXPECT_EQ(state_folder_identity().value(), *there);  // and stays so

        {
            EnvGuard in_original("KORVANE_STATE_DIR", original.string());
            auto own = state_folder_identity();
            ASSERT_TRUE(own);
            if (row.original_doubts) {
                EXPECT_NE(own->id, id);
                ASSERT_EQ(own->doubtful.size(), 1u);
                ASSERT_TRUE(settle_state_folder_id(id, true));
                own = state_folder_identity();
                ASSERT_TRUE(own);
                EXPECT_TRUE(own->doubtful.empty());
                EXPECT_EQ(own->own.size(), 1u);  // the id drawn meanwhile is the folder's too
            }
            EXPECT_EQ(own->id, id);
        }
        if (row.copy_doubts) {
            ASSERT_TRUE(settle_state_folder_id(id, false));
            auto settled = state_folder_identity();
            ASSERT_TRUE(settled);
            EXPECT_EQ(settled->id, there->id);
            EXPECT_TRUE(settled->doubtful.empty());
            EXPECT_EQ(settled->foreign, std::vector<std::string>{id});
        }
    }
}

}  // namespace
}  // namespace kv
