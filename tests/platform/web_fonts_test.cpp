// The web processes' font configuration: the generic sans-serif request loses only families no font has, and every
// request, that one included, settles on the same fonts as under the system's own configuration (fontconfig itself,
// with the system's file, is the reference).
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/linux/web_extension/sans_pruning.h"
#include "testing/testing.h"

namespace kv::web_fonts {
namespace {

namespace fs = std::filesystem;

struct Family {
    std::string name;
    bool strong;
    bool operator==(const Family&) const = default;
};

void PrintTo(const Family& f, std::ostream* os) { *os << '"' << f.name << '"' << (f.strong ? "(s)" : "(w)"); }

FcPattern* request(const std::string& family, int weight = FC_WEIGHT_REGULAR, int slant = FC_SLANT_ROMAN,
                   const char* lang = nullptr) {
    FcPattern* p = FcPatternCreate();
    FcPatternAddString(p, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
    FcPatternAddInteger(p, FC_WEIGHT, weight);
    FcPatternAddInteger(p, FC_SLANT, slant);
    if (lang) FcPatternAddString(p, FC_LANG, reinterpret_cast<const FcChar8*>(lang));
    return p;
}

// The families a request holds after the configuration's rules, in order, with how strongly each was bound.
std::vector<Family> families(FcConfig* config, const std::string& family) {
    FcPattern* p = request(family);
    FcConfigSubstitute(config, p, FcMatchPattern);
    std::vector<Family> out;
    FcValue v;
    FcValueBinding binding;
    for (int i = 0; FcPatternGetWithBinding(p, FC_FAMILY, i, &v, &binding) == FcResultMatch; ++i)
        out.push_back({reinterpret_cast<const char*>(v.u.s), binding == FcValueBindingStrong});
    FcPatternDestroy(p);
    return out;
}

std::string font_id(FcPattern* font) {
    FcChar8* file = nullptr;
    int index = 0;
    FcPatternGetString(font, FC_FILE, 0, &file);
    FcPatternGetInteger(font, FC_INDEX, 0, &index);
    return (file ? reinterpret_cast<const char*>(file) : "?") + std::string("#") + std::to_string(index);
}

// What the engine's font manager sees of a request: the font matched, the fallback order, and the families it accepts
// the match from (those up to the last strongly bound one, all of them where none is).
struct Outcome {
    std::string match;
    std::vector<std::string> fallback;
    std::set<std::string> accepted;
    bool operator==(const Outcome&) const = default;
};

std::set<std::string> installed(FcConfig* config) {
    std::set<std::string> names;
    FcPattern* any = FcPatternCreate();
    FcObjectSet* os = FcObjectSetBuild(FC_FAMILY, nullptr);
    FcFontSet* fonts = FcFontList(config, any, os);
    for (int i = 0; fonts && i < fonts->nfont; ++i) {
        FcChar8* name = nullptr;
        for (int k = 0; FcPatternGetString(fonts->fonts[i], FC_FAMILY, k, &name) == FcResultMatch; ++k)
            names.insert(reinterpret_cast<const char*>(name));
    }
    if (fonts) FcFontSetDestroy(fonts);
    FcObjectSetDestroy(os);
    FcPatternDestroy(any);
    return names;
}

Outcome outcome(FcConfig* config, const std::set<std::string>& fonts_have, const std::string& family, int weight,
                int slant, const char* lang) {
    Outcome o;
    FcPattern* p = request(family, weight, slant, lang);
    FcConfigSubstitute(config, p, FcMatchPattern);
    FcDefaultSubstitute(p);
    FcResult result;
    if (FcPattern* font = FcFontMatch(config, p, &result)) {
        o.match = font_id(font);
        FcPatternDestroy(font);
    }
    if (FcFontSet* sorted = FcFontSort(config, p, FcTrue, nullptr, &result)) {
        for (int i = 0; i < sorted->nfont; ++i) o.fallback.push_back(font_id(sorted->fonts[i]));
        FcFontSetDestroy(sorted);
    }
    std::vector<std::pair<std::string, bool>> values;
    FcValue v;
    FcValueBinding binding;
    for (int i = 0; FcPatternGetWithBinding(p, FC_FAMILY, i, &v, &binding) == FcResultMatch; ++i)
        values.emplace_back(reinterpret_cast<const char*>(v.u.s), binding == FcValueBindingStrong);
    std::size_t end = values.size();
    for (std::size_t i = values.size(); i-- > 0;)
        if (values[i].second) {
            end = i + 1;
            break;
        }
    // Only families some font has can be the match's family.
    for (std::size_t i = 0; i < end; ++i)
        if (fonts_have.contains(values[i].first)) o.accepted.insert(values[i].first);
    FcPatternDestroy(p);
    return o;
}

class WebFonts : public ::testing::Test {
protected:
    void TearDown() override { unsetenv("FONTCONFIG_FILE"); }
};

TEST(WebFontsText, IsEscapedForXml) {
    const std::pair<const char*, const char*> cases[] = {
        {"DejaVu Sans", "DejaVu Sans"},
        {"A & B", "A &amp; B"},
        {"<x>", "&lt;x&gt;"},
        {"say \"hi\"", "say &quot;hi&quot;"},
        {"ＭＳ ゴシック", "ＭＳ ゴシック"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(xml_text(in), out) << in;
}

// A small system: one folder of fonts and aliases that put missing families before, between and after a present one,
// some twice, one with characters XML must escape.
TEST_F(WebFonts, DropsOnlyMissingFamiliesFromTheGenericRequest) {
    kv::testing::TempDir temp;
    const fs::path& dir = temp.path();
    fs::create_directories(dir / "cache");
    {
        std::ofstream conf(dir / "fonts.conf");
        conf << "<?xml version=\"1.0\"?>\n<fontconfig>\n"
                "<dir>/usr/share/fonts/truetype/dejavu</dir>\n"
                "<cachedir>" << (dir / "cache").string() << "</cachedir>\n"
                "<alias><family>sans-serif</family><prefer><family>Missing One</family><family>DejaVu Sans</family>"
                "<family>Missing &amp; &lt;Two&gt;</family><family>Missing One</family></prefer>"
                "<default><family>Missing Three</family></default></alias>\n"
                "<alias><family>Named</family><default><family>sans-serif</family></default></alias>\n"
                "<alias><family>Missing One</family><default><family>sans-serif</family></default></alias>\n"
                "</fontconfig>\n";
    }
    setenv("FONTCONFIG_FILE", (dir / "fonts.conf").c_str(), 1);
    FcConfig* stock = FcConfigCreate();
    ASSERT_TRUE(FcConfigParseAndLoad(stock, reinterpret_cast<const FcChar8*>((dir / "fonts.conf").c_str()), FcTrue));
    ASSERT_TRUE(FcConfigBuildFonts(stock));
    FcConfig* pruned = pruned_config();
    ASSERT_NE(pruned, nullptr);

    std::vector<Family> kept;
    for (const Family& f : families(stock, "sans-serif"))
        if (!f.name.starts_with("Missing")) kept.push_back(f);
    ASSERT_GE(kept.size(), 2u);
    EXPECT_EQ(kept.front(), (Family{"DejaVu Sans", false}));
    EXPECT_EQ(families(pruned, "sans-serif"), kept);
    // A request that names a family keeps everything the system's rules gave it, missing families too: whether the
    // named family has a font is for the engine to find out.
    EXPECT_EQ(families(pruned, "Named"), families(stock, "Named"));
    EXPECT_EQ(families(pruned, "Missing One"), families(stock, "Missing One"));
    std::set<std::string> fonts_have = installed(stock);
    for (const char* family : {"sans-serif", "Named", "Missing One", "DejaVu Sans"})
        for (int weight : {FC_WEIGHT_REGULAR, FC_WEIGHT_BOLD})
            EXPECT_EQ(outcome(pruned, fonts_have, family, weight, FC_SLANT_ROMAN, nullptr),
                      outcome(stock, fonts_have, family, weight, FC_SLANT_ROMAN, nullptr))
                << family << " " << weight;
    FcConfigDestroy(pruned);
    FcConfigDestroy(stock);
}

// The machine's own configuration: every family its rules name, every installed one and unknown ones, at several
// weights, slants and languages, match the same fonts in the same fallback order, and the generic request is left
// with no family that lacks a font.
TEST_F(WebFonts, SystemConfigurationMatchesTheSameFonts) {
    FcConfig* stock = FcInitLoadConfigAndFonts();
    ASSERT_NE(stock, nullptr);
    FcConfig* pruned = pruned_config();
    ASSERT_NE(pruned, nullptr);
    std::set<std::string> fonts_have = installed(stock);
    ASSERT_FALSE(fonts_have.empty());

    std::set<std::string> names(fonts_have.begin(), fonts_have.end());
    for (const char* generic : {"sans-serif", "serif", "monospace", "cursive", "fantasy", "system-ui", "emoji"}) {
        names.insert(generic);
        for (const Family& f : families(stock, generic)) names.insert(f.name);
    }
    for (const char* other : {"-apple-system", "BlinkMacSystemFont", "Segoe UI", "ui-monospace", "Korvane Missing",
                              "sans", "mono", "Sans Serif"})
        names.insert(other);

    int compared = 0;
    for (const std::string& name : names)
        for (int weight : {FC_WEIGHT_LIGHT, FC_WEIGHT_REGULAR, FC_WEIGHT_DEMIBOLD, FC_WEIGHT_BOLD})
            for (int slant : {FC_SLANT_ROMAN, FC_SLANT_ITALIC})
                for (const char* lang : {static_cast<const char*>(nullptr), "ru"}) {
                    ASSERT_EQ(outcome(pruned, fonts_have, name, weight, slant, lang),
                              outcome(stock, fonts_have, name, weight, slant, lang))
                        << name << " weight " << weight << " slant " << slant << " lang " << (lang ? lang : "-");
                    ++compared;
                }
    EXPECT_GT(compared, 100);

    std::vector<Family> before = families(stock, "sans-serif"), after = families(pruned, "sans-serif");
    for (const Family& f : after) {
        EXPECT_TRUE(fonts_have.contains(f.name) || f.name == "sans-serif") << f.name;
    }
    bool missing_before = false;
    for (const Family& f : before) missing_before |= !fonts_have.contains(f.name) && f.name != "sans-serif";
    if (missing_before) {
        EXPECT_LT(after.size(), before.size());
    }
    FcConfigDestroy(pruned);
    FcConfigDestroy(stock);
}

}  // namespace
}  // namespace kv::web_fonts
