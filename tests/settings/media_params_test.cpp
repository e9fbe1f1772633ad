#include "settings/media_params.h"

#include <gtest/gtest.h>

using kv::json::Json;

TEST(MediaParams, LeadingNumber) {
    const std::pair<std::string_view, std::uint32_t> cases[] = {
        {"720p", 720}, {"1080P", 1080}, {"HD", 0}, {"", 0}, {"4294967295x", 4294967295u},
        {"4294967296", 0}, {"99999999999999999999999", 0}, {" 720p", 0}, {"007", 7},
    };
    for (const auto& [text, want] : cases) {
        SCOPED_TRACE(std::string(text));
        EXPECT_EQ(kv::leading_number(text), want);
    }
}

TEST(MediaParams, ProfileOrderPicksSpecificFamilyFirst) {
    EXPECT_EQ(kv::video_profile("alibaba/wan-3.0/image-to-video").image_field, "start_image_url");
    EXPECT_EQ(kv::video_profile("fal-ai/wan/v2.7/image-to-video").duration_form, kv::DurationForm::not_sent);
    EXPECT_EQ(kv::video_profile("fal-ai/kling-video/v3/pro/image-to-video").image_field, "start_image_url");
    EXPECT_EQ(kv::video_profile("fal-ai/kling-video/v2.1/standard/image-to-video").image_field, "image_url");
    // Markers are case-sensitive.
    EXPECT_EQ(kv::video_profile("fal-ai/PixVerse"), (kv::VideoProfile{{}, "image_url", {}, kv::DurationForm::text, false}));
}

TEST(MediaParams, VideoRequestParams) {
    struct Case {
        std::string_view model;
        std::uint32_t duration;
        std::string_view resolution;
        const char* want;
    };
    const Case cases[] = {
        {"fal-ai/veo3.1/fast/image-to-video", 5, "720p",
         R"({"image_url":"U","duration":"6s","resolution":"720p","generate_audio":false})"},
        {"fal-ai/veo3.1/fast/image-to-video", 7, "1080p",
         R"({"image_url":"U","duration":"6s","resolution":"1080p","generate_audio":false})"},
        {"fal-ai/minimax/hailuo-02/standard/image-to-video", 5, "720p",
         R"({"image_url":"U","duration":"6","resolution":"768P"})"},
        {"minimax/h3-max/image-to-video", 5, "720p",
         R"({"image_url":"U","resolution":"768P","prompt_expansion_mode":"disabled"})"},
        {"alibaba/wan-3.0/image-to-video", 5, "720p", R"({"start_image_url":"U","duration":5,"resolution":"720p"})"},
        {"fal-ai/kling-video/v3/pro/image-to-video", 5, "720p",
         R"({"start_image_url":"U","duration":"5","generate_audio":false})"},
        {"fal-ai/pixverse/v6/image-to-video", 5, "HD", R"({"image_url":"U","duration":5,"resolution":"360p"})"},
        {"fal-ai/pixverse/v6/image-to-video", 100, "4K", R"({"image_url":"U","duration":8,"resolution":"360p"})"},
        {"fal-ai/wan/v2.7/image-to-video", 7, "600p", R"({"image_url":"U","resolution":"480p"})"},
        {"bytedance/seedance-2.0/mini/image-to-video", 0, "2160p",
         R"({"image_url":"U","duration":"5","resolution":"1080p"})"},
        {"some/other-model", 4000000000u, "720p", R"({"image_url":"U","duration":"4000000000"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} {} {}", c.model, c.duration, c.resolution));
        EXPECT_EQ(*kv::json::to_compact(kv::video_request_params(c.model, "U", c.duration, c.resolution)), c.want);
    }
}

TEST(MediaParams, Seed) {
    Json members = Json::object();
    kv::fal_params_seed("bytedance/seedance-2.0/mini/image-to-video", members, 4294967295u);
    EXPECT_EQ(*kv::json::to_compact(members), R"({"seed":2147483647})");
    kv::fal_params_seed("fal-ai/pixverse/v6/image-to-video", members, 0x80000005u);
    EXPECT_EQ(members["seed"], 5);
    Json untouched = Json::object({{"a", 1}});
    kv::fal_params_seed("fal-ai/kling-video/v2.1/standard/image-to-video", untouched, 7);
    EXPECT_EQ(*kv::json::to_compact(untouched), R"({"a":1})");
}

TEST(MediaParams, EditModelCheck) {
    const std::vector<std::string> one{"A"}, two{"A", "B"}, none;
    EXPECT_EQ(*kv::json::to_compact(*kv::edit_model_check("fal-ai/nano-banana/edit", two)), R"({"image_urls":["A","B"]})");
    EXPECT_EQ(*kv::json::to_compact(*kv::edit_model_check("fal-ai/bytedance/seedream/v4/edit", one)),
              R"({"image_urls":["A"]})");
    EXPECT_EQ(*kv::json::to_compact(*kv::edit_model_check("fal-ai/qwen-image-edit", one)), R"({"image_url":"A"})");
    auto refused = kv::edit_model_check("fal-ai/qwen-image-edit", two);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "модель «fal-ai/qwen-image-edit» берёт одну картинку, а нужно 2. Для второго прохода правки выберите "
              "модель, принимающую несколько");
    for (std::string_view model : {"fal-ai/qwen-image-edit", "fal-ai/nano-banana/edit", ""})
        EXPECT_EQ(*kv::edit_model_check(model, none), Json::object());
}
