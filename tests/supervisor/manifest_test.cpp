#include "supervisor/manifest.h"

#include <gtest/gtest.h>

using namespace kv;

namespace {

Manifest read(std::string_view text) {
    auto m = parse_manifest(text);
    EXPECT_TRUE(m) << text << "\n" << m.error().message();
    return m ? *m : Manifest{};
}

}  // namespace

TEST(ManifestFormat, MinimalToolTakesEveryDefault) {
    Manifest m = read(R"({"id":"ffmpeg","name":"FFmpeg","kind":"tool"})");
    EXPECT_EQ(m, (Manifest{.id = "ffmpeg", .name = "FFmpeg", .kind = ComponentKind::tool}));
    EXPECT_FALSE(m.description || m.explain || m.install || m.probe || m.start || m.health);
    EXPECT_TRUE(m.modes.empty());
    EXPECT_EQ(m.restart, RestartPolicy::on_failure);
    EXPECT_EQ(m.start_grace_s, 45u);
    EXPECT_EQ(m.resources, (Resources{0, 0}));
    EXPECT_TRUE(m.depends_on.empty());
    // A service without a start command reads; the set check refuses it later.
    EXPECT_FALSE(read(R"({"id":"a","name":"A","kind":"service"})").start);
}

TEST(ManifestFormat, FullManifestReadsEveryField) {
    Manifest m = read(R"({
      "id": "gateway", "name": "Шлюз", "kind": "service", "version": "2.1", "homepage": {"url": "x"},
      "description": "Агент", "explain": null, "modes": ["node", "standalone"],
      "install": {"winget": "A.B", "brew": "ab", "cmd": {"cmd": "npm", "args": ["i"]}, "windows": null,
                  "macos": {"cmd": "brew", "extra": 1}},
      "probe": {"path": "{runtime}/brain"},
      "start": {"cmd": "{node}", "args": ["{brain_cli}", "gateway"], "env": {"PORT": "19100", "B": ""},
                "secrets": ["ANTHROPIC_API_KEY"], "cwd": "{runtime}", "shell": true},
      "restart": "always",
      "health": {"http": {"url": "http://127.0.0.1:19100/health", "timeout": 3}},
      "start_grace_s": 0,
      "resources": {"vram_mb": 18446744073709551615, "ram_mb": 4096, "disk_mb": 1},
      "depends_on": ["ollama", "ffmpeg"]
    })");
    Manifest want{.id = "gateway", .name = "Шлюз", .kind = ComponentKind::service, .description = "Агент"};
    want.modes = {Mode::node, Mode::standalone};
    want.install = Install{.winget = "A.B", .brew = "ab", .cmd = Command{.cmd = "npm", .args = {"i"}},
                           .macos = Command{.cmd = "brew"}};
    want.probe = ProbePath{"{runtime}/brain"};
    want.start = Command{"{node}", {"{brain_cli}", "gateway"}, {{"B", ""}, {"PORT", "19100"}}, {"ANTHROPIC_API_KEY"},
                         "{runtime}"};
    want.restart = RestartPolicy::always;
    want.health = HealthHttp{"http://127.0.0.1:19100/health", 15};
    want.start_grace_s = 0;
    want.resources = {UINT64_MAX, 4096};
    want.depends_on = {"ollama", "ffmpeg"};
    EXPECT_EQ(m, want);
}

TEST(ManifestFormat, HealthAndProbeForms) {
    auto with = [](std::string_view member) {
        return read(fmt::format(R"({{"id":"a","name":"A","kind":"tool",{}}})", member));
    };
    EXPECT_EQ(with(R"("health":{"process":{}})").health, Health{HealthProcess{15}});
    EXPECT_EQ(with(R"("health":{"tcp":{"addr":"127.0.0.1:11434","interval_s":5}})").health,
              Health{(HealthTcp{"127.0.0.1:11434", 5})});
    // The command variant is one flat object: the command's members and the interval side by side.
    EXPECT_EQ(with(R"("health":{"command":{"cmd":"curl","args":["-f","x"],"interval_s":30,"retries":2}})").health,
              Health{(HealthCommand{Command{.cmd = "curl", .args = {"-f", "x"}}, 30})});
    EXPECT_FALSE(with(R"("health":null)").health);
    Manifest zero = with(R"("health":{"process":{"interval_s":0}})");
    ASSERT_TRUE(zero.health);
    EXPECT_EQ(health_interval(*zero.health), 1u);  // 0 means every second
    EXPECT_EQ(health_interval(Health{HealthHttp{"u", 7}}), 7u);
    EXPECT_EQ(with(R"("probe":{"command":{"cmd":"ollama","args":["--version"]}})").probe,
              (Probe{ProbeCommand{Command{.cmd = "ollama", .args = {"--version"}}}}));
    EXPECT_FALSE(with(R"("probe":null,"description":null,"install":{})").description);
}

