#include "settings/process_path.h"

#include <sstream>

#include <gtest/gtest.h>

#include "testing/testing.h"

namespace kv {
namespace {

using kv::testing::EnvGuard;
using kv::testing::TempDir;

TEST(ExpandVariables, ReplacesKnownPlaceholdersOnly) {
    Variables vars{{"home", "/home/u"}, {"port", "19200"}, {"empty", ""}};
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"{home}\\x", "/home/u\\x"},
        {"{home}/{home}", "/home/u//home/u"},
        {"--port={port}", "--port=19200"},
        {"{unknown}/a", "{unknown}/a"},
        {"{ home}", "{ home}"},
        {"no braces", "no braces"},
        {"{empty}x", "x"},
        {"{{port}}", "{19200}"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(expand_variables(c.in, vars), c.out);
    }
}

TEST(RegQuery, TakesTheValueOfTheFirstPathLine) {
    struct Case {
        const char* out;
        std::optional<std::string> value;
    } cases[] = {
        {"\r\nHKEY_LOCAL_MACHINE\\SYSTEM\\...\\Environment\r\n    Path    REG_EXPAND_SZ    %SystemRoot%\\system32;C:\\bin\r\n\r\n",
         "%SystemRoot%\\system32;C:\\bin"},
        {"\nHKEY_CURRENT_USER\\Environment\n    Path    REG_SZ    C:\\Users\\u\\bin  \n", "C:\\Users\\u\\bin"},
        {"ERROR: The system was unable to find the specified registry key or value.\r\n", std::nullopt},
        {"    PATH    REG_SZ    C:\\x\r\n", std::nullopt},              // capitals: not "Path"
        {"    Path    REG_SZ\r\n", std::nullopt},                         // no four spaces after the type
        {"    Path    REG_SZ        \r\n", std::nullopt},                 // empty value
        {"    Pathology\r\n    Path    REG_SZ    C:\\y\r\n", std::nullopt},  // only the first Path line counts
        {"", std::nullopt},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.out);
        EXPECT_EQ(parse_reg_query_path(c.out), c.value);
    }
}

TEST(RegQuery, ExpandsPercentVariablesFromTheEnvironment) {
    auto lookup = [](std::string_view n) -> std::optional<std::string> {
        if (n == "SystemRoot") return "C:\\Windows";
        return std::nullopt;
    };
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"%SystemRoot%\\system32", "C:\\Windows\\system32"},
        {"%NOPE%\\bin;%SystemRoot%", "%NOPE%\\bin;C:\\Windows"},
        {"a%SystemRoot%b%rest", "aC:\\Windowsb%rest"},
        {"50% off", "50% off"},
        {"%%", "%%"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(expand_percent_variables(c.in, lookup), c.out);
    }
}

TEST(PathMerge, PutsNewPartsInFrontOnlyOnce) {
    EXPECT_EQ(merged_path(std::nullopt, "/m:/u"), "/m:/u");
    EXPECT_EQ(merged_path("/old", "/m:/u"), "/m:/u:/old");
    EXPECT_EQ(merged_path("/m:/u", "/m:/u"), std::nullopt);
    EXPECT_EQ(merged_path("/x:/m:/u:/y", "/m:/u"), std::nullopt);
}

TEST(PathMerge, ReadsThePathLineOfEtcEnvironment) {
    EXPECT_EQ(parse_etc_environment_path("LANG=C\nPATH=\"/usr/local/bin:/usr/bin\"\n"), "/usr/local/bin:/usr/bin");
    EXPECT_EQ(parse_etc_environment_path("PATH=/sbin:/bin"), "/sbin:/bin");
    EXPECT_EQ(parse_etc_environment_path("export PATH='/a'\n"), "/a");
    EXPECT_EQ(parse_etc_environment_path("MYPATH=/a\n"), std::nullopt);
    EXPECT_EQ(parse_etc_environment_path("PATH=\n"), std::nullopt);
    EXPECT_EQ(parse_etc_environment_path(""), std::nullopt);
}

