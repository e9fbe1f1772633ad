#include "platform/fake/credentials_fake.h"

#include <pthread.h>

#include <thread>

namespace kv::platform::fake {

namespace {

std::string thread_name() {
    char buf[32] = {};
    if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) return {};
    return buf;
}

// Thrown to end a store thread without an answer; the thread's own catch-all swallows it.
struct ThreadTornDown {};

}  // namespace

void FakeCredentialStore::script(std::vector<Step> steps) {
    std::lock_guard lock(mutex_);
    script_.insert(script_.end(), steps.begin(), steps.end());
}

void FakeCredentialStore::set_default(Step step) {
    std::lock_guard lock(mutex_);
    default_ = step;
}

void FakeCredentialStore::release() {
    {
        std::lock_guard lock(mutex_);
        released_ = true;
    }
    released_cv_.notify_all();
}

void FakeCredentialStore::put(const std::string& name, const std::string& value) {
    std::lock_guard lock(mutex_);
    entries_[name] = value;
}

std::map<std::string, std::string> FakeCredentialStore::entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

std::vector<FakeCredentialStore::Call> FakeCredentialStore::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::size_t FakeCredentialStore::count(Op op) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const Call& c : calls_) n += (c.op == op);
    return n;
}

Step FakeCredentialStore::next(Op op, const std::string& name) {
    std::lock_guard lock(mutex_);
    calls_.push_back({op, name, thread_name()});
    if (script_.empty()) return default_;
    Step s = script_.front();
    script_.pop_front();
    return s;
}

void FakeCredentialStore::wait_out(const Step& step) {
    if (step.behaviour == Behaviour::hang) {
        std::unique_lock lock(mutex_);
        released_cv_.wait(lock, [&] { return released_; });
    } else if (step.behaviour == Behaviour::late) {
        std::this_thread::sleep_for(step.delay);
    } else if (step.behaviour == Behaviour::die) {
        throw ThreadTornDown{};
    }
}

CredentialRead FakeCredentialStore::read(const std::string& name) {
    Step step = next(Op::read, name);
    wait_out(step);
    switch (step.behaviour) {
        case Behaviour::missing: return {CredentialRead::Status::missing, {}};
        case Behaviour::fail: return {CredentialRead::Status::failed, {}};
        case Behaviour::invalid: return {CredentialRead::Status::found, "\xC3\x28\xFF"};
        default: break;
    }
    std::lock_guard lock(mutex_);
    auto it = entries_.find(name);
    if (it == entries_.end()) return {CredentialRead::Status::missing, {}};
    return {CredentialRead::Status::found, it->second};
}

bool FakeCredentialStore::write(const std::string& name, const std::string& value) {
    Step step = next(Op::write, name);
    wait_out(step);
    if (step.behaviour == Behaviour::fail) return false;
    std::lock_guard lock(mutex_);
    entries_[name] = value;
    return true;
}

bool FakeCredentialStore::remove(const std::string& name) {
    Step step = next(Op::remove, name);
    wait_out(step);
    if (step.behaviour == Behaviour::fail) return false;
    std::lock_guard lock(mutex_);
    entries_.erase(name);
    return true;
}

ScopedFakeCredentials::ScopedFakeCredentials()
    : store_(std::make_shared<FakeCredentialStore>()), previous_(credential_store()) {
    set_credential_store(store_);
}

ScopedFakeCredentials::~ScopedFakeCredentials() {
    store_->release();
    set_credential_store(previous_);
}

}  // namespace kv::platform::fake
