#include "guestbot/updates.h"

#include <deque>
#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "brain/task_budget.h"
#include "fal/fal_world.h"
#include "guestbot/course.h"
#include "guestbot/guest_job.h"
#include "telegram/fake_bot_api.h"
#include "fal/fal.h"
#include "settings/secrets.h"

using namespace kv;
using kv::testing::EnvGuard;
using kv::testing::FakeBotApi;
using kv::testing::FakeResponse;
using kv::testing::RecordedRequest;
using kv::testing::slurp;
using kv::testing::TempDir;
namespace fs = std::filesystem;

namespace {

const std::string kToken = "123456:AAbbCCddEEffGGhhIIjjKKllMMnnOOppQQ";

json::Json menu_markup(std::vector<std::pair<std::string, std::string>> buttons) {
    json::Json rows = json::Json::array();
    for (auto& [label, data] : buttons) rows.push_back(json::Json::array({{{"text", label}, {"callback_data", data}}}));
    return json::Json{{"inline_keyboard", rows}};
}
const json::Json kFeedback = json::Json::parse(
    R"({"inline_keyboard":[[{"text":"✏️ Внести правки","callback_data":"edit"},{"text":"👍 Всё супер","callback_data":"done"}]]})");
const json::Json kResend = json::Json::parse(R"({"inline_keyboard":[[{"text":"📩 Прислать ещё раз","callback_data":"resend"}]]})");

json::Value update_of(const json::Json& j) { return json::from_json(j); }

json::Value text_from(std::int64_t sender, std::string text, std::int64_t chat = 0) {
    return update_of({{"update_id", 1},
                      {"message", {{"from", {{"id", sender}}}, {"chat", {{"id", chat ? chat : sender}}}, {"text", text}}}});
}
json::Value press_from(std::int64_t sender, std::string data) {
    return update_of({{"update_id", 1},
                      {"callback_query",
                       {{"id", "q-" + data}, {"from", {{"id", sender}}}, {"message", {{"chat", {{"id", sender}}}}}, {"data", data}}}});
}
json::Value message_from(std::int64_t sender, json::Json message, std::int64_t chat = 0) {
    message["from"] = {{"id", sender}};
    message["chat"] = {{"id", chat ? chat : sender}};
    return update_of({{"update_id", 1}, {"message", message}});
}

// A guest bot over the fake Bot API and the fake fal queue, with the computation scripted per test.
struct Bot {
    kv::testing::FalWorld world;
    FakeBotApi api;
    EnvGuard url{"KORVANE_TELEGRAM_URL", api.base()};
    EnvGuard runtime{"KORVANE_RUNTIME", (world.dir / "runtime").string()};
    TelegramClient client = telegram_client(kToken);
    GuestBotState state;
    std::vector<Person> people{{"10", "хозяин", {Skill::images, Skill::video, Skill::text}},
                               {"20", "текстовик", {Skill::text}}};

    std::mutex m;
    std::map<std::string, std::string> files;                          // file id → bytes served
    std::map<std::string, std::deque<std::pair<int, std::string>>> refusals;  // method → answers before success
    std::vector<std::string> runs;                                     // "kind|request|source" per computation

    Bot() {
        state.pauses = UploadPauses{std::chrono::milliseconds(0), std::chrono::milliseconds(0)};
        state.transcribe = [](std::string_view, const fs::path&) -> std::optional<std::string> {
            ADD_FAILURE() << "nothing should be transcribed";
            return std::nullopt;
        };
        api.set_handler([this](const RecordedRequest& r) { return answer(r); });
        kv::testing::write_people(people);
    }
    // The guest's rights changed on the access screen: in the settings, and in the list later updates carry unless
    // `stale` (an update that came before the change).
    void rights(const std::string& id, std::vector<Skill> can, bool stale = false) {
        std::vector<Person> changed = people;
        for (Person& p : changed)
            if (p.id == id) p.can = std::move(can);
        kv::testing::write_people(changed);
        if (!stale) people = std::move(changed);
    }

