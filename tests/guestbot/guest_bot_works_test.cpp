// Whole guest works through the bot: updates from the fake Bot API, the real computation against the fake fal
// queue and language model, real ffmpeg, and the stand-in recogniser for voice notes.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "brain/spend_journal.h"
#include "brain/task_budget.h"
#include "fal/fal_world.h"
#include "guestbot/guest_job.h"
#include "guestbot/media_steps.h"
#include "guestbot/updates.h"
#include "media.h"
#include "telegram/fake_bot_api.h"
#include "testing/model_peers.h"
#include "fal/fal.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using kv::testing::EnvGuard;
using kv::testing::FakeResponse;
using kv::testing::FalScript;
using kv::testing::ModelPeers;
using kv::testing::RecordedRequest;
using kv::testing::slurp;
using kv::testing::spit;
using Lines = std::vector<std::string>;

const std::string kToken = "123456:AAbbCCddEEffGGhhIIjjKKllMMnnOOppQQ";
const std::string kFrame = "fal-ai/nano-banana-pro";
const std::string kAnimate = "fal-ai/pixverse/v5/image-to-video";
const std::string kRemake = "google/gemini-omni-flash/edit";
const std::string kSample = "minimax/h3-max/reference-to-video";
const std::string kEdit = "fal-ai/bytedance/seedream/v4/edit";

json::Value press(std::string data) {
    return json::from_json({{"update_id", 1},
                            {"callback_query",
                             {{"id", "q"}, {"from", {{"id", 10}}}, {"message", {{"chat", {{"id", 10}}}}}, {"data", data}}}});
}
json::Value message(json::Json m) {
    m["from"] = {{"id", 10}};
    m["chat"] = {{"id", 10}};
    return json::from_json({{"update_id", 1}, {"message", m}});
}
json::Value text(std::string t) { return message({{"text", t}}); }

class GuestBotWorks : public guestbot::test::ScratchCheck {
protected:
    GuestBotWorks() {
        spit(world.state / "secrets.env", "FAL_KEY=" + world.key + "\nANTHROPIC_API_KEY=sk-ant\n");
        spit(world.state / "модели.json",
             json::Json({{"models", {{"футаж.оживление", kAnimate}, {"картинка.правка", kEdit}}}}).dump());
        state.pauses = UploadPauses{std::chrono::milliseconds(0), std::chrono::milliseconds(0)};
        api.set_handler([this](const RecordedRequest& r) { return answer(r); });
        guestbot::test::install_fake_whisper(runtime);
        kv::testing::write_people(people);
    }

    // getFile and the files the guest posted; every other method succeeds.
    FakeResponse answer(const RecordedRequest& r) {
        std::lock_guard l(m);
        FakeResponse ok{200, {{"Content-Type", "application/json"}}, R"({"ok":true,"result":{}})"};
        if (r.path.ends_with("/getFile")) {
            std::string id = r.query.substr(r.query.find('=') + 1);
            ok.body = json::Json{{"ok", true}, {"result", {{"file_path", "files/" + id}}}}.dump();
        } else if (r.path.starts_with("/file/")) {
            ok = FakeResponse{200, {}, files[r.path.substr(r.path.rfind('/') + 1)]};
        }
        return ok;
    }
    void post(std::string id, std::string bytes) {
        std::lock_guard l(m);
        files[id] = std::move(bytes);
    }
    void send(const json::Value& update) { handle_guest_update(client, state, people, update); }
    void llm(std::string_view said) { peers.anthropic.enqueue(ModelPeers::anthropic_text(said)); }

