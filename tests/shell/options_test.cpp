#include "shell/options.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace kv {
namespace {

// The names of the README's table of environment variables: every `NAME` of a row's first cell.
std::set<std::string> readme_variables() {
    std::ifstream in(KV_README);
    std::string line;
    bool in_section = false;
    std::set<std::string> names;
    const std::regex name(R"(`([A-Z][A-Z0-9_]*)`)");
    while (std::getline(in, line)) {
        if (line.starts_with("## ")) in_section = line == "## Environment variables";
        if (!in_section || !line.starts_with("| ")) continue;
        const std::string cell = line.substr(1, line.find('|', 1) - 1);
        for (std::sregex_iterator it(cell.begin(), cell.end(), name), end; it != end; ++it) names.insert((*it)[1]);
    }
    return names;
}

// The help names every variable the README documents, each as a word of its own.
TEST(Options, HelpListsEveryVariableOfTheReadme) {
    const std::set<std::string> names = readme_variables();
    ASSERT_GE(names.size(), 20u) << "the README's table was not found at " << KV_README;
    const std::string help = usage_text();
    for (const std::string& n : names) {
        const std::regex word("(^|[^A-Z0-9_])" + n + "([^A-Z0-9_]|$)");
        EXPECT_TRUE(std::regex_search(help, word)) << n << " is missing from --help";
    }
}

}  // namespace
}  // namespace kv