    FakeResponse answer(const RecordedRequest& r) {
        std::lock_guard l(m);
        auto json_answer = [](int status, std::string body) {
            return FakeResponse{status, {{"Content-Type", "application/json"}}, std::move(body)};
        };
        if (r.path.ends_with("/getFile")) {
            std::string id = r.query.substr(r.query.find('=') + 1);
            return json_answer(200, json::Json{{"ok", true}, {"result", {{"file_path", "files/" + id}}}}.dump());
        }
        if (r.path.starts_with("/file/")) {
            auto at = files.find(r.path.substr(r.path.rfind('/') + 1));
            if (at == files.end()) return json_answer(404, R"({"ok":false,"description":"Not Found"})");
            return FakeResponse{200, {}, at->second};
        }
        std::string method = r.path.substr(r.path.rfind('/') + 1);
        if (auto& q = refusals[method]; !q.empty()) {
            auto [status, body] = q.front();
            q.pop_front();
            return json_answer(status, body);
        }
        return json_answer(200, R"({"ok":true,"result":{}})");
    }

    void serve(std::string id, std::string bytes) {
        std::lock_guard l(m);
        files[id] = std::move(bytes);
    }
    void refuse(const std::string& method, std::string description) {
        std::lock_guard l(m);
        refusals[method].emplace_back(400, json::Json{{"ok", false}, {"description", description}}.dump());
    }
    // The computation gives this result and notes what it was asked.
    void results(GuestResult r) {
        state.run = [this, r](GuestKind kind, const std::optional<std::string>& source, const std::string& request,
                              const fs::path&) {
            std::lock_guard l(m);
            runs.push_back(std::string(guest_kind_name(kind)) + "|" + request + "|" + source.value_or("-"));
            return r;
        };
    }

    void send(const json::Value& update) { handle_guest_update(client, state, people, update); }

    // Every call in order: "sendMessage <chat>: <text>" (with " +kb" and the markup kept apart), uploads by method.
    struct Call {
        std::string line;
        std::optional<json::Json> markup;
    };
    std::vector<Call> calls() const {
        std::vector<Call> out;
        for (const auto& c : api.calls()) {
            if (c.method == "sendMessage" || c.method == "answerCallbackQuery") {
                auto body = json::Json::parse(c.request.body);
                if (c.method == "answerCallbackQuery") {
                    out.push_back({"ack " + body["callback_query_id"].get<std::string>(), std::nullopt});
                    continue;
                }
                std::optional<json::Json> kb;
                if (body.contains("reply_markup")) kb = body["reply_markup"];
                out.push_back({body["chat_id"].get<std::string>() + ": " + body["text"].get<std::string>(), kb});
            } else if (c.method.empty()) {
                out.push_back({"file " + c.request.path.substr(c.request.path.rfind('/') + 1), std::nullopt});
            } else if (c.method == "getFile") {
                out.push_back({"getFile " + c.request.query, std::nullopt});
            } else {
                std::string chat = c.parts.empty() ? "?" : c.parts[0].bytes;
                std::string bytes = c.parts.size() > 1 ? c.parts[1].bytes : "";
                out.push_back({c.method + " " + chat + " " + bytes, std::nullopt});
            }
        }
        return out;
    }
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (const auto& c : calls()) out.push_back(c.line);
        return out;
    }
    fs::path folder(const std::string& guest) const { return guest_work_folder(guest); }
    // The guest's records, read back.
    std::vector<json::Json> records(const std::string& guest) const {
        std::vector<json::Json> out;
        std::error_code ec;
        // Records only: a record being replaced has its temporary file beside it for a moment.
        for (fs::directory_iterator it(folder(guest) / "задачи", ec), end; !ec && it != end; it.increment(ec))
            if (it->path().extension() == ".json") out.push_back(json::Json::parse(slurp(it->path())));
        return out;
    }
};

using Lines = std::vector<std::string>;

}  // namespace

TEST(GuestUpdates, StrangersCauseNoRequestWhatever_TheySend) {
    Bot b;
    b.results(GuestResult::text("x"));
    b.serve("f", "bytes");
    const json::Value updates[] = {
        text_from(99, "/start"),
        press_from(99, "job:картинка"),
        press_from(99, "resend"),
        text_from(99, "пришлите ещё раз"),
        message_from(99, {{"photo", {{{"file_id", "f"}}}}, {"caption", "кот"}}),
        message_from(99, {{"voice", {{"file_id", "f"}}}}),
        message_from(99, {{"video", {{"file_id", "f"}}}}),
        update_of({{"message", {{"from", {{"id", "10"}}}, {"chat", {{"id", 10}}}, {"text", "/start"}}}}),  // id as text
        update_of({{"message", {{"from", {{"id", 10}}}, {"text", "/start"}}}}),  // no chat
        update_of({{"callback_query", {{"id", "q"}, {"from", {{"id", 10}}}, {"data", "done"}}}}),  // no chat
    };
    for (const auto& u : updates) b.send(u);
    EXPECT_EQ(b.lines(), Lines{});
    EXPECT_TRUE(b.runs.empty());
}