    // What went to the guest after the work began: texts, and uploads by method with their bytes.
    Lines after_start(std::size_t from = 0) const {
        Lines out;
        bool started = false;
        auto calls = api.calls();
        for (std::size_t i = from; i < calls.size(); ++i) {
            const auto& c = calls[i];
            std::string line;
            if (c.method == "sendMessage") line = json::Json::parse(c.request.body)["text"].get<std::string>();
            else if (c.method == "sendPhoto" || c.method == "sendVideo") line = c.method + " " + c.parts.at(1).bytes;
            else continue;
            if (started) out.push_back(line);
            if (line.starts_with("Делаю ")) started = true;
        }
        return out;
    }
    // "<model> <note>" of each paid call.
    Lines paid() const {
        Lines out;
        for (const Entry& e : read_spend_journal(0))
            if (e.state == SpendState::unknown) out.push_back(e.model + " " + e.note);
        return out;
    }
    json::Json record() const {
        std::vector<json::Json> all;
        // Records only: a record being replaced has its temporary file beside it for a moment.
        for (const auto& e : fs::directory_iterator(guest_work_folder("10") / "задачи"))
            if (e.path().extension() == ".json") all.push_back(json::Json::parse(slurp(e.path())));
        EXPECT_EQ(all.size(), 1u);
        return all.empty() ? json::Json() : all[0];
    }

    kv::testing::FalWorld world;
    ModelPeers peers;
    kv::testing::FakeBotApi api;
    EnvGuard url{"KORVANE_TELEGRAM_URL", api.base()};
    EnvGuard runtime_env{"KORVANE_RUNTIME", runtime.string()};
    TelegramClient client = telegram_client(kToken);
    GuestBotState state;  // the real computation and transcription
    std::vector<Person> people{{"10", "гость", {Skill::images, Skill::video, Skill::text}}};
    std::mutex m;
    std::map<std::string, std::string> files;
};

