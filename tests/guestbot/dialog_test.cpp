#include "guestbot/dialog.h"

#include <gtest/gtest.h>

#include "guestbot/delivery.h"

using namespace kv;

namespace {

const std::string kGap(22, ' ');
const std::string kPic = "data:image/jpeg;base64,UElD";
const std::string kPic2 = "data:image/jpeg;base64,UElDMg==";
const std::string kClip = "data:video/mp4;base64,Q0xJUA==";
const std::string kClip2 = "data:video/mp4;base64,Q0xJUDI=";
const std::string kDone = "data:image/jpeg;base64,RE9ORQ==";

const std::vector<Person> kPeople = {
    {"10", "хозяин", {Skill::images, Skill::video, Skill::text}},
    {"20", "текстовик", {Skill::text}},
    {"30", "болтун", {Skill::chat, Skill::machine}},
    {"40", "без картинок", {Skill::video, Skill::chat}},
};

const std::vector<Button> kFullMenu = {{"🖼 Сгенерировать картинку", "job:картинка"},
                                       {"🎬 Сгенерировать футаж", "job:футаж"},
                                       {"🎞 Переделать видео", "job:переделка"},
                                       {"✍️ Улучшить текст", "job:текст"}};

const MenuReply kWhat{"Что делаем?"};

std::string describe(const GuestSteps& s) {
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, Idle>) return "Idle";
            else if constexpr (std::is_same_v<T, WaitingSource>) return "WaitingSource(" + std::string(guest_kind_name(v.kind)) + ")";
            else if constexpr (std::is_same_v<T, WaitingRequest>)
                return "WaitingRequest(" + std::string(guest_kind_name(v.kind)) + "," + v.source + ")";
            else if constexpr (std::is_same_v<T, LastWork>)
                return "LastWork(" + std::string(guest_kind_name(v.kind)) + "," + v.source + "," + v.request + "," + v.result + ")";
            else if constexpr (std::is_same_v<T, WaitingCorrection>)
                return "WaitingCorrection(" + std::string(guest_kind_name(v.kind)) + "," + v.source + "," + v.request + ")";
            else return "ClipChoice(" + v.clip + "," + v.caption + ")";
        },
        s);
}

std::string describe(const DialogOutcome& o) {
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, MenuReply>) return "Menu[" + v.text + "]";
            else if constexpr (std::is_same_v<T, TextReply>) return "Text[" + v.text + "]";
            else if constexpr (std::is_same_v<T, NewWork>)
                return "Work(" + std::string(guest_kind_name(v.kind)) + "," + v.request + "," + v.source.value_or("<none>") + ")";
            else if constexpr (std::is_same_v<T, ChoiceReply>) {
                std::string out = "Choice[" + v.text + "]";
                for (const Button& b : v.buttons) out += " (" + b.label + "|" + b.data + ")";
                return out;
            } else return "NoReply";
        },
        o);
}

struct Row {
    const char* name;
    GuestSteps before;
    GuestInput input;
    DialogOutcome outcome;
    std::optional<GuestSteps> after;  // none: unchanged
};

void run_rows(const std::vector<Row>& rows, std::string_view sender = "10") {
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        GuestStepTable table;
        guest_steps_set(table, sender, row.before);
        DialogOutcome got = guest_dialog(table, kPeople, sender, row.input);
        EXPECT_EQ(describe(got), describe(row.outcome));
        GuestSteps now = guest_steps_get(table, sender);
        EXPECT_EQ(describe(now), describe(row.after.value_or(row.before)));
    }
}

}  // namespace

TEST(GuestDialog, TextMessages) {
    using K = GuestKind;
    run_rows({
        {"waiting for a clip", WaitingSource{K::Remake}, TextMessage{"x"}, TextReply{"Жду видео."}, {}},
        {"waiting for a picture", WaitingSource{K::Picture}, TextMessage{"x"}, TextReply{"Жду картинку-исходник."}, {}},
        {"a request with a source", WaitingRequest{K::Picture, kPic}, TextMessage{" кот "},
         NewWork{K::Picture, " кот ", kPic}, LastWork{K::Picture, kPic, " кот ", ""}},
        {"a request without a source, blank text included", WaitingRequest{K::Text, ""}, TextMessage{"  "},
         NewWork{K::Text, "  ", std::nullopt}, LastWork{K::Text, "", "  ", ""}},
        {"a correction joins the earlier request", WaitingCorrection{K::Picture, kPic, "кот"}, TextMessage{"в шляпе"},
         NewWork{K::Picture, "кот. в шляпе", kPic}, LastWork{K::Picture, kPic, "кот. в шляпе", ""}},
        {"a correction standing alone", WaitingCorrection{K::Footage, "", " "}, TextMessage{"быстрее"},
         NewWork{K::Footage, "быстрее", std::nullopt}, LastWork{K::Footage, "", "быстрее", ""}},
        {"idle", Idle{}, TextMessage{"привет"}, kWhat, {}},
        {"after a work", LastWork{K::Text, "", "r", ""}, TextMessage{"ещё"}, kWhat, {}},
        {"while choosing", ClipChoice{kClip, ""}, TextMessage{"а?"}, kWhat, {}},
    });
}