class PathRefresh : public ::testing::Test {
protected:
    void SetUp() override { saved_ = process::app_path(); }
    void TearDown() override { process::set_app_path(saved_); }
    std::optional<std::string> saved_;
    TempDir dir_;
};

TEST_F(PathRefresh, MachineAndUserPartsGoInFrontAndRepeatedCallsDoNotGrow) {
    kv::testing::spit(dir_ / "environment", "PATH=\"/usr/sbin:/usr/bin\"\n");
    std::filesystem::create_directories(dir_ / "home/.local/bin");
    PathSources src{dir_ / "environment", dir_ / "home/.local/bin"};
    process::set_app_path("/opt/app");
    refresh_path_from(src);
    auto want = "/usr/sbin:/usr/bin:" + (dir_ / "home/.local/bin").string() + ":/opt/app";
    EXPECT_EQ(process::app_path(), want);
    refresh_path_from(src);
    EXPECT_EQ(process::app_path(), want);
    // Children started afterwards carry it.
    EXPECT_EQ(process::Command("x").env.at("PATH"), want);
}

TEST_F(PathRefresh, MissingPartsAreSkipped) {
    PathSources src{dir_ / "missing", dir_ / "no-such-bin"};
    process::set_app_path("/opt/app");
    refresh_path_from(src);
    EXPECT_EQ(process::app_path(), "/opt/app");

    kv::testing::spit(dir_ / "environment", "PATH=/m\n");
    src.etc_environment = dir_ / "environment";
    process::set_app_path(std::nullopt);
    refresh_path_from(src);
    EXPECT_EQ(process::app_path(), "/m");
}

TEST(ListeningPid, FindsTheFirstListeningLineForThePort) {
    std::string listing =
        "\r\nActive Connections\r\n\r\n  Proto  Local Address          Foreign Address        State           PID\r\n"
        "  TCP    0.0.0.0:135            0.0.0.0:0              LISTENING       1000\r\n"
        "  TCP    127.0.0.1:19200        127.0.0.1:50000        ESTABLISHED     2000\r\n"
        "  TCP    0.0.0.0:19200          0.0.0.0:0              Listening       abc\r\n"
        "  TCP    0.0.0.0:19200          0.0.0.0:0              LISTENING       4321\r\n"
        "  TCP    [::]:19201             [::]:0                 listening       +77\r\n"
        "  TCP    [::]:19202             [::]:0                 LISTENING       99999999999\r\n";
    struct Case {
        const char* port;
        std::optional<std::uint32_t> pid;
    } cases[] = {
        {"19200", 4321}, {"1920", std::nullopt}, {"135", 1000}, {"19201", 77},
        {"19202", std::nullopt}, {"80", std::nullopt},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.port);
        EXPECT_EQ(listening_pid(listing, c.port), c.pid);
    }
    EXPECT_EQ(listening_pid("", "19200"), std::nullopt);
    EXPECT_EQ(listening_pid("TCP 0.0.0.0:19200 0.0.0.0:0 LISTENING 4321", "19200"), 4321u);
}

// The component command seen from the child itself.
class ComponentCommand : public ::testing::Test {
protected:
    void SetUp() override { saved_ = process::app_path(); process::set_app_path("/usr/bin:/bin"); }
    void TearDown() override { process::set_app_path(saved_); }

    std::map<std::string, std::string> run_report(const process::Command& pc, std::vector<std::string>* args = nullptr,
                                                  std::string* cwd = nullptr) {
        auto out = process::run(pc, std::chrono::seconds(10));
        EXPECT_TRUE(out.has_value());
        std::map<std::string, std::string> env;
        if (!out) return env;
        std::istringstream in(out->out);
        for (std::string line; std::getline(in, line);) {
            if (line.starts_with("env ")) {
                auto eq = line.find('=');
                env[line.substr(4, eq - 4)] = line.substr(eq + 1);
            } else if (line.starts_with("arg ") && args) {
                args->push_back(line.substr(4));
            } else if (line.starts_with("cwd ") && cwd) {
                *cwd = line.substr(4);
            }
        }
        return env;
    }

