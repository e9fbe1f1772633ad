#include "platform/linux/program_image.h"

#include <gtest/gtest.h>

#include "base/process.h"
#include "testing/testing.h"

namespace kv::linux_desktop {
namespace {

using namespace std::chrono_literals;

// This program is compiled like the application: the window module may then bind to its own libraries first.
TEST(ProgramImage, AProgramBuiltPositionIndependentThroughoutHoldsNoCopiedVariables) {
    auto copies = program_copy_relocations();
    ASSERT_TRUE(copies.has_value());
    EXPECT_EQ(*copies, 0u);
}

TEST(ProgramImage, AProgramBuiltForAnExecutableOnlyIsSeenToHoldCopies) {
    process::Command c((kv::testing::bin_dir() / "korvane-test-copy-probe").string());
    auto out = process::run(std::move(c), 30s);
    ASSERT_TRUE(out.has_value());
    ASSERT_TRUE(out->status.success()) << out->err;
    // stderr and std::cout at least.
    EXPECT_GE(std::stoi(out->out), 2) << out->out;
}

}  // namespace
}  // namespace kv::linux_desktop