TEST(GuestDialog, PictureMessages) {
    using K = GuestKind;
    run_rows({
        {"a remake wants a clip", WaitingSource{K::Remake}, PictureMessage{kPic, "c"},
         TextReply{"Для переделки нужно видео, а не картинка."}, {}},
        {"a captioned source starts the work", WaitingSource{K::Picture}, PictureMessage{kPic, "кот"},
         NewWork{K::Picture, "кот", kPic}, LastWork{K::Picture, kPic, "кот", ""}},
        {"a caption of spaces asks for the request", WaitingSource{K::Picture}, PictureMessage{kPic, "   "},
         TextReply{"Теперь опишите, что сделать."}, WaitingRequest{K::Picture, kPic}},
        {"a footage frame with a caption", WaitingRequest{K::Footage, ""}, PictureMessage{kPic, "оживи"},
         NewWork{K::Footage, "оживи", kPic}, LastWork{K::Footage, kPic, "оживи", ""}},
        {"a footage frame without", WaitingRequest{K::Footage, ""}, PictureMessage{kPic, ""},
         TextReply{"Приняла картинку. Теперь опишите, что с ней должно происходить."}, WaitingRequest{K::Footage, kPic}},
        {"a picture for a text work becomes its source", WaitingRequest{K::Text, ""}, PictureMessage{kPic, ""},
         TextReply{"Приняла картинку. Теперь опишите, что с ней должно происходить."}, WaitingRequest{K::Text, kPic}},
        {"a source is there already", WaitingRequest{K::Picture, kPic}, PictureMessage{kPic2, "c"},
         MenuReply{"Сначала выберите, что делаем."}, {}},
        {"idle", Idle{}, PictureMessage{kPic, "c"}, MenuReply{"Сначала выберите, что делаем."}, {}},
        {"correcting", WaitingCorrection{K::Picture, kPic, "r"}, PictureMessage{kPic2, ""},
         MenuReply{"Сначала выберите, что делаем."}, {}},
    });
}

TEST(GuestDialog, ClipMessages) {
    using K = GuestKind;
    const ChoiceReply choice{"Приняла ролик. Переделать именно его — или снять новое?",
                             {{"🎞 Переделать этот ролик", "video:remake"}, {"🎬 Снять новое", "video:new"}}};
    run_rows({
        {"footage: choose", WaitingRequest{K::Footage, ""}, ClipMessage{kClip, "подпись"}, choice,
         ClipChoice{kClip, "подпись"}},
        {"footage with a frame: choose too", WaitingRequest{K::Footage, kPic}, ClipMessage{kClip, ""}, choice,
         ClipChoice{kClip, ""}},
        {"a captioned clip to remake", WaitingSource{K::Remake}, ClipMessage{kClip, "в мультфильм"},
         NewWork{K::Remake, "в мультфильм", kClip}, LastWork{K::Remake, kClip, "в мультфильм", ""}},
        {"a clip to remake without caption", WaitingSource{K::Remake}, ClipMessage{kClip, ""},
         TextReply{"Теперь опишите, во что переделать."}, WaitingRequest{K::Remake, kClip}},
        {"a second clip replaces the first, its caption unused", WaitingRequest{K::Remake, kClip},
         ClipMessage{kClip2, "подпись"}, TextReply{"Теперь опишите, во что переделать."}, WaitingRequest{K::Remake, kClip2}},
        {"a new sample", WaitingRequest{K::SampleFootage, kClip}, ClipMessage{kClip2, "x"},
         TextReply{"Взяла этот ролик образцом вместо прежнего. Опишите, что должно быть в кадре."},
         WaitingRequest{K::SampleFootage, kClip2}},
        {"a picture is awaited", WaitingSource{K::Picture}, ClipMessage{kClip, "x"},
         TextReply{"Здесь нужна картинка. Видео принимает «Переделать видео»."}, {}},
        {"a text is awaited", WaitingRequest{K::Text, ""}, ClipMessage{kClip, "x"},
         TextReply{"Здесь нужна картинка. Видео принимает «Переделать видео»."}, {}},
        {"idle", Idle{}, ClipMessage{kClip, "x"}, kWhat, {}},
        {"choosing", ClipChoice{kClip, ""}, ClipMessage{kClip2, "x"}, kWhat, {}},
    });
}