TEST_F(GuestBotWorks, EveryKindRunsToItsDelivery) {
    const std::string clip = guestbot::test::clip(2, 32, 32, false);
    const std::string sample = guestbot::test::clip(3, 32, 48, true);
    const std::string photo = guestbot::test::daylight_jpeg();
    const std::string plan = R"({"scene": "Sand dunes", "motion": "Wind moves the sand"})";
    struct Row {
        const char* name;
        std::function<void()> steps;
        Lines delivered;  // after "Делаю …", feedback question included
        Lines paid;
    };
    const Row rows[] = {
        {"a picture from a photo",
         [&] {
             llm(R"({"kind": "other", "instruction": "Turn the sky violet."})");
             post("p", photo);
             send(press("job:картинка"));
             send(message({{"photo", {{{"file_id", "p"}}}}, {"caption", "небо фиолетовое"}}));
         },
         {"sendPhoto " + world.fal.picture(), "Как получилось?"},
         {kEdit + " картинка гостю"}},
        {"footage from words",
         [&] {
             llm(plan);
             world.fal.script_next(kAnimate, FalScript{.shape = FalScript::Shape::Video, .file = clip});
             send(press("job:футаж"));
             send(text("дюны"));
         },
         {"sendVideo " + clip, "Как получилось?"},
         {kFrame + " кадр футажа", kAnimate + " футаж гостю"}},
        {"a remake",
         [&] {
             llm("Make it night.");
             world.fal.script_next(kRemake, FalScript{.shape = FalScript::Shape::Video, .file = clip});
             post("v", sample);
             send(press("job:переделка"));
             send(message({{"video", {{"file_id", "v"}}}, {"caption", "сделай ночь"}}));
         },
         {},  // the sound is put back: checked below
         {kRemake + " переделка видео гостю"}},
        {"footage in the manner of a sample",
         [&] {
             llm(plan);
             world.fal.script_next(kSample, FalScript{.shape = FalScript::Shape::Video, .file = clip});
             post("s", sample);
             send(press("job:футаж"));
             send(message({{"document", {{"file_id", "s"}, {"mime_type", "video/quicktime"}}}, {"caption", "дюны"}}));
             send(press("video:new"));
         },
         {"sendVideo " + clip, "Как получилось?"},
         {kFrame + " кадр футажа по образцу", kSample + " футаж по образцу"}},
        {"a text",
         [&] {
             llm("Причёсанный текст.");
             send(press("job:текст"));
             send(text("текст гостя"));
         },
         {"Причёсанный текст.", "Как получилось?"},
         {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(world.state / "последняя-правка");
        fs::remove(spend_journal_path());
        std::size_t calls_before = api.calls().size();
        row.steps();
        if (!row.delivered.empty()) {
            EXPECT_EQ(after_start(calls_before), row.delivered);
        } else {
            auto calls = api.calls();
            ASSERT_GT(calls.size(), calls_before);
            auto video = std::find_if(calls.begin() + calls_before, calls.end(),
                                      [](const auto& c) { return c.method == "sendVideo"; });
            ASSERT_NE(video, calls.end());
            fs::path out = dir / "delivered.mp4";
            spit(out, video->parts.at(1).bytes);
            EXPECT_TRUE(guestbot::has_audio(out, runtime));
        }
        EXPECT_EQ(paid(), row.paid);
        json::Json r = record();
        EXPECT_EQ(r["состояние"], "delivered");
        EXPECT_EQ(r["модели"].size(), row.paid.size());
        // The next row starts from the first step again.
        send(press("done"));
    }
    EXPECT_FALSE(TaskBudget::current());
}

TEST_F(GuestBotWorks, TheFallbackAnalysisStillMakesThePicture) {
    spit(world.state / "secrets.env", "FAL_KEY=" + world.key + "\n");  // no language model at all
    post("p", guestbot::test::daylight_jpeg());
    log::Capture lines;
    send(press("job:картинка"));
    send(message({{"photo", {{{"file_id", "p"}}}}, {"caption", "убери морщины"}}));
    EXPECT_EQ(after_start(), (Lines{"sendPhoto " + world.fal.picture(), "Как получилось?"}));
    EXPECT_EQ(paid(), Lines{kEdit + " картинка гостю"});
    bool told = false;
    for (const auto& l : lines.lines())
        told |= l.text == "просьба «убери морщины» разобрана запасным путём: модель разбора не ответила";
    EXPECT_TRUE(told);
}

TEST_F(GuestBotWorks, AVoiceNoteIsTypedTextToTheBot) {
    post("voice", guestbot::test::voice_note());
    {
        EnvGuard said("KV_FAKE_WHISPER_TEXT", "Пришлите ещё раз\\n");
        send(message({{"voice", {{"file_id", "voice"}}}}));
        EXPECT_EQ(json::Json::parse(api.calls().back().request.body)["text"],
                  "Готовой работы у меня нет — пришлите задание заново.");
    }
    {
        EnvGuard said("KV_FAKE_WHISPER_TEXT", "[музыка]\\nсделай красиво\\n");
        llm("Красиво.");
        send(press("job:текст"));
        send(message({{"audio", {{"file_id", "voice"}}}}));
        EXPECT_EQ(after_start(), (Lines{"Красиво.", "Как получилось?"}));
        auto asked = json::Json::parse(peers.anthropic.requests().at(0).body)["messages"][0]["content"];
        EXPECT_EQ(asked, "сделай красиво");
    }
    {
        // A playlist posted as a voice note is never followed, so nothing is heard and nothing answered.
        EnvGuard said("KV_FAKE_WHISPER_TEXT", "сделай красиво");
        EnvGuard log("KV_FAKE_WHISPER_LOG", (dir / "whisper.log").string());
        post("list", guestbot::test::playlist_naming(guestbot::test::local_secret_clip()));
        std::size_t before = api.calls().size();
        send(message({{"voice", {{"file_id", "list"}}}}));
        auto calls = api.calls();
        ASSERT_EQ(calls.size(), before + 2);  // getFile and the file itself
        EXPECT_EQ(calls.back().method, "");
        EXPECT_FALSE(fs::exists(dir / "whisper.log"));
    }
}

}  // namespace
}  // namespace kv