    std::optional<std::string> saved_;
    TempDir state_;
    EnvGuard state_env_{"KORVANE_STATE_DIR", state_.path().string()};
};

TEST_F(ComponentCommand, ExpandsArgumentsPutsBinFirstAndPassesSecrets) {
    std::filesystem::create_directories(state_ / "bin");
    std::filesystem::create_directories(state_ / "work");
    Command c;
    c.cmd = "{tools}/korvane-test-child";
    c.args = {"--report", "{state}/data", "{unknown}"};
    c.env = {{"HOME_DIR", "{state}"}, {"TOKEN", "from-env"}, {"{state}", "name-not-expanded"}};
    c.secrets = {"TOKEN", "NOT_STORED", "FAILING"};
    c.cwd = "{state}/work";
    Variables vars{{"tools", kv::testing::bin_dir().string()}, {"state", state_.path().string()}};
    int reads = 0;
    SecretReader secrets = [&](std::string_view name) -> std::optional<std::string> {
        ++reads;
        if (name == "TOKEN") return "fake-test-token";
        return std::nullopt;  // not stored, or the store failed: both leave the variable out
    };
    auto pc = component_command(c, vars, secrets);
    EXPECT_TRUE(pc.kill_on_drop);
    std::vector<std::string> args;
    std::string cwd;
    auto env = run_report(pc, &args, &cwd);
    EXPECT_EQ(reads, 3);
    auto s = state_.path().string();
    EXPECT_EQ(args, (std::vector<std::string>{kv::testing::bin_dir().string() + "/korvane-test-child", "--report",
                                              s + "/data", "{unknown}"}));
    EXPECT_EQ(env["PATH"], s + "/bin:/usr/bin:/bin");
    EXPECT_EQ(env["HOME_DIR"], s);
    EXPECT_EQ(env["TOKEN"], "fake-test-token");
    EXPECT_EQ(env.count("NOT_STORED"), 0u);
    EXPECT_EQ(env.count("FAILING"), 0u);
    EXPECT_EQ(env["{state}"], "name-not-expanded");
    EXPECT_EQ(cwd, std::filesystem::canonical(state_ / "work").string());
}

TEST_F(ComponentCommand, ReadsSecretsFromTheSecretStore) {
    kv::testing::spit(state_ / "secrets.env", "KV_TEST_COMPONENT_TOKEN=fake-file-token\n");
    Command c;
    c.cmd = (kv::testing::bin_dir() / "korvane-test-child").string();
    c.args = {"--report"};
    c.secrets = {"KV_TEST_COMPONENT_TOKEN", "KV_TEST_NOT_STORED"};
    auto env = run_report(component_command(c, {}));
    EXPECT_EQ(env["KV_TEST_COMPONENT_TOKEN"], "fake-file-token");
    EXPECT_EQ(env.count("KV_TEST_NOT_STORED"), 0u);
}

TEST_F(ComponentCommand, PathFromTheRecordWinsAndNoBinFolderMeansInheritedPath) {
    std::filesystem::create_directories(state_ / "bin");
    Command c;
    c.cmd = (kv::testing::bin_dir() / "korvane-test-child").string();
    c.args = {"--report"};
    c.env = {{"PATH", "{tools}:/custom"}};
    Variables vars{{"tools", "/opt/tools"}};
    auto env = run_report(component_command(c, vars, {}));
    EXPECT_EQ(env["PATH"], "/opt/tools:/custom");

    std::filesystem::remove(state_ / "bin");
    c.env.clear();
    env = run_report(component_command(c, vars, {}));
    EXPECT_EQ(env["PATH"], "/usr/bin:/bin");
}

}  // namespace
}  // namespace kv
