#include "settings/json_request.h"

#include <gtest/gtest.h>

using namespace kv;

TEST(JsonPost, AddsTheTypeAfterTheCallersHeadersAndWritesTheBodyCompactly) {
    auto r = json_post("https://api.example/v1", {{"Authorization", "Key k"}},
                       json::Json{{"prompt", "кот в сапогах"}, {"n", 1}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->method, "POST");
    EXPECT_EQ(r->url, "https://api.example/v1");
    EXPECT_EQ(r->headers, (HttpHeaders{{"Authorization", "Key k"}, {"Content-Type", "application/json"}}));
    EXPECT_EQ(r->body, R"({"prompt":"кот в сапогах","n":1})");
}

TEST(JsonPost, ABodyThatCannotBeWrittenIsTheWritersError) {
    auto r = json_post("https://api.example/v1", {}, json::Json{{"text", "\xff"}});
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().empty());
}
