// Meeting detection: the readers of the two Windows programs' output, the filter both probes feed, and the
// detector's decisions step by step against a scripted probe and a clock the test moves.
#include <gtest/gtest.h>

#include "recorder/detection.h"

using namespace kv::recorder;
using namespace std::chrono_literals;
using Kind = DetectorDecision::Kind;
using Names = std::vector<std::string>;

namespace {

TEST(Tasklist, NamesAreTheFirstQuotedFieldLowerCased) {
    const std::string out =
        "\"System Idle Process\",\"0\",\"Services\",\"0\",\"8 K\"\r\n"
        "\"Zoom.exe\",\"4120\",\"Console\",\"1\",\"120 000 K\"\r\n"
        "no quote on this line\r\n"
        "\"ТЕЛЕГРАМ.EXE\",\"77\"\n"
        "\"unterminated.exe\r\n"
        "\r\n";
    EXPECT_EQ(tasklist_names(out), (Names{"system idle process", "zoom.exe", "телеграм.exe", "unterminated.exe"}));
    EXPECT_EQ(tasklist_names(""), Names{});
    // Bad bytes are replaced, never stop the reading.
    EXPECT_EQ(tasklist_names("\"a\xff.exe\",\"1\"\n\"b.exe\"").size(), 2u);
}

TEST(ConsentStore, ProgramsWhoseStopTimeIsZero) {
    const std::string root = "HKEY_CURRENT_USER\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\CapabilityAccessManager"
                             "\\ConsentStore\\microphone";
    const std::string out =
        root + "\\Microsoft.WindowsSoundRecorder_8wekyb3d8bbwe\r\n"
        "    LastUsedTimeStop    REG_QWORD    0x0\r\n"
        "\r\n" +
        root + "\\NonPackaged\r\n" +
        root + "\\NonPackaged\\C:#Program Files#Zoom#bin#Zoom.exe\r\n"
        "    LastUsedTimeStop    REG_QWORD    0x0   \r\n" +
        root + "\\NonPackaged\\C:#Apps#old.exe\r\n"
        "    LastUsedTimeStop    REG_QWORD    0x1d9c7e0a1b2c3d4\r\n" +
        root + "\\NonPackaged\\C:#Other#ZOOM.EXE\r\n"
        "    LastUsedTimeStop    REG_QWORD    0x0\r\n" +
        root + "\\NonPackaged\\C:#Slack#slack.exe\n"
        "    LastUsedTimeStart    REG_QWORD    0x0\n"
        "0x0\n"
        "End of search: 5 match(es) found.\n";
    // The package name stays a name of its own; the second Zoom key names the same program again.
    EXPECT_EQ(consent_store_users(out), (Names{"Microsoft.WindowsSoundRecorder_8wekyb3d8bbwe", "Zoom.exe"}));
    // A value line before any key names no one.
    EXPECT_EQ(consent_store_users("    LastUsedTimeStop    REG_QWORD    0x0\n"), Names{});
    EXPECT_EQ(consent_store_users(""), Names{});
}

TEST(MicUsers, OwnProgramsAndProgramsNotRunningNeverCount) {
    struct Case {
        const char* name;
        Names users, running, expected;
    };
    const Case cases[] = {
        {"running, any letter case", {"Zoom.exe", "slack"}, {"zoom.exe", "SLACK"}, {"Zoom.exe", "slack"}},
        {"our own and anything recording", {"korvane", "Korvane-Recorder", "OBS-Recorder", "zoom"},
         {"korvane", "korvane-recorder", "obs-recorder", "zoom"}, {"zoom"}},
        {"left the microphone in the store but no longer runs", {"gone.exe", "zoom"}, {"zoom"}, {"zoom"}},
        {"a store application's package name is no image name",
         {"Microsoft.SkypeApp_kzf8qxf38zg5c"}, {"skype.exe"}, {}},
        {"nothing runs", {"zoom"}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(filter_mic_users(c.users, c.running), c.expected);
    }
}

TEST(MeetingApps, TableOrderAndTableSpelling) {
    struct Case {
        Names users, expected;
    };
    const Case cases[] = {
        {{"chrome", "teams"}, {"teams", "chrome"}},
        {{"ZOOM"}, {"zoom"}},
        {{"chromium"}, {"chrome"}},
        {{"Telegram", "firefox-esr", "CiscoCollabHost"}, {"webex", "telegram-desktop", "firefox"}},
        {{"discord", "teams-for-linux"}, {"teams-for-linux", "Discord"}},
        {{"vlc", "zoomer"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.users));
        EXPECT_EQ(meeting_apps_among(c.users), c.expected);
    }
}

// Answers what the test put in `mics`; the meeting applications are picked from them as the real probe does.
struct ScriptedProbe final : MeetingProbe {
    Names mics;
    std::vector<std::string> calls;
    Names mic_users() override {
        calls.push_back("mics");
        return mics;
    }
    Names meeting_apps() override {
        calls.push_back("apps");
        return meeting_apps_among(mics);
    }
};

struct Steps {
    ScriptedProbe probe;
    MeetingDetector detector;
    MeetingDetector::Clock::time_point now{std::chrono::hours(1000)};

    // One step, `after` past the previous one.
    DetectorDecision step(Names mics, std::chrono::milliseconds after = 3s) {
        now += after;
        probe.mics = std::move(mics);
        return detector.poll(probe, now);
    }
};

const DetectorDecision kIdle{Kind::idle, {}};
const DetectorDecision kGoOn{Kind::carry_on, {}};
const DetectorDecision kStop{Kind::stop, {}};
DetectorDecision start_app(std::string app) { return {Kind::start, Trigger::meeting_app(std::move(app))}; }
const DetectorDecision kStartMic{Kind::start, Trigger::microphone_in_use()};

TEST(Detector, AsksForTheApplicationsFirstAndNeverStartsAtTheFirstStep) {
    Steps s;
    EXPECT_EQ(s.step({"zoom", "arecord-helper"}), kIdle);
    EXPECT_EQ(s.probe.calls, (Names{"apps", "mics"}));
    EXPECT_EQ(s.detector.baseline, (Names{"zoom", "arecord-helper"}));
}

TEST(Detector, ABaselineProgramCountsOnlyAfterItLetTheMicrophoneGo) {
    Steps s;
    EXPECT_EQ(s.step({"zoom", "obs"}), kIdle);
    EXPECT_EQ(s.step({"zoom", "obs"}, 60s), kIdle);
    EXPECT_EQ(s.step({"obs"}), kIdle);  // zoom leaves the baseline
    EXPECT_EQ(s.detector.baseline, Names{"obs"});
    EXPECT_EQ(s.step({"obs", "ZOOM"}), start_app("zoom"));
    // The baseline never grows: zoom, seen again, is no part of it.
    EXPECT_EQ(s.detector.baseline, Names{"obs"});
}

TEST(Detector, ABrowserInTheBaselineUnderAnotherOfItsNamesStaysIgnored) {
    Steps s;
    EXPECT_EQ(s.step({"chromium"}), kIdle);
    EXPECT_EQ(s.step({"chromium"}), kIdle);
    EXPECT_EQ(s.step({"chromium"}, 120s), kIdle);
}

TEST(Detector, TheFirstApplicationInTableOrderNamesTheTrigger) {
    Steps s;
    s.step({});
    EXPECT_EQ(s.step({"chrome", "teams"}), start_app("teams"));
    EXPECT_TRUE(s.detector.active);
    EXPECT_EQ(s.step({"chrome", "teams"}), kGoOn);
}

TEST(Detector, AnotherProgramStartsAfterTheHoldWithoutAGap) {
    Steps s;
    s.step({});
    EXPECT_EQ(s.step({"audacity"}), kIdle);        // first sighting: t = 0
    EXPECT_EQ(s.step({"audacity"}, 21s), kIdle);   // 21 s
    EXPECT_EQ(s.step({}), kIdle);                  // a gap: the hold starts again
    EXPECT_EQ(s.step({"audacity"}), kIdle);        // t = 0 again
    EXPECT_EQ(s.step({"audacity"}, 24s), kIdle);   // 24 s
    EXPECT_EQ(s.step({"audacity"}, 999ms), kIdle); // 24.999 s
    EXPECT_EQ(s.step({"audacity"}, 1ms), kStartMic);
    EXPECT_EQ(s.step({"audacity"}), kGoOn);
}

TEST(Detector, AnAutomaticRecordingStopsAtTheFirstStepAfterTheIdleTime) {
    Steps s;
    s.step({});
    EXPECT_EQ(s.step({"zoom"}), start_app("zoom"));
    EXPECT_EQ(s.step({}, 30s), kGoOn);  // a short gap does not end it
    EXPECT_EQ(s.step({"zoom"}), kGoOn);  // last sighting
    EXPECT_EQ(s.step({}, 60s), kGoOn);
    EXPECT_EQ(s.step({}, 29'999ms), kGoOn);  // 89.999 s
    EXPECT_EQ(s.step({}, 1ms), kStop);       // 90 s
    EXPECT_FALSE(s.detector.active);
    EXPECT_EQ(s.detector.last_seen, std::nullopt);
    EXPECT_EQ(s.step({}), kIdle);
    EXPECT_EQ(s.step({"zoom"}), start_app("zoom"));
}

TEST(Detector, ARecordingByHandIsNeverStopped) {
    Steps s;
    s.step({});
    s.detector.active = s.detector.manual = true;
    EXPECT_EQ(s.step({}), kGoOn);
    EXPECT_EQ(s.step({}, 1h), kGoOn);
    EXPECT_EQ(s.step({"zoom"}), kGoOn);  // no second start
    EXPECT_EQ(s.step({}, 10h), kGoOn);
}

TEST(Detector, AfterAResetTheStillPresentApplicationStartsAgain) {
    Steps s;
    s.step({});
    EXPECT_EQ(s.step({"slack"}), start_app("slack"));
    s.detector.reset();
    EXPECT_EQ(s.step({"slack"}), start_app("slack"));
}

TEST(Detector, ASilentProbeStaysIdleForever) {
    Steps s;
    for (int i = 0; i < 5; ++i) EXPECT_EQ(s.step({}, 100s), kIdle);
}

}  // namespace
