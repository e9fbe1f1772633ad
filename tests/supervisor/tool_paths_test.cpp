#include "supervisor/tool_paths.h"

#include <gtest/gtest.h>

#include "settings/config.h"
#include "settings/models.h"
#include "settings/state.h"
#include "supervisor/variables.h"
#include "testing/testing.h"

using namespace kv;
using kv::testing::EnvGuard;
using kv::testing::spit;
using kv::testing::TempDir;

namespace {

// A runtime tree described by entries: "f:path" an empty file, "d:path" a folder, "l:path=target" a link.
struct Tree {
    TempDir dir;
    EnvGuard state{"KORVANE_STATE_DIR", (dir / "state").string()};
    fs::path runtime = dir / "runtime";

    explicit Tree(const std::vector<std::string_view>& entries) {
        fs::create_directories(runtime);
        for (std::string_view e : entries) {
            std::string path(e.substr(2));
            if (e.starts_with("f:")) {
                spit(runtime / path, "");
            } else if (e.starts_with("d:")) {
                fs::create_directories(runtime / path);
            } else {
                std::size_t eq = path.find('=');
                fs::path link = runtime / path.substr(0, eq);
                fs::create_directories(link.parent_path());
                fs::create_symlink(runtime / path.substr(eq + 1), link);
            }
        }
    }
    // A found path relative to the runtime folder, or "none".
    std::string rel(const std::optional<fs::path>& p) const {
        return p ? p->lexically_relative(runtime).string() : "none";
    }
};

}  // namespace

TEST(ToolPaths, Node) {
    struct Case {
        std::vector<std::string_view> tree;
        std::string node;
    };
    const Case cases[] = {
        {{}, "none"},
        {{"f:node/node", "f:node/bin/node"}, "node/node"},
        {{"f:node/bin/node"}, "node/bin/node"},
        {{"f:node"}, "node"},
        // A folder named like the program is passed over.
        {{"d:node/node", "f:node/bin/node"}, "node/bin/node"},
        {{"d:node/node", "d:node/bin/node"}, "none"},
        {{"f:node-22/node"}, "node-22/node"},
        {{"f:node-22/bin/node"}, "node-22/bin/node"},
        // Other folders in name order; each folder's own node before its bin/node.
        {{"f:b/node", "f:a/bin/node"}, "a/bin/node"},
        {{"f:a/bin/node", "f:a/node"}, "a/node"},
        // A link to a folder is not a file; a link to a file is.
        {{"d:real", "l:node/node=real", "f:other/bin/node"}, "other/bin/node"},
        {{"f:real/n", "l:node/node=real/n"}, "node/node"},
        {{"l:node/node=missing"}, "none"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.tree));
        Tree t(c.tree);
        EXPECT_EQ(t.rel(node_exe_path(t.runtime)), c.node);
    }
    EXPECT_EQ(node_exe_path("/does/not/exist"), std::nullopt);
}

TEST(ToolPaths, NpmBesideNode) {
    struct Case {
        std::vector<std::string_view> tree;
        std::string npm;
    };
    const Case cases[] = {
        {{}, "none"},
        {{"f:node/lib/node_modules/npm/bin/npm-cli.js"}, "none"},  // no node, no npm
        // The "bin" folder is stepped over; the Linux layout wins over the flat one.
        {{"f:node/bin/node", "f:node/lib/node_modules/npm/bin/npm-cli.js", "f:node/node_modules/npm/bin/npm-cli.js"},
         "node/lib/node_modules/npm/bin/npm-cli.js"},
        {{"f:node/bin/node", "f:node/node_modules/npm/bin/npm-cli.js"}, "node/node_modules/npm/bin/npm-cli.js"},
        {{"f:node/bin/node", "f:node/bin/node_modules/npm/bin/npm-cli.js"}, "none"},
        // node in the runtime folder itself: looked for right there.
        {{"f:node", "f:lib/node_modules/npm/bin/npm-cli.js"}, "lib/node_modules/npm/bin/npm-cli.js"},
        {{"f:v22/node", "f:v22/node_modules/npm/bin/npm-cli.js"}, "v22/node_modules/npm/bin/npm-cli.js"},
        {{"f:node/bin/node", "d:node/lib/node_modules/npm/bin/npm-cli.js"}, "none"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.tree));
        Tree t(c.tree);
        EXPECT_EQ(t.rel(npm_cli_path(t.runtime)), c.npm);
    }
}

TEST(ToolPaths, Whisper) {
    struct Case {
        std::vector<std::string_view> tree;
        std::string whisper;
    };
    const Case cases[] = {
        {{}, "none"},
        {{"f:whisper/whisper-cli", "f:whisper/a/whisper-cli"}, "whisper/whisper-cli"},
        {{"f:whisper/z/whisper-cli", "f:whisper/b/whisper-cli"}, "whisper/b/whisper-cli"},
        // whisper/whisper-cli as a folder is an entry like any other.
        {{"d:whisper/whisper-cli", "f:whisper/whisper-cli/whisper-cli"}, "whisper/whisper-cli/whisper-cli"},
        {{"f:whisper/a/b/whisper-cli", "f:whisper-cli"}, "none"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.tree));
        Tree t(c.tree);
        EXPECT_EQ(t.rel(whisper_cli_path(t.runtime)), c.whisper);
    }
}