TEST(GuestUpdates, StartGivesTheGuestsMenuAndAPressIsAcknowledgedFirst) {
    Bot b;
    b.send(text_from(10, "/start"));
    b.send(text_from(20, "/start@korvane_bot привет"));
    b.send(press_from(20, "job:картинка"));
    b.send(press_from(20, "nonsense"));
    auto calls = b.calls();
    ASSERT_EQ(b.lines(), (Lines{"10: Что делаем?", "20: Что делаем?", "ack q-job:картинка",
                                "20: Это (картинки) вам не открыто. Доступно: правки текста.", "ack q-nonsense",
                                "20: Что делаем?"}));
    EXPECT_EQ(calls[0].markup, menu_markup({{"🖼 Сгенерировать картинку", "job:картинка"},
                                            {"🎬 Сгенерировать футаж", "job:футаж"},
                                            {"🎞 Переделать видео", "job:переделка"},
                                            {"✍️ Улучшить текст", "job:текст"}}));
    EXPECT_EQ(calls[1].markup, menu_markup({{"✍️ Улучшить текст", "job:текст"}}));
    EXPECT_EQ(calls[3].markup, std::nullopt);
    EXPECT_EQ(calls[5].markup, menu_markup({{"✍️ Улучшить текст", "job:текст"}}));
}

TEST(GuestUpdates, UpdatesBecomeInputs) {
    struct Row {
        const char* name;
        json::Value update;
        std::optional<GuestInput> input;
    };
    const std::string pic = data_url("BIG", "image/jpeg"), clip = data_url("CLIP", "video/mp4");
    const Row rows[] = {
        {"a picture is its last size", message_from(1, {{"photo", {{{"file_id", "small"}}, {{"file_id", "big"}}}}, {"caption", "кот"}}),
         PictureMessage{pic, "кот"}},
        {"without caption", message_from(1, {{"photo", {{{"file_id", "big"}}}}}), PictureMessage{pic, ""}},
        {"an empty photo list", message_from(1, {{"photo", json::Json::array()}, {"text", "x"}}), std::nullopt},
        {"a photo without a file id", message_from(1, {{"photo", {{{"file_id", 5}}}}}), std::nullopt},
        {"a failed download", message_from(1, {{"photo", {{{"file_id", "missing"}}}}}), std::nullopt},
        {"a voice note", message_from(1, {{"voice", {{"file_id", "voice"}}}, {"caption", "c"}}), TextMessage{"сказано: VOICE"}},
        {"an audio file", message_from(1, {{"audio", {{"file_id", "audio"}}}}), TextMessage{"сказано: AUDIO"}},
        {"nothing heard", message_from(1, {{"voice", {{"file_id", "silence"}}}}), std::nullopt},
        {"a video note carries neither", message_from(1, {{"video_note", {{"file_id", "clip"}}}}), TextMessage{""}},
        {"a video", message_from(1, {{"video", {{"file_id", "clip"}}}, {"caption", "в аниме"}}), ClipMessage{clip, "в аниме"}},
        {"a QuickTime document", message_from(1, {{"document", {{"file_id", "clip"}, {"mime_type", "video/quicktime"}}}}),
         ClipMessage{clip, ""}},
        {"a PDF", message_from(1, {{"document", {{"file_id", "clip"}, {"mime_type", "application/pdf"}}}}), TextMessage{""}},
        {"a sticker", message_from(1, {{"sticker", {{"file_id", "s"}}}}), TextMessage{""}},
        {"a caption of another type", message_from(1, {{"photo", {{{"file_id", "big"}}}}, {"caption", 7}}), PictureMessage{pic, ""}},
        {"/start with a word", text_from(1, "/start ещё"), StartCommand{}},
        {"/Start", text_from(1, "/Start"), TextMessage{"/Start"}},
        {"a space before", text_from(1, " /start"), TextMessage{" /start"}},
        {"text kept untrimmed", text_from(1, "  кот  "), TextMessage{"  кот  "}},
        {"a press", press_from(1, "edit"), ButtonPress{"edit"}},
        {"a press without data", update_of({{"callback_query", {{"from", {{"id", 1}}}}}}), ButtonPress{""}},
        {"the callback wins over the message",
         update_of({{"callback_query", {{"data", "done"}}}, {"message", {{"text", "x"}}}}), ButtonPress{"done"}},
        {"an edited message", update_of({{"edited_message", {{"text", "x"}}}}), std::nullopt},
    };
    FileFetcher fetch = [](std::string_view id) -> std::expected<std::string, std::string> {
        if (id == "big") return "BIG";
        if (id == "clip") return "CLIP";
        if (id == "voice") return "VOICE";
        if (id == "audio") return "AUDIO";
        if (id == "silence") return "";
        return std::unexpected(std::string("нет файла"));
    };
    VoiceTranscriber hear = [](std::string_view audio, const fs::path& runtime) -> std::optional<std::string> {
        EXPECT_EQ(runtime, fs::path("/rt"));
        if (audio.empty()) return std::nullopt;
        return "сказано: " + std::string(audio);
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        auto got = update_input(r.update, fetch, hear, "/rt");
        ASSERT_EQ(got.has_value(), r.input.has_value());
        if (got) { EXPECT_TRUE(*got == *r.input) << got->index(); }
    }
}

