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
