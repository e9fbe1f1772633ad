#include "panels/view.h"

namespace kv::panels {

PanelView panel_view(const Panel& panel, const FetchOptions& options) {
    PanelView view{panel, std::nullopt, std::nullopt};
    if (!panel.spec) {
        view.error = std::string(kNoRuleYet);
        return view;
    }
    auto series = fetch_series(panel, *panel.spec, options);
    if (series) view.series = std::move(*series);
    else view.error = series.error().message();
    return view;
}

std::vector<PanelView> panels_view(const FetchOptions& options) {
    std::vector<PanelView> views;
    for (const Panel& p : load_panels()) views.push_back(panel_view(p, options));
    return views;
}

}  // namespace kv::panels