TEST(GuestUpdates, APictureWorkFromAGroupIsAnsweredThereAndKeptForTheSender) {
    Bot b;
    b.serve("big", "SOURCE");
    b.serve("small", "THUMB");
    std::vector<std::string> states_while_running;
    b.state.run = [&](GuestKind kind, const std::optional<std::string>& source, const std::string& request,
                      const fs::path&) {
        for (const auto& r : b.records("10")) states_while_running.push_back(r["состояние"]);
        EXPECT_EQ(kind, GuestKind::Picture);
        EXPECT_EQ(source, data_url("SOURCE", "image/jpeg"));
        EXPECT_EQ(request, "кот");
        auto budget = TaskBudget::current();
        EXPECT_TRUE(budget && budget->cap_usd == 2.0 && budget->max_calls == 6 && budget->label.starts_with("работа "));
        return GuestResult::picture("RESULT");
    };
    b.send(press_from(10, "job:картинка"));
    b.send(message_from(10, {{"photo", {{{"file_id", "small"}}, {{"file_id", "big"}}}}, {"caption", "кот"}}, -500));
    auto calls = b.calls();
    EXPECT_EQ(b.lines(), (Lines{"ack q-job:картинка", "10: Пришлите исходник — картинку.", "getFile file_id=big",
                                "file big", "-500: Делаю картинку…", "sendPhoto -500 RESULT", "-500: Как получилось?"}));
    EXPECT_EQ(calls.back().markup, kFeedback);
    EXPECT_EQ(states_while_running, (std::vector<std::string>{"running"}));
    auto records = b.records("10");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["состояние"], "delivered");
    EXPECT_EQ(records[0]["исходник"], "картинка");
    EXPECT_EQ(records[0]["беда"], nullptr);
    EXPECT_EQ(slurp(b.folder("10") / "просьба.txt"), "кот");
    EXPECT_EQ(slurp(b.folder("10") / "исходник.jpg"), "SOURCE");
    EXPECT_EQ(slurp(b.folder("10") / "результат.jpg"), "RESULT");
    EXPECT_FALSE(TaskBudget::current());

    // The delivered picture is the sender's, whatever chat he writes from: corrections offer both ways.
    b.send(press_from(10, "edit"));
    EXPECT_EQ(b.lines().back(), "10: Поправить то, что получилось, или собрать заново от исходника?");
}

// A right taken after the menu button, before the input that would start the work: no work is made and the guest
// hears what is open to him, whether the update already carries the new list or came before the change.
TEST(GuestUpdates, ARightTakenBetweenTheButtonAndTheInputMakesNoWork) {
    for (bool stale : {false, true}) {
        SCOPED_TRACE(stale ? "the update came before the change" : "the update carries the change");
        Bot b;
        b.results(GuestResult::picture("RESULT"));
        b.send(press_from(10, "job:футаж"));
        b.rights("10", {Skill::images, Skill::text}, stale);
        b.send(text_from(10, "кот просыпается"));
        EXPECT_TRUE(b.runs.empty());
        EXPECT_EQ(b.lines().back(), "10: Это (ролики) вам не открыто. Доступно: картинки, правки текста.");
        EXPECT_TRUE(b.records("10").empty());
    }
}

