// The state folder's id stays with the folder: moved (with or without a link left at its old place) it keeps it; a
// copy beside the original draws one of its own and leaves the original's alone; where it cannot tell, the old id
// waits for the owner's word; an id file emptied or removed gets back the id its place proves.
#include "settings/state_id.h"

#include <gtest/gtest.h>

#include <future>
#include <vector>

#include <fmt/format.h>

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

// The same folder at the same path with the same inode is itself when its device number changed (an overlay, a
// btrfs subvolume or a network mount is numbered when mounted): the place is written as another mount would leave it.
// Another inode at that path is still another folder.
TEST(StateFolderId, ARemountedFolderIsItself) {
    for (bool same_inode : {true, false}) {
        SCOPED_TRACE(same_inode ? "same inode, other device" : "other inode, other device");
        testing::TempDir dir;
        const fs::path state = dir.path() / "state";
        const std::string id = id_in(state);
        ASSERT_EQ(id_in(state), id);  // the folder made, its place names its device and inode
        const fs::path place = state / "идентификатор.место";
        // "<id>\n<folder>\n<device>:<inode>\n"
        const std::string text = testing::slurp(place);
        const auto colon = text.rfind(':');
        const auto node_at = text.rfind('\n', colon) + 1;
        ASSERT_NE(colon, std::string::npos) << text;
        const unsigned long long device = std::stoull(text.substr(node_at, colon - node_at));
        const unsigned long long inode = std::stoull(text.substr(colon + 1));
        testing::spit(place, fmt::format("{}{}:{}\n", text.substr(0, node_at), device + 7, same_inode ? inode : inode + 1));
        EnvGuard s("KORVANE_STATE_DIR", state.string());
        auto identity = state_folder_identity();
        ASSERT_TRUE(identity);
        if (same_inode) {
            EXPECT_EQ(identity->id, id);
            EXPECT_TRUE(identity->doubtful.empty());
        } else {
            EXPECT_NE(identity->id, id);
            EXPECT_EQ(identity->doubtful, (std::vector<DoubtfulId>{{id, IdDoubt::other_folder}}));
        }
    }
}

// The ordinary move to another disk: copied, the copy started (it tells itself a copy), the original deleted. The
// original's id is then no longer left to it for good: it is doubtful, for the owner to say, and «это основная папка»
// makes it the copy's id. So it is when the original's place holds another folder's id: a link left there to the
// copy, the copy moved into that place, a fresh folder made there. A copy the owner named (not one found beside its
// original) stays as he said.
TEST(StateFolderId, ACopyWhoseOriginalIsGoneAsksAboutItsId) {
    enum class Place { removed, link_to_the_copy, copy_moved_there, fresh_folder };
    struct Row {
        const char* name;
        Place place;
    } rows[] = {
        {"the original deleted", Place::removed},
        {"a link to the copy left at its place", Place::link_to_the_copy},
        {"the copy moved into its place", Place::copy_moved_there},
        {"a fresh state folder made at its place", Place::fresh_folder},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        testing::TempDir dir;
        const fs::path original = dir.path() / "a";
        fs::path copy = dir.path() / "b";
        const std::string id = id_in(original);
        fs::copy(original, copy, fs::copy_options::recursive);
        const std::string own = id_in(copy);
        ASSERT_NE(own, id);
        {
            EnvGuard s("KORVANE_STATE_DIR", copy.string());
            ASSERT_EQ(state_folder_identity().value().foreign, std::vector<std::string>{id});
            // The original still standing where it was: left to it, however often asked.
            ASSERT_EQ(state_folder_identity().value().foreign, std::vector<std::string>{id});
        }
        fs::remove_all(original);
        switch (row.place) {
            case Place::removed: break;
            case Place::link_to_the_copy: fs::create_directory_symlink(copy, original); break;
            case Place::copy_moved_there:
                fs::rename(copy, original);
                copy = original;
                break;
            case Place::fresh_folder: {
                fs::create_directories(original);
                const std::string fresh = id_in(original);
                EXPECT_NE(fresh, id);
                EXPECT_NE(fresh, own);
                break;
            }
        }
        EnvGuard s("KORVANE_STATE_DIR", copy.string());
        auto gone = state_folder_identity();
        ASSERT_TRUE(gone);
        EXPECT_EQ(gone->id, own);
        EXPECT_TRUE(gone->foreign.empty());
        EXPECT_EQ(gone->doubtful, (std::vector<DoubtfulId>{{id, IdDoubt::origin_gone}}));
        EXPECT_EQ(state_folder_identity().value(), *gone);
        ASSERT_TRUE(settle_state_folder_id(id, true));
        auto settled = state_folder_identity();
        ASSERT_TRUE(settled);
        EXPECT_EQ(settled->id, id);
        EXPECT_EQ(settled->own, std::vector<std::string>{own});
    }

    testing::TempDir dir;
    EnvGuard s("KORVANE_STATE_DIR", (dir.path() / "a").string());
    const std::string named(32, 'c');
    ASSERT_TRUE(settle_state_folder_id(named, false));
    EXPECT_EQ(state_folder_identity().value().foreign, std::vector<std::string>{named});
}

// «Это копия» said by mistake is taken back: the id is doubtful again with the doubt it had. Only the owner's own
// word is taken back, never a copy the folder found beside its original.
TEST(StateFolderId, TheOwnersWordThatItIsACopyCanBeTakenBack) {
    testing::TempDir dir;
    const fs::path original = dir.path() / "a";
    const fs::path copy = dir.path() / "b";
    const std::string id = id_in(original);
    fs::remove(original / "идентификатор.место");  // made before folders kept their place: the copy cannot tell
    fs::copy(original, copy, fs::copy_options::recursive);
    EnvGuard s("KORVANE_STATE_DIR", copy.string());
    ASSERT_EQ(state_folder_identity().value().doubtful, (std::vector<DoubtfulId>{{id, IdDoubt::no_place}}));
    ASSERT_TRUE(settle_state_folder_id(id, false));
    ASSERT_EQ(state_folder_identity().value().foreign, std::vector<std::string>{id});
    ASSERT_TRUE(reopen_state_folder_id(id));
    auto back = state_folder_identity();
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->foreign.empty());
    EXPECT_EQ(back->doubtful, (std::vector<DoubtfulId>{{id, IdDoubt::no_place}}));
    EXPECT_FALSE(reopen_state_folder_id(id));  // nothing to take back now

    const fs::path third = dir.path() / "c";
    {
        EnvGuard in_copy("KORVANE_STATE_DIR", copy.string());
        fs::copy(copy, third, fs::copy_options::recursive);
    }
    EnvGuard in_third("KORVANE_STATE_DIR", third.string());
    const std::string copied = back->id;
    ASSERT_EQ(state_folder_identity().value().foreign, std::vector<std::string>{copied});
    EXPECT_FALSE(reopen_state_folder_id(copied));
}

}  // namespace
}  // namespace kv
