#include "link/upload.h"

#include <gtest/gtest.h>

#include "testing/testing.h"

using namespace kv::link;
using kv::testing::spit;
using kv::testing::TempDir;

TEST(Upload, HashingFiles) {
    TempDir tmp;
    spit(tmp / "empty.wav", "");
    auto empty = hash_file(tmp / "empty.wav");
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, (Artifact{"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", "empty.wav", 0}));
    spit(tmp / "abc", "abc");
    EXPECT_EQ(hash_file(tmp / "abc")->sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    spit(tmp / "bad\xff.mp3", std::string(300000, 'x'));
    auto odd = hash_file(tmp / "bad\xff.mp3");
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->name, "bad\uFFFD.mp3");
    EXPECT_EQ(odd->size, 300000u);
    auto missing = hash_file(tmp / "nothing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, ENOENT);
}

TEST(Upload, TheOfferItemReadsBack) {
    Artifact a{std::string(64, 'a'), "встреча.mp3", 12};
    auto item = artifact_offer_item(a, "/tmp/встреча.mp3");
    ASSERT_TRUE(item);
    EXPECT_EQ(item->id, a.sha256);
    EXPECT_EQ(item->kind, "artifact.offer");
    EXPECT_EQ(item->payload.dump(), R"({"artifact":{"name":"встреча.mp3","sha256":")" + a.sha256 + R"(","size":12},"path":"/tmp/встреча.mp3"})");
    auto back = offer_from_item(*item);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->first, a);
    EXPECT_EQ(back->second, "/tmp/встреча.mp3");
    EXPECT_FALSE(artifact_offer_item(a, "/tmp/\xff"));

    for (const char* broken : {R"({"path":"/x"})", R"({"artifact":{"sha256":"a","name":"n"},"path":"/x"})",
                               R"({"artifact":{"sha256":"a","name":"n","size":-1},"path":"/x"})",
                               R"({"artifact":{"sha256":"a","name":"n","size":1},"path":5})", R"([1])"}) {
        SCOPED_TRACE(broken);
        Item i = *item;
        i.payload = nlohmann::json::parse(broken);
        EXPECT_FALSE(offer_from_item(i));
    }
}

TEST(Upload, ChunksFromAnOffset) {
    TempDir tmp;
    std::string data(600 * 1024, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    spit(tmp / "f", data);
    struct Case {
        std::uint64_t from;
        std::vector<std::pair<std::uint64_t, std::size_t>> chunks;
    };
    const Case cases[] = {
        {0, {{0, 262144}, {262144, 262144}, {524288, 90112}}},
        {524288, {{524288, 90112}}},
        {data.size(), {}},
        {data.size() + 100, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.from);
        auto u = open_at_offset(tmp / "f", c.from);
        ASSERT_TRUE(u);
        std::vector<std::pair<std::uint64_t, std::size_t>> got;
        for (;;) {
            auto chunk = u->read_chunk();
            ASSERT_TRUE(chunk);
            if (!*chunk) break;
            EXPECT_EQ((*chunk)->bytes, std::vector<std::uint8_t>(data.begin() + static_cast<long>((*chunk)->offset),
                                                                 data.begin() + static_cast<long>((*chunk)->offset + (*chunk)->bytes.size())));
            got.emplace_back((*chunk)->offset, (*chunk)->bytes.size());
        }
        EXPECT_EQ(got, c.chunks);
    }
    EXPECT_FALSE(open_at_offset(tmp / "none", 0));
    auto msg = chunk_message(262144, std::vector<std::uint8_t>{9, 8});
    EXPECT_EQ(msg, (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 4, 0, 0, 9, 8}));
    EXPECT_EQ(chunk_message(0x0102030405060708ull, {}), (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}