// «Внести правки» after a finished work with the right taken: no new work, however often it is pressed.
TEST(GuestUpdates, ARightTakenAfterAFinishedWorkStopsItsCorrections) {
    for (bool stale : {false, true}) {
        SCOPED_TRACE(stale ? "the update came before the change" : "the update carries the change");
        Bot b;
        b.results(GuestResult::text("причёсано"));
        b.send(press_from(10, "job:текст"));
        b.send(text_from(10, "текст"));
        ASSERT_EQ(b.runs.size(), 1u);
        b.rights("10", {Skill::images}, stale);
        for (int i = 0; i < 3; ++i) {
            b.send(press_from(10, "edit"));
            b.send(text_from(10, "короче"));
        }
        EXPECT_EQ(b.runs.size(), 1u);
        EXPECT_EQ(b.records("10").size(), 1u);
        const auto lines = b.lines();
        // At once by the dialog when the update carries the change (the guest is back at the menu), else by the gate
        // at each work the dialog would make.
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "10: Это (правки текста) вам не открыто. Доступно: картинки."),
                  stale ? 3 : 1);
    }
}

TEST(GuestUpdates, ARefusedPictureStaysStoredAndAResendSendsItWithoutANewWork) {
    Bot b;
    b.results(GuestResult::picture("PAID"));
    b.refuse("sendPhoto", "Bad Request: file too big at bot" + kToken);
    b.send(press_from(10, "job:картинка"));
    b.send(message_from(10, {{"photo", {{{"file_id", "p"}}}}, {"caption", "кот"}}));
    // The file of "p" is not served yet: a 404 drops the update, and the step waits still.
    EXPECT_EQ(b.lines().back(), "file p");
    b.serve("p", "SRC");
    b.send(message_from(10, {{"photo", {{{"file_id", "p"}}}}, {"caption", "кот"}}));

    const std::string refusal = "телеграм ответил 400 (неверный запрос): Bad Request: file too big at bot<ключ скрыт>";
    auto calls = b.calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls.back().line, "10: Готово, но Телеграм не принял файл: " + refusal +
                                     ". Работа сохранена и уже оплачена — заново платить не нужно: нажмите «Прислать ещё раз».");
    EXPECT_EQ(calls.back().markup, kResend);
    auto record_path = b.folder("10") / "задачи";
    auto records = b.records("10");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["состояние"], "delivery_failed");
    EXPECT_EQ(records[0]["беда"], refusal);
    EXPECT_EQ(slurp(b.folder("10") / "результат.jpg"), "PAID");
    std::string record_text = slurp(fs::directory_iterator(record_path)->path());

    std::size_t before = b.calls().size();
    b.send(text_from(10, "Пришлите ЕЩЁ раз, пожалуйста"));
    b.send(press_from(10, "resend"));
    auto after = b.lines();
    EXPECT_EQ(Lines(after.begin() + static_cast<std::ptrdiff_t>(before), after.end()),
              (Lines{"10: Отправляю то, что уже готово…", "sendPhoto 10 PAID", "10: Как получилось?", "ack q-resend",
                     "10: Отправляю то, что уже готово…", "sendPhoto 10 PAID", "10: Как получилось?"}));
    EXPECT_EQ(b.runs.size(), 1u);
    EXPECT_EQ(slurp(fs::directory_iterator(record_path)->path()), record_text);
}

TEST(GuestUpdates, ResendsOfNothingOfAClipAndRefusedAgain) {
    Bot b;
    b.send(press_from(10, "resend"));
    EXPECT_EQ(b.lines().back(), "10: Готовой работы у меня нет — пришлите задание заново.");

    save_guest_result("10", "OLDPIC", "jpg");
    save_guest_result("10", "CLIP", "mp4");
    auto jpg = b.folder("10") / "результат.jpg";
    fs::last_write_time(b.folder("10") / "результат.mp4", fs::last_write_time(jpg) + std::chrono::seconds(1));
    b.send(text_from(10, "скинь снова"));
    EXPECT_EQ(b.lines().back(), "10: Как получилось?");
    EXPECT_EQ(b.lines()[b.lines().size() - 2], "sendVideo 10 CLIP");

    fs::last_write_time(jpg, fs::last_write_time(jpg) + std::chrono::seconds(5));
    b.refuse("sendPhoto", "Bad Request: nope");
    std::size_t before = b.calls().size();
    b.send(text_from(10, "отправьте снова"));
    auto calls = b.calls();
    ASSERT_EQ(calls.size(), before + 3);
    EXPECT_EQ(calls[before + 1].line, "sendPhoto 10 OLDPIC");
    EXPECT_EQ(calls[before + 2].line, "10: Телеграм опять не принял файл: телеграм ответил 400 (неверный запрос): Bad "
                                      "Request: nope. Работа по-прежнему сохранена — нажмите «Прислать ещё раз» чуть позже.");
    EXPECT_EQ(calls[before + 2].markup, kResend);
    EXPECT_TRUE(b.runs.empty());
}