TEST(GuestDialog, ButtonPresses) {
    using K = GuestKind;
    const ChoiceReply two_ways{"Поправить то, что получилось, или собрать заново от исходника?",
                               {{"✏️ Поправить эту версию", "edit:version"}, {"↩️ Заново от исходника", "edit:original"}}};
    const LastWork picture{K::Picture, kPic, "кот", kDone};
    const LastWork clip{K::Footage, "", "море", ""};
    run_rows({
        {"done from anywhere", WaitingSource{K::Picture}, ButtonPress{"done"}, MenuReply{"Готово. Что дальше?"}, Idle{}},
        {"edit after a picture", picture, ButtonPress{"edit"}, two_ways, {}},
        {"edit after a clip asks directly", clip, ButtonPress{"edit"}, TextReply{"Что поправить?"},
         WaitingCorrection{K::Footage, "", "море"}},
        {"this version", picture, ButtonPress{"edit:version"}, TextReply{"Что поправить в этой версии?"},
         WaitingCorrection{K::Picture, kDone, ""}},
        {"an old version button without a picture", clip, ButtonPress{"edit:version"}, kWhat, {}},
        {"from the original", picture, ButtonPress{"edit:original"},
         TextReply{"Что сделать иначе? Соберу заново от исходника."}, WaitingCorrection{K::Picture, kPic, "кот"}},
        {"edit while idle", Idle{}, ButtonPress{"edit"}, kWhat, {}},
        {"remake the clip with its caption", ClipChoice{kClip, "в аниме"}, ButtonPress{"video:remake"},
         NewWork{K::Remake, "в аниме", kClip}, LastWork{K::Remake, kClip, "в аниме", ""}},
        {"remake the clip, caption blank", ClipChoice{kClip, " "}, ButtonPress{"video:remake"},
         TextReply{"Переделаю этот ролик: движение возьму из него. Опишите, во что переделать."},
         WaitingRequest{K::Remake, kClip}},
        {"new in its manner with its caption", ClipChoice{kClip, "закат"}, ButtonPress{"video:new"},
         NewWork{K::SampleFootage, "закат", kClip}, LastWork{K::SampleFootage, kClip, "закат", ""}},
        {"new in its manner without", ClipChoice{kClip, ""}, ButtonPress{"video:new"},
         TextReply{"Сниму новое в манере этого ролика: свет, цвет, фактуру и движение возьму из него. Опишите, что "
                   "должно быть в кадре."},
         WaitingRequest{K::SampleFootage, kClip}},
        {"video:new without a clip", picture, ButtonPress{"video:new"}, kWhat, {}},
        {"picture", picture, ButtonPress{"job:картинка"}, TextReply{"Пришлите исходник — картинку."},
         WaitingSource{K::Picture}},
        {"footage", ClipChoice{kClip, ""}, ButtonPress{"job:футаж"},
         TextReply{"Опишите, что снять. Картинка не нужна — сниму по описанию." + kGap +
                   "Если хотите оживить свою, пришлите её с подписью."},
         WaitingRequest{K::Footage, ""}},
        {"remake", Idle{}, ButtonPress{"job:переделка"},
         TextReply{"Пришлите видео, которое переделать. Движение возьмётся из него —" + kGap +
                   "словами такое не задать."},
         WaitingSource{K::Remake}},
        {"text", Idle{}, ButtonPress{"job:текст"}, TextReply{"Пришлите текст — верну причёсанным."},
         WaitingRequest{K::Text, ""}},
        {"the sample kind has no button", Idle{}, ButtonPress{"job:футаж в манере образца"}, kWhat, {}},
        {"data is compared whole", Idle{}, ButtonPress{"job:картинка "}, kWhat, {}},
        {"unknown data", picture, ButtonPress{"resend!"}, kWhat, {}},
        {"empty data", Idle{}, ButtonPress{""}, kWhat, {}},
    });
}

TEST(GuestDialog, ClosedKindsAreRefusedAndLeaveTheStep) {
    run_rows({{"a lost skill", WaitingRequest{GuestKind::Footage, ""}, ButtonPress{"job:картинка"},
               TextReply{"Это (картинки) вам не открыто. Доступно: разговор, ролики."}, {}}},
             "40");
    run_rows({{"nothing of the kinds", Idle{}, ButtonPress{"job:текст"},
               TextReply{"Это (правки текста) вам не открыто. Доступно: разговор, управление машиной."}, {}}},
             "30");
}

