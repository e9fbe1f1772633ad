#pragma once
// What the link runtime's tests share beside the fixed keys of brain/test_keys.h: the settings behind a lock,
// saved on every change as the shell saves them.
#include <mutex>

#include "brain/test_keys.h"
#include "link/key.h"
#include "linkrt/runtime.h"
#include "settings/state.h"

namespace kv::linkrt::testing {

class Host final : public LinkHost {
public:
    explicit Host(Config c) : c_(std::move(c)) {}
    Config config() override {
        std::lock_guard l(m_);
        return c_;
    }
    std::expected<bool, std::string> update_config(const std::function<bool(Config&)>& change) override {
        std::lock_guard l(m_);
        if (!change(c_)) return false;
        if (auto r = save_config(c_, config_path()); !r) return std::unexpected(r.error().message());
        ++saves;
        return true;
    }
    int saves = 0;

private:
    std::mutex m_;
    Config c_;
};

}  // namespace kv::linkrt::testing
