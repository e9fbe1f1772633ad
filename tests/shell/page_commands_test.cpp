// The interface's first screen as the window prints it: once per start, and only where the main window exists.
#include "shell/page_commands.h"

#include <gtest/gtest.h>

#include "platform/fake/recording_desktop.h"

using namespace kv;

TEST(InterfaceDrawn, PrintedOnceAndOnlyWhereTheMainWindowIs) {
    RecordingDesktop desktop;
    std::atomic<bool> printed{false};
    ::testing::internal::CaptureStdout();
    // A browser tab of a start without a window draws nothing of the program's.
    bool headless = report_interface_drawn(desktop, printed);
    desktop.add_window("main");
    bool first = report_interface_drawn(desktop, printed);
    // A reload or a dashboard window draws again; the start's first screen was the first one.
    bool again = report_interface_drawn(desktop, printed);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(headless);
    EXPECT_TRUE(first);
    EXPECT_FALSE(again);
    EXPECT_EQ(out, "интерфейс нарисован\n");
}

TEST(InterfaceDrawn, ThePageMarksFollowTheLineRoundedAndOnlyPrintableNames) {
    RecordingDesktop desktop;
    desktop.add_window("main");
    std::atomic<bool> printed{false};
    // Names that could break the line or pass for another line of the program's are dropped, the rest kept.
    PageMarks marks = printable_marks({{"paint", 312.4},
                                       {"drawn", 470.6},
                                       {"Paint", 1},
                                       {"two\nlines", 2},
                                       {"", 3},
                                       {"abcdefghijklmnopq", 4},
                                       {"state", 430}});
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(report_interface_drawn(desktop, printed, marks));
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "интерфейс нарисован\nотметки страницы, мс: drawn=471 paint=312 state=430\n");
}