TEST(ManifestFormat, RefusedWithTheReadersCauseAndPosition) {
    struct Case {
        const char* text;
        const char* cause;
    };
    // Each row breaks one rule; the cause names it and where in the text it is.
    const Case cases[] = {
        {R"({"id":"a","name":"A"})", "missing field `kind` at line 1 column 21"},
        {R"({"id":"a","name":"A","kind":"Tool"})",
         "unknown variant `Tool`, expected `service` or `tool` at line 1 column 34"},
        {R"({"id":"a","name":"A","kind":"tool","restart":"Always"})",
         "unknown variant `Always`, expected one of `on-failure`, `always`, `never` at line 1 column 53"},
        {R"({"id":"a","name":"A","kind":"tool","modes":["Node"]})",
         "unknown variant `Node`, expected one of `recorder`, `node`, `standalone` at line 1 column 50"},
        {R"({"id":"a","name":"A","kind":"tool","modes":null})",
         "invalid type: null, expected a sequence at line 1 column 47"},
        {R"({"id":"a","name":"A","kind":"tool","resources":null})",
         "invalid type: null, expected struct Resources at line 1 column 51"},
        {"{\"id\":\"a\",\n\"id\":\"b\",\"name\":\"A\",\"kind\":\"tool\"}", "duplicate field `id` at line 2 column 8"},
        {R"({"id":"a","name":"A","kind":"tool","start":{"cmd":"x","cmd":"y"}})",
         "duplicate field `cmd` at line 1 column 63"},
        {R"({"id":"a","name":"A","kind":"tool","start":{"cmd":"x","env":{"K":"1","K":"2"}}})",
         "duplicate key `K` at line 1 column 76"},
        {R"({"id":"a","name":"A","kind":"tool","start":{"cmd":"x","env":{"K":1}}})",
         "invalid type: integer `1`, expected a string at line 1 column 67"},
        {R"({"id":"a","name":"A","kind":"tool","start":{"args":[]}})", "missing field `cmd` at line 1 column 54"},
        {R"({"id":"a","name":"A","kind":"tool","start":{"cmd":"x","args":null}})",
         "invalid type: null, expected a sequence at line 1 column 65"},
        {R"({"id":5,"name":"A","kind":"tool"})", "invalid type: integer `5`, expected a string at line 1 column 8"},
        {R"({"id":"a","name":"A","kind":"tool","start_grace_s":10.5})",
         "invalid type: floating point `10.5`, expected u64 at line 1 column 56"},
        {R"({"id":"a","name":"A","kind":"tool","start_grace_s":-1})",
         "invalid value: integer `-1`, expected u64 at line 1 column 54"},
        {R"({"id":"a","name":"A","kind":"tool","start_grace_s":"45"})",
         "invalid type: string \"45\", expected u64 at line 1 column 55"},
        {R"({"id":"a","name":"A","kind":"tool","start_grace_s":1e2})",
         "invalid type: floating point `100`, expected u64 at line 1 column 55"},
        {R"({"id":"a","name":"A","kind":"tool","resources":{"ram_mb":18446744073709551616}})",
         "invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 column 78"},
        {R"({"id":"a","name":"A","kind":"tool","health":"process"})",
         "invalid type: string \"process\", expected enum Health at line 1 column 53"},
        {R"({"id":"a","name":"A","kind":"tool","health":{}})",
         "invalid value: map with 0 entries, expected map with a single key at line 1 column 46"},
        {R"({"id":"a","name":"A","kind":"tool","health":{"process":{},"tcp":{"addr":"x"}}})",
         "invalid value: map with 2 entries, expected map with a single key at line 1 column 77"},
        {R"({"id":"a","name":"A","kind":"tool","health":{"ping":{}}})",
         "unknown variant `ping`, expected one of `http`, `tcp`, `command`, `process` at line 1 column 54"},
        {R"({"id":"a","name":"A","kind":"tool","health":{"http":{"interval_s":5}}})",
         "missing field `url` at line 1 column 68"},
        {R"({"id":"a","name":"A","kind":"tool","health":{"tcp":{}}})", "missing field `addr` at line 1 column 53"},
        {R"({"id":"a","name":"A","kind":"tool","health":{"process":null}})",
         "invalid type: null, expected struct variant Health::Process at line 1 column 59"},
        {R"({"id":"a","name":"A","kind":"tool","probe":"/usr/bin/x"})",
         "invalid type: string \"/usr/bin/x\", expected enum Probe at line 1 column 55"},
        {R"({"id":"a","name":"A","kind":"tool","probe":{"file":"x"}})",
         "unknown variant `file`, expected `command` or `path` at line 1 column 54"},
        {R"({"id":"a","name":"A","kind":"tool","probe":{"path":"x","command":{"cmd":"y"}}})",
         "invalid value: map with 2 entries, expected map with a single key at line 1 column 77"},
        {R"("tool")", "invalid type: string \"tool\", expected struct Manifest at line 1 column 6"},
        {"null", "invalid type: null, expected struct Manifest at line 1 column 4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto m = parse_manifest(c.text);
        ASSERT_FALSE(m);
        EXPECT_EQ(m.error().message(), c.cause);
    }
}

// What the components screen shows of the same refusals: Russian, with the field and what it may hold.
TEST(ManifestFormat, RefusalsReadRussianWithTheFieldAndAllowedValues) {
    const std::pair<const char*, const char*> cases[] = {
        {"{\n  \"id\": \"a\",\n  \"name\": \"A\",\n  \"kind\": \"servise\"\n}",
         "поле «kind»: значения «servise» нет — можно service или tool (строка 4, столбец 19)"},
        {R"({"id":"a","name":"A","kind":"tool","restart":"Always"})",
         "поле «restart»: значения «Always» нет — можно on-failure, always или never (строка 1, столбец 53)"},
        {R"({"id":"a","name":"A","kind":"tool","modes":["Node"]})",
         "поле «modes»: значения «Node» нет — можно recorder, node или standalone (строка 1, столбец 50)"},
        {R"({"id":"a","name":"A","kind":"tool","health":{"ping":{}}})",
         "поле «health»: значения «ping» нет — можно http, tcp, command или process (строка 1, столбец 54)"},
        {R"({"id":"a","name":"A"})", "нет обязательного поля «kind» (строка 1, столбец 21)"},
        {"{\"id\":\"a\",\n\"id\":\"b\",\"name\":\"A\",\"kind\":\"tool\"}", "поле «id» указано дважды (строка 2, столбец 8)"},
        {R"({"id":5,"name":"A","kind":"tool"})", "поле «id»: не тот тип значения — нужно: строка (строка 1, столбец 8)"},
        {R"({"id":"a","name":"A","kind":"tool","start_grace_s":"45"})",
         "поле «start_grace_s»: не тот тип значения — нужно: целое число (строка 1, столбец 55)"},
        {R"({"id":"a","name":"A","kind":"tool","start_grace_s":-1})",
         "поле «start_grace_s»: число вне допустимых пределов (строка 1, столбец 54)"},
        {R"({"id":"a","name":"A","kind":"tool","health":{}})",
         "поле «health»: нужен объект ровно с одним ключом — видом проверки (строка 1, столбец 46)"},
        {"{\"id\":\"a\"", "это не JSON или он оборван (строка 1, столбец 10)"},
    };
    for (const auto& [text, shown] : cases) {
        SCOPED_TRACE(text);
        auto m = parse_manifest(text);
        ASSERT_FALSE(m);
        EXPECT_EQ(manifest_error_text(m.error(), text), shown) << m.error().message();
    }
}

TEST(ManifestFormat, TextThatIsNotOneJsonValue) {
    for (const char* text : {"", "not json", R"({"id":"a",})", R"({"id":"a","name":"A","kind":"tool"} {})",
                             "{\"id\":\"a\",\"name\":\"A\",\"kind\":\"tool\"} // c", "{\"id\":\"a\""}) {
        SCOPED_TRACE(text);
        auto m = parse_manifest(text);
        ASSERT_FALSE(m);
        EXPECT_NE(m.error().message().find("line 1"), std::string::npos) << m.error().message();
    }
    EXPECT_NE(parse_manifest(R"({"id":"a","name":"A","kind":"tool"} {})").error().message().find("end of input"),
              std::string::npos);
    // White space after the object is fine.
    EXPECT_TRUE(parse_manifest("{\"id\":\"a\",\"name\":\"A\",\"kind\":\"tool\"}\r\n\t "));
}
