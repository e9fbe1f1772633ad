#include "platform/linux/web_extension/sans_pruning.h"

#include <memory>
#include <set>
#include <string_view>

namespace kv::web_fonts {
namespace {

// Fontconfig's objects, each freed by its own function.
template <auto destroy>
struct Free {
    void operator()(auto* p) const { destroy(p); }
};
using Pattern = std::unique_ptr<FcPattern, Free<FcPatternDestroy>>;
using FontSet = std::unique_ptr<FcFontSet, Free<FcFontSetDestroy>>;
using ObjectSet = std::unique_ptr<FcObjectSet, Free<FcObjectSetDestroy>>;
using Config = std::unique_ptr<FcConfig, Free<FcConfigDestroy>>;

// Family names compared as fontconfig compares them: case and spaces aside.
std::string family_key(std::string_view name) {
    std::string packed;
    for (char c : name)
        if (c != ' ') packed.push_back(c);
    FcChar8* lower = FcStrDowncase(reinterpret_cast<const FcChar8*>(packed.c_str()));
    if (!lower) return packed;
    std::string key(reinterpret_cast<const char*>(lower));
    FcStrFree(lower);
    return key;
}

std::set<std::string> installed_families(FcConfig* config) {
    std::set<std::string> keys;
    Pattern any(FcPatternCreate());
    ObjectSet family(FcObjectSetBuild(FC_FAMILY, nullptr));
    if (!any || !family) return keys;
    FontSet fonts(FcFontList(config, any.get(), family.get()));
    if (!fonts) return keys;
    for (int i = 0; i < fonts->nfont; ++i) {
        FcChar8* name = nullptr;
        for (int k = 0; FcPatternGetString(fonts->fonts[i], FC_FAMILY, k, &name) == FcResultMatch; ++k)
            keys.insert(family_key(reinterpret_cast<const char*>(name)));
    }
    return keys;
}

}  // namespace

std::string xml_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

std::string marked_config(std::string_view system_file) {
    std::string mark = xml_text(kMark);
    return "<?xml version=\"1.0\"?>\n<fontconfig>\n"
           "  <match target=\"pattern\">\n"
           "    <test qual=\"first\" name=\"family\"><string>sans-serif</string></test>\n"
           "    <edit name=\"family\" mode=\"append_last\" binding=\"weak\"><string>" + mark + "</string></edit>\n"
           "  </match>\n"
           "  <include ignore_missing=\"no\">" + xml_text(system_file) + "</include>\n"
           "</fontconfig>\n";
}

std::string pruning_rules(FcConfig* config) {
    static constexpr std::string_view kGeneric[] = {"sans-serif", "serif",  "monospace", "cursive", "fantasy",
                                                    "system-ui",  "emoji", "math",      "fangsong"};
    std::string mark = xml_text(kMark);
    std::string rules = "<?xml version=\"1.0\"?>\n<fontconfig>\n";
    Pattern request(FcPatternCreate());
    if (request && FcPatternAddString(request.get(), FC_FAMILY, reinterpret_cast<const FcChar8*>("sans-serif")) &&
        FcConfigSubstitute(config, request.get(), FcMatchPattern)) {
        std::set<std::string> installed = installed_families(config);
        std::set<std::string> kept{family_key(kMark)};
        for (std::string_view g : kGeneric) kept.insert(family_key(g));
        FcChar8* name = nullptr;
        // One rule for each place a family takes in the list: a rule drops the first value it finds.
        for (int i = 0; FcPatternGetString(request.get(), FC_FAMILY, i, &name) == FcResultMatch; ++i) {
            std::string key = family_key(reinterpret_cast<const char*>(name));
            if (installed.contains(key) || kept.contains(key)) continue;
            // The family's test first: a deletion takes the value the rule's first test on the family found.
            rules += "  <match target=\"pattern\"><test name=\"family\"><string>" +
                     xml_text(reinterpret_cast<const char*>(name)) +
                     "</string></test><test name=\"family\"><string>" + mark +
                     "</string></test><edit name=\"family\" mode=\"delete\"/></match>\n";
        }
    }
    rules += "  <match target=\"pattern\"><test name=\"family\"><string>" + mark +
             "</string></test><edit name=\"family\" mode=\"delete\"/></match>\n</fontconfig>\n";
    return rules;
}

FcConfig* pruned_config() {
    FcChar8* file = FcConfigFilename(nullptr);
    if (!file) return nullptr;
    std::string system_file(reinterpret_cast<const char*>(file));
    FcStrFree(file);
    Config config(FcConfigCreate());
    if (!config) return nullptr;
    std::string start = marked_config(system_file);
    if (!FcConfigParseAndLoadFromMemory(config.get(), reinterpret_cast<const FcChar8*>(start.c_str()), FcTrue) ||
        !FcConfigBuildFonts(config.get()))
        return nullptr;
    std::string rules = pruning_rules(config.get());
    if (!FcConfigParseAndLoadFromMemory(config.get(), reinterpret_cast<const FcChar8*>(rules.c_str()), FcTrue))
        return nullptr;
    return config.release();
}

}  // namespace kv::web_fonts