TEST(GuestDialog, StartMenusAndStrangers) {
    GuestStepTable table;
    guest_steps_set(table, "10", WaitingCorrection{GuestKind::Picture, kPic, "r"});
    EXPECT_EQ(describe(guest_dialog(table, kPeople, "10", StartCommand{})), describe(kWhat));
    EXPECT_EQ(describe(guest_steps_get(table, "10")), "Idle");

    EXPECT_EQ(guest_menu(kPeople, "10"), kFullMenu);
    EXPECT_EQ(guest_menu(kPeople, "20"), (std::vector<Button>{{"✍️ Улучшить текст", "job:текст"}}));
    EXPECT_TRUE(guest_menu(kPeople, "30").empty());
    EXPECT_TRUE(guest_menu(kPeople, "99").empty());
    // The label's pencil keeps its emoji variation selector.
    EXPECT_EQ(guest_menu(kPeople, "20")[0].label, "\xE2\x9C\x8D\xEF\xB8\x8F \xD0\xA3\xD0\xBB\xD1\x83\xD1\x87\xD1\x88\xD0\xB8\xD1\x82\xD1\x8C \xD1\x82\xD0\xB5\xD0\xBA\xD1\x81\xD1\x82");

    // A stranger's step is neither read nor written.
    guest_steps_set(table, "99", WaitingSource{GuestKind::Picture});
    for (GuestInput in : {GuestInput{StartCommand{}}, GuestInput{ButtonPress{"job:картинка"}}, GuestInput{TextMessage{"x"}}}) {
        EXPECT_TRUE(std::holds_alternative<NoReply>(guest_dialog(table, kPeople, "99", in)));
        EXPECT_EQ(describe(guest_steps_get(table, "99")), "WaitingSource(картинка)");
    }
    EXPECT_TRUE(std::holds_alternative<NoReply>(guest_dialog(table, kPeople, " 10", StartCommand{})));
}

TEST(GuestDialog, CorrectionsAfterADeliveredPicture) {
    // The two ways of correcting, each started from the same delivered picture.
    struct Way {
        const char* button;
        NewWork expected;
    };
    for (const Way& way : {Way{"edit:original", NewWork{GuestKind::Picture, "кот. без шляпы", kPic}},
                           Way{"edit:version", NewWork{GuestKind::Picture, "без шляпы", kDone}}}) {
        SCOPED_TRACE(way.button);
        GuestStepTable t;
        guest_dialog(t, kPeople, "10", ButtonPress{"job:картинка"});
        EXPECT_EQ(describe(guest_dialog(t, kPeople, "10", PictureMessage{kPic, ""})),
                  describe(TextReply{"Теперь опишите, что сделать."}));
        EXPECT_EQ(describe(guest_dialog(t, kPeople, "10", TextMessage{"кот"})),
                  describe(NewWork{GuestKind::Picture, "кот", kPic}));
        guest_steps_update(t, "10", kDone);
        EXPECT_TRUE(std::holds_alternative<ChoiceReply>(guest_dialog(t, kPeople, "10", ButtonPress{"edit"})));
        guest_dialog(t, kPeople, "10", ButtonPress{way.button});
        EXPECT_EQ(describe(guest_dialog(t, kPeople, "10", TextMessage{"без шляпы"})), describe(way.expected));
        // The new work is the last one, so corrections repeat; its picture is not recorded yet.
        EXPECT_EQ(describe(guest_steps_get(t, "10")),
                  describe(LastWork{GuestKind::Picture, *way.expected.source, way.expected.request, ""}));
    }
}

TEST(GuestDialog, OnlyALastWorkTakesAResult) {
    GuestStepTable t;
    guest_steps_update(t, "10", kDone);
    EXPECT_EQ(describe(guest_steps_get(t, "10")), "Idle");
    guest_steps_set(t, "10", WaitingRequest{GuestKind::Picture, kPic});
    guest_steps_update(t, "10", kDone);
    EXPECT_EQ(describe(guest_steps_get(t, "10")), describe(WaitingRequest{GuestKind::Picture, kPic}));
    guest_steps_set(t, "10", LastWork{GuestKind::Picture, kPic, "r", ""});
    guest_steps_update(t, "10", kDone);
    EXPECT_EQ(describe(guest_steps_get(t, "10")), describe(LastWork{GuestKind::Picture, kPic, "r", kDone}));
}

TEST(ResendRequest, SendAndRepeatWordsAnywhere) {
    struct Row {
        const char* text;
        bool resend;
    };
    const Row rows[] = {
        {"Пришлите ещё раз, пожалуйста", true},
        {"ПРИШЛИТЕ ЕЩЁ РАЗ", true},
        {"пришлите новую картинку", false},
        {"повтори и пришли", true},
        {"Скинь снова кота в шляпе", true},
        {"отправьте повторить", true},
        {"ещё раз", false},
        {"отправь", false},
        {"перепришлите еще разок", true},  // plain substrings, not words
        {"", false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(is_resend_request(r.text), r.resend);
    }
}