TEST(ToolPaths, WhisperModel) {
    struct Case {
        std::vector<std::string_view> tree;
        std::optional<std::string> chosen;  // the transcription role's model in модели.json
        std::string model;
    };
    const Case cases[] = {
        {{}, std::nullopt, "whisper/models/ggml-large-v3-q5_0.bin"},
        {{"f:whisper/models/ggml-large-v3-turbo-q5_0.bin"}, std::nullopt, "whisper/models/ggml-large-v3-turbo-q5_0.bin"},
        {{"f:whisper/models/ggml-large-v3-turbo-q5_0.bin", "f:whisper/models/ggml-large-v3-q5_0.bin"}, std::nullopt,
         "whisper/models/ggml-large-v3-q5_0.bin"},
        {{"f:whisper/models/ggml-large-v3.bin", "f:whisper/models/small.bin"}, "small.bin", "whisper/models/small.bin"},
        {{"f:whisper/models/ggml-large-v3.bin"}, "small.bin", "whisper/models/ggml-large-v3.bin"},
        {{"d:whisper/models/small.bin"}, "small.bin", "whisper/models/ggml-large-v3-q5_0.bin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.tree));
        Tree t(c.tree);
        if (c.chosen) { ASSERT_TRUE(set_model("встреча.расшифровка", *c.chosen)); }
        EXPECT_EQ(t.rel(whisper_model_path(t.runtime)), c.model);
    }
}

TEST(ManifestVariables, TheWholeTable) {
    Tree t({"f:node-22/bin/node", "f:node-22/lib/node_modules/npm/bin/npm-cli.js", "f:whisper/v1/whisper-cli"});
    EnvGuard home("HOME", "/home/u"), profile("USERPROFILE", std::nullopt);
    Variables v = manifest_variables(t.runtime, "/data");
    const fs::path& r = t.runtime;
    EXPECT_EQ(v, (Variables{
                     {"cloud_proxy", ""},
                     {"local_model", "qwen3.5:9b"},
                     {"embed_model", "nomic-embed-text"},
                     {"home", "/home/u"},
                     {"ollama", "ollama"},
                     {"ffmpeg", "ffmpeg"},
                     {"data", "/data"},
                     {"runtime", r.string()},
                     {"node", (r / "node-22/bin/node").string()},
                     {"npm_cli", (r / "node-22/lib/node_modules/npm/bin/npm-cli.js").string()},
                     {"whisper_cli", (r / "whisper/v1/whisper-cli").string()},
                     {"whisper_model", (r / "whisper/models/ggml-large-v3-q5_0.bin").string()},
                     {"brain_cli", (r / "brain/node_modules/openquobb/openquobb.mjs").string()},
                 }));
    EXPECT_EQ(expand_variables("{node} {port} {cloud_proxy}|", v), (r / "node-22/bin/node").string() + " {port} |");
}

TEST(ManifestVariables, FallbacksAndTheLocalModel) {
    Tree t({});
    const fs::path& r = t.runtime;
    Variables v = manifest_variables(r, "");
    EXPECT_EQ(v["node"], (r / "node/bin/node").string());
    EXPECT_EQ(v["npm_cli"], (r / "node/lib/node_modules/npm/bin/npm-cli.js").string());
    EXPECT_EQ(v["whisper_cli"], (r / "whisper/whisper-cli").string());
    EXPECT_EQ(v["ffmpeg"], "ffmpeg");

    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {"ollama/qwen3:8b", "qwen3:8b"},
        {"ollama/ollama/x", "x"},
        {"ollama/", ""},
        {"llama3", "llama3"},
        {"x/ollama/y", "x/ollama/y"},
        {std::nullopt, "qwen3.5:9b"},
    };
    for (const auto& [setting, want] : cases) {
        SCOPED_TRACE(setting.value_or("(absent)"));
        Config c = Config::defaults();
        c.local_model = setting;
        ASSERT_TRUE(save_config(c, config_path()));
        EXPECT_EQ(manifest_variables(r, "")["local_model"], want);
    }
    // A file cut by an edit leaves the model last read; only a removed file gives the default.
    Config c = Config::defaults();
    c.local_model = "ollama/llama3";
    ASSERT_TRUE(save_config(c, config_path()));
    EXPECT_EQ(manifest_variables(r, "")["local_model"], "llama3");
    spit(config_path(), "{ not json");
    EXPECT_EQ(manifest_variables(r, "")["local_model"], "llama3");
    fs::remove(config_path());
    EXPECT_EQ(manifest_variables(r, "")["local_model"], "qwen3.5:9b");
}