TEST(GuestUpdates, TextClipAndFailedWorks) {
    struct Row {
        const char* name;
        GuestResult result;
        std::function<void(Bot&)> script;
        Lines tail;  // the calls after "Делаю …"
        const char* state;
        std::optional<std::string> error;
    };
    const Row rows[] = {
        {"a text", GuestResult::text("Причёсано."), {}, {"10: Причёсано.", "10: Как получилось?"}, "delivered", {}},
        {"a clip refused as video goes as a document", GuestResult::video("MP4"),
         [](Bot& b) { b.refuse("sendVideo", "wrong type"); },
         {"sendVideo 10 MP4", "sendDocument 10 MP4", "10: Как получилось?"}, "delivered", {}},
        {"an error", GuestResult::error("модель устала"), {}, {"10: Не вышло: модель устала"}, "failed", "модель устала"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Bot b;
        b.results(r.result);
        b.send(press_from(10, "job:текст"));
        if (r.script) r.script(b);
        b.send(text_from(10, "текст гостя"));
        auto lines = b.lines();
        auto at = std::find(lines.begin(), lines.end(), "10: Делаю текст…");
        ASSERT_NE(at, lines.end());
        EXPECT_EQ(Lines(at + 1, lines.end()), r.tail);
        auto records = b.records("10");
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0]["состояние"], r.state);
        EXPECT_EQ(records[0]["исходник"], "нет");
        EXPECT_EQ(records[0]["беда"], r.error ? json::Json(*r.error) : json::Json(nullptr));
        EXPECT_EQ(b.runs, Lines{"текст|текст гостя|-"});
        if (r.result.kind == GuestResult::Kind::Video) { EXPECT_EQ(slurp(b.folder("10") / "результат.mp4"), "MP4"); }
        // After a clip or a text no picture was recorded: "edit" asks directly.
        b.send(press_from(10, "edit"));
        EXPECT_EQ(b.lines().back(), "10: Что поправить?");
    }
}

TEST(GuestUpdates, AWorkTheOwnersSettingsCannotDoIsNoGuestsBusiness) {
    {
        Bot b;
        const std::vector<std::string> keys = {"ANTHROPIC_API_KEY", "OPENAI_API_KEY"};
        b.results(GuestResult::unavailable("не задан ни один ключ для правки текста", std::string(kTextKeySetup), keys));
        b.send(press_from(10, "job:текст"));
        b.send(text_from(10, "текст гостя"));
        EXPECT_EQ(b.lines().back(), "10: " + std::string(kOwnerSetupMissing));
        EXPECT_EQ(b.records("10").at(0)["состояние"], "failed");
        EXPECT_EQ(owner_setup_need(), (OwnerSetupNeed{"текст", std::string(kTextKeySetup), keys}));
        // Once the owner sets one of the keys the screen stops asking for it, before any next work.
        ASSERT_TRUE(secret_set("OPENAI_API_KEY", "sk-1"));
        EXPECT_EQ(owner_setup_need(), std::nullopt);
        ASSERT_TRUE(secret_delete("OPENAI_API_KEY"));
        EXPECT_EQ(owner_setup_need(), (OwnerSetupNeed{"текст", std::string(kTextKeySetup), keys}));
    }
    // The next work that is done shows the owner's settings do again.
    Bot b;
    b.results(GuestResult::text("Причёсано."));
    b.send(press_from(10, "job:текст"));
    b.send(text_from(10, "текст гостя"));
    EXPECT_EQ(owner_setup_need(), std::nullopt);
}

