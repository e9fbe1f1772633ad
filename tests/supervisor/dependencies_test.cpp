#include "supervisor/dependencies.h"

#include <gtest/gtest.h>

using namespace kv;

namespace {

// "a" is a tool with no dependencies; "a:b,c" depends on b and c; "s!" is a service without a start command;
// "s" a service with one.
std::vector<Manifest> set(std::initializer_list<std::string_view> specs) {
    std::vector<Manifest> out;
    for (std::string_view spec : specs) {
        Manifest m;
        m.kind = ComponentKind::tool;
        std::string_view id = spec.substr(0, spec.find(':'));
        if (id.ends_with('!')) {
            m.kind = ComponentKind::service;
            id.remove_suffix(1);
        } else if (id == "s") {
            m.kind = ComponentKind::service;
            m.start = Command{.cmd = "run"};
        }
        m.id = m.name = std::string(id);
        if (auto colon = spec.find(':'); colon != std::string_view::npos) {
            std::string_view deps = spec.substr(colon + 1);
            for (std::size_t at = 0; at <= deps.size();) {
                std::size_t comma = std::min(deps.find(',', at), deps.size());
                m.depends_on.emplace_back(deps.substr(at, comma - at));
                at = comma + 1;
            }
        }
        out.push_back(std::move(m));
    }
    return out;
}

std::vector<std::string> ids(const std::vector<Manifest>& list) {
    std::vector<std::string> out;
    for (const Manifest& m : list) out.push_back(m.id);
    return out;
}

std::string check_text(const std::vector<Manifest>& list) {
    auto r = check_manifests(list);
    if (!r) return r.error().message();
    EXPECT_EQ(*r, list);  // accepted unchanged, in its order
    return "ok";
}

}  // namespace

TEST(DependencyOrder, RepeatedPassesInListOrder) {
    struct Case {
        std::vector<Manifest> list;
        std::vector<std::string> order;
    };
    const Case cases[] = {
        {{}, {}},
        {set({"a:b", "b", "c:a"}), {"b", "a", "c"}},
        {set({"b", "a:b"}), {"b", "a"}},
        // Placed at once: a later manifest of the same pass may rely on an earlier one.
        {set({"c", "d:c", "e:d"}), {"c", "d", "e"}},
        {set({"x:y,z", "z", "y:z", "w"}), {"z", "y", "w", "x"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(ids(c.list)));
        auto order = start_order(c.list);
        ASSERT_TRUE(order) << order.error().message();
        EXPECT_EQ(ids(*order), c.order);
    }
}

TEST(DependencyOrder, CycleNamesEveryUnplacedIdInListOrder) {
    auto self = start_order(set({"a:a"}));
    ASSERT_FALSE(self);
    EXPECT_EQ(self.error().message(), "цикл в зависимостях: a");
    auto ring = start_order(set({"a:b", "b:a", "c:a", "d"}));
    ASSERT_FALSE(ring);
    EXPECT_TRUE(ring.error().is<supervisor_error::DependencyCycle>());
    EXPECT_EQ(ring.error().message(), "цикл в зависимостях: a, b, c");
    // An unknown dependency leaves its manifest unplaced too (check_manifests reports it first).
    EXPECT_EQ(start_order(set({"a", "b:zz", "c:b"})).error().message(), "цикл в зависимостях: b, c");
}

TEST(DependencyOrder, SetChecksInTheirOrder) {
    const std::pair<std::vector<Manifest>, std::string> cases[] = {
        {{}, "ok"},
        {set({"a", "b", "a"}), "компонент a объявлен дважды"},
        // The service comes first in the one pass, so the duplicate after it is never looked at.
        {set({"s!", "a", "a"}), "сервис s не указывает, чем запускаться (start)"},
        {set({"a", "a", "s!"}), "компонент a объявлен дважды"},
        {set({"a!"}), "сервис a не указывает, чем запускаться (start)"},
        {set({"a", "s:a"}), "ok"},  // a tool needs no start
        // The first manifest with an unknown dependency, and its first such entry.
        {set({"a:b,x,y", "b:z"}), "компонент a зависит от неизвестного x"},
        // Unknown dependencies are looked for before cycles.
        {set({"a:b", "b:a", "c:zz"}), "компонент c зависит от неизвестного zz"},
        {set({"a:b", "b:a", "c:zz", "s!"}), "сервис s не указывает, чем запускаться (start)"},
        {set({"a:b", "b:c", "c:a"}), "цикл в зависимостях: a, b, c"},
    };
    for (const auto& [list, want] : cases) {
        SCOPED_TRACE(::testing::PrintToString(ids(list)));
        EXPECT_EQ(check_text(list), want);
    }
}

TEST(ModeComponents, ModesAndEverythingTheyNeed) {
    auto list = set({"rec", "agent:models", "models:gpu", "gpu", "extra"});
    list[0].modes = {Mode::recorder};
    list[1].modes = {Mode::standalone};
    list[2].modes = {Mode::node};
    list[3].modes = {Mode::node};
    // "extra" has no modes: it is in every set.
    EXPECT_EQ(mode_components(list, Mode::recorder), (std::vector<std::string>{"rec", "extra"}));
    EXPECT_EQ(mode_components(list, Mode::node), (std::vector<std::string>{"models", "gpu", "extra"}));
    // A dependency joins whatever its own modes, and so do its dependencies in turn; the answer keeps list order.
    EXPECT_EQ(mode_components(list, Mode::standalone), (std::vector<std::string>{"agent", "models", "gpu", "extra"}));
    for (Mode m : {Mode::recorder, Mode::node, Mode::standalone}) EXPECT_TRUE(mode_components({}, m).empty());
    // Dependencies placed later in the list than their dependents still join, pass after pass.
    auto late = set({"d", "c:d", "b:c", "a:b"});
    for (Manifest& m : late) m.modes = {Mode::node};
    late[3].modes = {Mode::recorder};
    EXPECT_EQ(mode_components(late, Mode::recorder), (std::vector<std::string>{"d", "c", "b", "a"}));
}

TEST(SupervisorErrorTexts, EveryVariant) {
    namespace se = supervisor_error;
    const std::pair<SupervisorError, std::string> cases[] = {
        {{se::ManifestDir{"/m", "No such file or directory (os error 2)"}},
         "не прочитать каталог манифестов /m: No such file or directory (os error 2)"},
        {{se::ManifestParse{"/m/a.json", json::Error{"missing field `id`", 1, 2}}},
         "манифест /m/a.json не разобрать: missing field `id` at line 1 column 2"},
        {{se::DuplicateId{"a"}}, "компонент a объявлен дважды"},
        {{se::ServiceWithoutStart{"a"}}, "сервис a не указывает, чем запускаться (start)"},
        {{se::UnknownDependency{"a", "b"}}, "компонент a зависит от неизвестного b"},
        {{se::DependencyCycle{{"a", "b"}}}, "цикл в зависимостях: a, b"},
        {{se::UnknownComponent{"A"}}, "нет компонента A"},
        {{se::NotAService{"ffmpeg"}}, "компонент ffmpeg — не сервис, его нельзя запускать"},
        {{se::Spawn{"gw", "node", "Permission denied (os error 13)"}}, "не запустить gw (node): Permission denied (os error 13)"},
        {{se::Stop{"gw", "Operation not permitted (os error 1)"}}, "не остановить gw: Operation not permitted (os error 1)"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.message(), text);
}
