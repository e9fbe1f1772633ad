#pragma once
// A credential store for tests, with scripted behaviour per call, and a guard that installs it as the
// process-wide store. Usable by the tests of every module that reads secrets.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/credentials.h"

namespace kv::platform::fake {

// How one call behaves.
enum class Behaviour {
    answer,   // as a store would: reads give the held value (or no entry), writes and removals take effect
    missing,  // reads find no entry; writes and removals as `answer`
    fail,     // the call fails: reads report a failure, writes are not stored, removals report failure
    invalid,  // reads find an entry whose bytes are not UTF-8 text; writes and removals as `answer`
    hang,     // the call never returns until release() (or the guard ends)
    late,     // as `answer`, after `delay`
    die,      // the calling thread is torn down without an answer
};

struct Step {
    Behaviour behaviour = Behaviour::answer;
    std::chrono::milliseconds delay{0};  // for `late`
};

class FakeCredentialStore final : public CredentialStore {
public:
    enum class Op { read, write, remove };
    // One call as the store saw it. Values are never recorded, so no test can print one by accident.
    struct Call {
        Op op;
        std::string name;
        std::string thread;  // the calling thread's name
    };

    // Appends steps for the next calls, in call order; once they are used up, every call takes the default.
    void script(std::vector<Step> steps);
    void set_default(Step step);
    // Ends every hang, now and later.
    void release();

    // What the store holds.
    void put(const std::string& name, const std::string& value);
    std::map<std::string, std::string> entries() const;
    std::vector<Call> calls() const;
    std::size_t count(Op op) const;

    CredentialRead read(const std::string& name) override;
    bool write(const std::string& name, const std::string& value) override;
    bool remove(const std::string& name) override;

private:
    Step next(Op op, const std::string& name);
    void wait_out(const Step& step);

    mutable std::mutex mutex_;
    std::condition_variable released_cv_;
    bool released_ = false;
    std::deque<Step> script_;
    Step default_{};
    std::map<std::string, std::string> entries_;
    std::vector<Call> calls_;
};

// Installs a fresh fake as the process-wide credential store for its lifetime, then puts the previous one back
// and releases every hang, so abandoned store threads can end.
class ScopedFakeCredentials {
public:
    ScopedFakeCredentials();
    ~ScopedFakeCredentials();
    ScopedFakeCredentials(const ScopedFakeCredentials&) = delete;
    ScopedFakeCredentials& operator=(const ScopedFakeCredentials&) = delete;

    FakeCredentialStore& operator*() const { return *store_; }
    FakeCredentialStore* operator->() const { return store_.get(); }

private:
    std::shared_ptr<FakeCredentialStore> store_;
    std::shared_ptr<CredentialStore> previous_;
};

}  // namespace kv::platform::fake