TEST(GuestUpdates, SpokenTextsGoWhereTypedOnesGo) {
    Bot b;
    std::vector<std::string> heard;
    b.state.transcribe = [&](std::string_view audio, const fs::path& runtime) -> std::optional<std::string> {
        heard.push_back(std::string(audio));
        EXPECT_EQ(runtime, b.world.dir / "runtime");
        if (audio == "RESEND") return "пришлите ещё раз";
        if (audio == "ASK") return "сделай кота";
        return std::nullopt;
    };
    b.serve("r", "RESEND");
    b.serve("a", "ASK");
    b.serve("n", "NOISE");
    b.results(GuestResult::text("кот"));
    b.send(message_from(10, {{"voice", {{"file_id", "n"}}}}));
    EXPECT_EQ(b.lines(), (Lines{"getFile file_id=n", "file n"}));  // nothing heard: no answer
    b.send(message_from(10, {{"voice", {{"file_id", "r"}}}}));
    EXPECT_EQ(b.lines().back(), "10: Готовой работы у меня нет — пришлите задание заново.");
    b.send(press_from(10, "job:текст"));
    b.send(message_from(10, {{"audio", {{"file_id", "a"}}}}));
    EXPECT_EQ(b.runs, Lines{"текст|сделай кота|-"});
    EXPECT_EQ(heard, (Lines{"NOISE", "RESEND", "ASK"}));
}

TEST(GuestUpdates, PaidCallsBeyondTheBudgetFailTheWork) {
    Bot b;
    std::vector<std::string> errors;
    b.state.run = [&](GuestKind, const std::optional<std::string>&, const std::string&, const fs::path&) {
        for (int i = 0; i < 7; ++i) {
            auto url = fal_run(b.world.key, "fal-ai/flux/dev", json::Json{{"prompt", fmt::format("p{}", i)}, {"seed", i}},
                               SpendSource::images, "картинка гостю", 0.01);
            if (!url) return GuestResult::error(fal_error_text(url.error()));
        }
        return GuestResult::picture("never");
    };
    b.send(press_from(10, "job:картинка"));
    b.serve("p", "SRC");
    b.send(message_from(10, {{"photo", {{{"file_id", "p"}}}}, {"caption", "кот"}}));
    auto records = b.records("10");
    ASSERT_EQ(records.size(), 1u);
    std::string id = records[0]["id"];
    const std::string refusal = "работа " + id + ": уже сделано 6 обращений к моделям — это потолок задачи. Похоже на "
                                "повтор по кругу, а не на работу";
    EXPECT_EQ(b.lines().back(), "10: Не вышло: " + refusal);
    EXPECT_EQ(records[0]["беда"], refusal);
    EXPECT_EQ(records[0]["модели"].size(), 6u);
    EXPECT_EQ(records[0]["промпты"], json::Json::array({"p0", "p1", "p2", "p3", "p4", "p5"}));
    EXPECT_EQ(records[0]["семена"], json::Json::array({0, 1, 2, 3, 4, 5}));
    EXPECT_NEAR(records[0]["usd"].get<double>(), 0.06, 1e-9);
    // Budget, collector and slot are back as they were.
    EXPECT_FALSE(TaskBudget::current());
    EXPECT_TRUE(fal_outputs().empty());
    std::lock_guard l(b.state.slots.mutex);
    EXPECT_EQ(b.state.slots.running, 0u);
}

TEST(GuestUpdates, AThrowingComputationGivesItsSlotBack) {
    Bot b;
    b.state.run = [](GuestKind, const std::optional<std::string>&, const std::string&,
                     const fs::path&) -> GuestResult {
        throw std::runtime_error("сломалось");
    };
    for (int i = 0; i < 3; ++i) perform_guest_work(b.client, b.state, "10", "10", NewWork{GuestKind::Text, "t", std::nullopt});
    auto lines = b.lines();
    EXPECT_EQ(lines.back(), "10: Не вышло: внутренний сбой: сломалось");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "10: Делаю текст…"), 3);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "10: Не вышло: внутренний сбой: сломалось"), 3);
    std::lock_guard l(b.state.slots.mutex);
    EXPECT_EQ(b.state.slots.running, 0u);
    EXPECT_EQ(b.state.slots.waiting, 0u);
    EXPECT_FALSE(TaskBudget::current());
}

TEST(WorkSlots, TwoAtOnceTheRestToldHowManyAreAhead) {
    Bot b;
    std::mutex m;
    std::condition_variable cv;
    std::set<std::string> released;
    std::vector<std::string> entered;
    b.state.run = [&](GuestKind, const std::optional<std::string>&, const std::string& request, const fs::path&) {
        std::unique_lock l(m);
        entered.push_back(request);
        cv.notify_all();
        cv.wait(l, [&] { return released.count(request) > 0; });
        return GuestResult::text("готово " + request);
    };
    auto entered_count = [&] {
        std::lock_guard l(m);
        return entered.size();
    };
    auto slots = [&] {
        std::lock_guard l(b.state.slots.mutex);
        return std::pair{b.state.slots.running, b.state.slots.waiting};
    };
    auto has_line = [&](const std::string& line) {
        auto lines = b.lines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    std::vector<std::thread> works;
    // Whatever fails below, every work is let go and joined.
    struct Join {
        std::function<void()> f;
        ~Join() { f(); }
    } join{[&] {
        {
            std::lock_guard l(m);
            released.insert({"1", "2", "3", "4"});
        }
        cv.notify_all();
        for (auto& t : works)
            if (t.joinable()) t.join();
    }};
    auto start = [&](const std::string& guest) {
        works.emplace_back([&b, guest] {
            perform_guest_work(b.client, b.state, guest, guest, NewWork{GuestKind::Text, guest, std::nullopt});
        });
    };
    kv::testing::write_people({{"1", "", {Skill::text}}, {"2", "", {Skill::text}}, {"3", "", {Skill::text}}, {"4", "", {Skill::text}}});
    start("1");
    ASSERT_TRUE(kv::testing::eventually([&] { return entered_count() == 1; }));
    start("2");
    ASSERT_TRUE(kv::testing::eventually([&] { return entered_count() == 2; }));
    start("3");
    ASSERT_TRUE(kv::testing::eventually([&] { return slots().second == 1; }));
    start("4");
    ASSERT_TRUE(kv::testing::eventually([&] { return slots().second == 2; }));
    ASSERT_TRUE(kv::testing::eventually([&] {
        return has_line("3: Приняла. Сейчас считаются другие работы — перед вами 2. Начну, как освободится.") &&
               has_line("4: Приняла. Сейчас считаются другие работы — перед вами 3. Начну, как освободится.");
    }));
    EXPECT_FALSE(has_line("3: Делаю текст…") || has_line("4: Делаю текст…"));
    auto lines = b.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find("Приняла.") != std::string::npos; }), 2);

    // A finished work lets exactly one waiting work start.
    {
        std::lock_guard l(m);
        released.insert("1");
    }
    cv.notify_all();
    ASSERT_TRUE(kv::testing::eventually([&] { return entered_count() == 3; }));
    EXPECT_EQ(slots(), (std::pair{2u, 1u}));
    ASSERT_TRUE(kv::testing::eventually([&] { return has_line("1: Как получилось?"); }));
    join.f();
    EXPECT_EQ(slots(), (std::pair{0u, 0u}));
    for (std::string g : {"1", "2", "3", "4"}) {
        SCOPED_TRACE(g);
        auto all = b.lines();
        auto doing = std::find(all.begin(), all.end(), g + ": Делаю текст…");
        auto done = std::find(all.begin(), all.end(), g + ": готово " + g);
        EXPECT_TRUE(doing != all.end() && done != all.end() && doing < done);
    }
}

TEST(GuestUpdates, AGuestsLaterMessagesWaitForHisWork) {
    Bot b;
    auto shared = std::make_shared<GuestBotState>();
    shared->pauses = b.state.pauses;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> started{0};
    shared->run = [&](GuestKind, const std::optional<std::string>&, const std::string&, const fs::path&) {
        ++started;
        released.wait();
        return GuestResult::text("готово");
    };
    auto bot = std::make_shared<GuestBot>(b.client, guest_update_handler(shared));
    ASSERT_TRUE(dispatch_update(bot, b.people, press_from(10, "job:текст")));
    ASSERT_TRUE(dispatch_update(bot, b.people, text_from(10, "текст")));
    ASSERT_TRUE(dispatch_update(bot, b.people, text_from(10, "/start")));
    ASSERT_TRUE(kv::testing::eventually([&] { return started == 1; }));
    // Another guest is served meanwhile by his own worker.
    ASSERT_TRUE(dispatch_update(bot, b.people, text_from(20, "/start")));
    ASSERT_TRUE(kv::testing::eventually([&] {
        auto l = b.lines();
        return std::find(l.begin(), l.end(), "20: Что делаем?") != l.end();
    }));
    auto before = b.lines();
    EXPECT_EQ(std::find(before.begin(), before.end(), "10: Что делаем?"), before.end());
    release.set_value();
    bot->finish_workers();
    auto lines = b.lines();
    auto feedback = std::find(lines.begin(), lines.end(), "10: Как получилось?");
    auto menu = std::find(lines.begin(), lines.end(), "10: Что делаем?");
    EXPECT_TRUE(feedback != lines.end() && menu != lines.end() && feedback < menu);
}
