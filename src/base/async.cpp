#include "base/async.h"

#include "base/log.h"
#include "base/threads.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <list>
#include <map>
#include <vector>
#include <stdexcept>
#include <thread>

#include <pthread.h>

#include <boost/asio/append.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kv {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

void name_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

// ---------------------------------------------------------------------------------------------------
// Parking: waiters of one primitive, each a suspended coroutine's completion handler. The owner's state
// and the waiter list share one std::mutex, so "check, else enqueue" is a single step.

std::atomic<Runtime*> g_current{nullptr};
thread_local Runtime* t_worker_of = nullptr;

std::shared_ptr<std::atomic<bool>> alive_flag_of_current();

// A parked completion handler, type-erased; calling it posts the handler to its own executor. A handler
// whose runtime is already gone is neither posted nor destroyed: both would touch the dead executor
// (destroying a coroutine's handler posts the frame's destruction there), so it is left to leak.
class Handler {
    struct Base {
        virtual ~Base() = default;
        virtual void fire(error_code ec) = 0;
    };
    template <class H>
    struct Impl final : Base {
        H h;
        explicit Impl(H&& x) : h(std::move(x)) {}
        void fire(error_code ec) override {
            auto ex = asio::get_associated_executor(h);
            asio::post(ex, asio::append(std::move(h), ec));
        }
    };

public:
    Handler() = default;
    template <class H>
    explicit Handler(H&& h) : p_(std::make_unique<Impl<std::decay_t<H>>>(std::forward<H>(h))), alive_(alive_flag_of_current()) {}
    Handler(Handler&& o) noexcept = default;
    Handler& operator=(Handler&& o) noexcept {
        if (this != &o) {
            drop();
            p_ = std::move(o.p_);
            alive_ = std::move(o.alive_);
        }
        return *this;
    }
    ~Handler() { drop(); }
    explicit operator bool() const { return p_ != nullptr; }
    void operator()(error_code ec) {
        auto p = std::move(p_);
        if (!p) return;
        if (alive_ && !*alive_) {
            leak(std::move(p));
            return;
        }
        p->fire(ec);
    }

private:
    void drop() {
        if (p_ && alive_ && !*alive_) leak(std::move(p_));
        p_.reset();
    }
    // Kept reachable on purpose, so that leak checkers see them as held rather than lost.
    static void leak(std::unique_ptr<Base> p) {
        static std::mutex m;
        static auto* kept = new std::vector<Base*>();
        std::lock_guard l(m);
        kept->push_back(p.release());
    }
    std::unique_ptr<Base> p_;
    std::shared_ptr<std::atomic<bool>> alive_;
};

template <class H>
Handler erase(H&& handler) {
    return Handler(std::forward<H>(handler));
}

struct Waiter {
    Handler h;
};
using WaiterPtr = std::shared_ptr<Waiter>;

struct Parking {
    std::mutex m;
    std::list<WaiterPtr> waiters;

    // Takes the first waiter out (lock held); an empty pointer when there is none.
    Handler pop_front_locked() {
        while (!waiters.empty()) {
            auto w = std::move(waiters.front());
            waiters.pop_front();
            if (w->h) return std::move(w->h);
        }
        return {};
    }
};

void complete(Handler h, error_code ec = {}) {
    if (h) h(ec);
}

// Suspends until a waker completes the handler, unless `ready()` (called with the lock held) says the
// wait is already over. A cancelled wait removes itself and resumes with operation_aborted.
// Not a coroutine itself, and callers keep its arguments in named locals: GCC 12 mishandles
// temporaries with destructors inside a co_await expression.
template <class Ready>
Task<void> park(std::shared_ptr<Parking> p, Ready ready) {
    return asio::async_initiate<const asio::use_awaitable_t<>, void(error_code)>(
        [p, ready = std::move(ready)](auto handler) mutable {
            std::unique_lock l(p->m);
            if (ready()) {
                l.unlock();
                complete(erase(std::move(handler)));
                return;
            }
            auto slot = asio::get_associated_cancellation_slot(handler);
            auto w = std::make_shared<Waiter>();
            w->h = erase(std::move(handler));
            p->waiters.push_back(w);
            if (slot.is_connected()) {
                slot.assign([p, weak = std::weak_ptr<Waiter>(w)](asio::cancellation_type) {
                    std::unique_lock l(p->m);
                    auto w = weak.lock();
                    if (!w || !w->h) return;
                    auto h = std::move(w->h);
                    p->waiters.remove(w);
                    l.unlock();
                    complete(std::move(h), asio::error::operation_aborted);
                });
            }
        },
        asio::use_awaitable);
}

// ---------------------------------------------------------------------------------------------------
// Blocking pool: grows a thread whenever more jobs wait than threads are idle; idle threads leave.

class BlockingPool {
public:
    BlockingPool(int max, Duration idle) : max_(max < 1 ? 1 : max), idle_timeout_(idle) {}
    ~BlockingPool() { shutdown(); }

    // Lets the queued and running jobs finish and waits for every thread to end, its thread-locals (and what
    // libraries keep per thread) destroyed.
    void shutdown() {
        std::vector<std::thread> ended;
        {
            std::unique_lock l(m_);
            stop_ = true;
            cv_.notify_all();
            gone_.wait(l, [&] { return threads_ == 0; });
            closed_ = true;
            ended.swap(ended_);
        }
        for (auto& t : ended) t.join();
    }

    void submit(std::function<void()> job) {
        std::vector<std::thread> ended;
        {
            std::unique_lock l(m_);
            if (closed_) {
                // Nothing would ever run it: dropped outside the lock, since its captures may submit again.
                l.unlock();
                job = nullptr;
                return;
            }
            q_.push_back(std::move(job));
            if (q_.size() > static_cast<std::size_t>(idle_) && threads_ < max_) {
                ++threads_;
                // Under the lock, so the thread finds its own handle when it leaves.
                std::thread t([this] { loop(); });
                running_.emplace(t.get_id(), std::move(t));
            } else {
                cv_.notify_one();
            }
            ended.swap(ended_);
        }
        for (auto& t : ended) t.join();
    }

    int threads() const {
        std::lock_guard l(m_);
        return threads_;
    }

private:
    void loop() {
        name_thread("kv-blocking");
        std::unique_lock l(m_);
        for (;;) {
            if (q_.empty()) {
                if (stop_) break;
                ++idle_;
                bool woke = cv_.wait_for(l, idle_timeout_, [&] { return !q_.empty() || stop_; });
                --idle_;
                if (!woke) break;
                continue;
            }
            auto job = std::move(q_.front());
            q_.pop_front();
            l.unlock();
            job();
            job = nullptr;
            l.lock();
        }
        // A leaving thread is joined by the next submit or the shutdown, never left detached.
        if (auto self = running_.find(std::this_thread::get_id()); self != running_.end()) {
            ended_.push_back(std::move(self->second));
            running_.erase(self);
        }
        --threads_;
        gone_.notify_all();
    }

    mutable std::mutex m_;
    std::condition_variable cv_, gone_;
    std::deque<std::function<void()>> q_;
    std::map<std::thread::id, std::thread> running_;
    std::vector<std::thread> ended_;
    int threads_ = 0, idle_ = 0;
    bool stop_ = false;
    bool closed_ = false;  // shut down: no thread is left to run a job
    int max_;
    Duration idle_timeout_;
};

// The dispatcher thread used as the main-thread executor when no GUI loop is plugged in.
class Dispatcher {
public:
    Dispatcher() : t_([this] { loop(); }) {}
    ~Dispatcher() {
        {
            std::lock_guard l(m_);
            stop_ = true;
        }
        cv_.notify_all();
        t_.join();
    }
    void post(std::function<void()> job) {
        {
            std::lock_guard l(m_);
            q_.push_back(std::move(job));
        }
        cv_.notify_one();
    }

private:
    void loop() {
        name_thread("kv-main");
        std::unique_lock l(m_);
        for (;;) {
            cv_.wait(l, [&] { return stop_ || !q_.empty(); });
            if (q_.empty()) return;
            auto job = std::move(q_.front());
            q_.pop_front();
            l.unlock();
            try {
                job();
            } catch (const std::exception& e) {
                log::warn("base", fmt::format("main-thread job failed: {}", e.what()));
            }
            l.lock();
        }
    }

    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> q_;
    bool stop_ = false;
    std::thread t_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Runtime

struct Runtime::Impl {
    asio::io_context ioc;
    asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
    std::vector<std::thread> workers;
    BlockingPool pool;
    std::mutex main_m;
    std::function<void(std::function<void()>)> main_dispatch;
    std::unique_ptr<Dispatcher> dispatcher;
    bool stopped = false;  // under main_m: the runtime is going away and takes no more main-thread jobs
    std::atomic<bool> stopping{false};  // the workers are stopping: nothing waited for on them would end
    std::atomic<bool> shut_down{false};
    std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);
    // The stop of every blocking job that brings none of its own.
    StopFlag ending = make_stop_flag();

    Impl(const RuntimeOptions& o) : ioc(o.workers), pool(o.blocking_max, o.blocking_idle) {}
};

Runtime::Runtime(RuntimeOptions options) : impl_(std::make_unique<Impl>(options)) {
    if (options.main_dispatcher) impl_->dispatcher = std::make_unique<Dispatcher>();
    int n = options.workers < 1 ? 1 : options.workers;
    for (int i = 0; i < n; ++i) {
        impl_->workers.emplace_back([this, i] {
            char name[16];
            std::snprintf(name, sizeof name, "kv-worker-%d", i);
            name_thread(name);
            t_worker_of = this;
            impl_->ioc.run();
        });
    }
    previous_ = g_current.exchange(this);
}

Runtime::~Runtime() {
    // This runtime stays current until its last thread is gone: a late call from one of them must find it,
    // not build a fallback runtime that nothing would ever stop.
    shutdown();
    Runtime* self = this;
    g_current.compare_exchange_strong(self, previous_);
    // impl_ goes last: the io_context drops what is left.
}

void Runtime::shutdown() {
    if (impl_->shut_down.exchange(true)) return;
    impl_->stopping = true;
    end_blocking_waits();
    impl_->work.reset();
    impl_->ioc.stop();
    for (auto& t : impl_->workers) t.join();
    *impl_->alive = false;
    std::unique_ptr<Dispatcher> dispatcher;
    {
        std::lock_guard l(impl_->main_m);
        impl_->stopped = true;
        dispatcher = std::move(impl_->dispatcher);
        impl_->main_dispatch = nullptr;
    }
    dispatcher.reset();  // runs what was queued; what those jobs post now is refused
    impl_->pool.shutdown();
}

void Runtime::end_blocking_waits() { impl_->ending->store(true); }

asio::any_io_executor Runtime::executor() { return impl_->ioc.get_executor(); }
int Runtime::blocking_threads() const { return impl_->pool.threads(); }

namespace {
std::shared_ptr<std::atomic<bool>> alive_flag_of_current() {
    Runtime* rt = t_worker_of ? t_worker_of : g_current.load();
    return rt ? rt->impl().alive : nullptr;
}
}  // namespace

Runtime& runtime() {
    if (auto* rt = g_current.load()) return *rt;
    // Made on first use and kept to the end of the process; never destroyed, so that late users
    // during static destruction find it still there.
    static Runtime* fallback = new Runtime();
    return *fallback;
}

void set_main_dispatcher(Runtime& rt, std::function<void(std::function<void()>)> dispatch) {
    std::lock_guard l(rt.impl().main_m);
    rt.impl().main_dispatch = std::move(dispatch);
}

void post_main(std::function<void()> job) {
    auto& impl = runtime().impl();
    std::function<void(std::function<void()>)> d;
    {
        std::lock_guard l(impl.main_m);
        if (impl.stopped) return;  // the runtime is going away: the job is dropped
        d = impl.main_dispatch;
        if (!d) {
            if (!impl.dispatcher) impl.dispatcher = std::make_unique<Dispatcher>();
            impl.dispatcher->post(std::move(job));
            return;
        }
    }
    d(std::move(job));
}

// ---------------------------------------------------------------------------------------------------
// Tasks

struct TaskHandle::State {
    asio::strand<asio::io_context::executor_type> strand;
    asio::cancellation_signal cancel;
    std::atomic<bool> finished{false};
    bool ok = false;
    Signal done;
    explicit State(asio::strand<asio::io_context::executor_type> s) : strand(std::move(s)) {}
};

void TaskHandle::abort() const {
    if (!state_ || state_->finished) return;
    auto st = state_;
    asio::post(st->strand, [st] { st->cancel.emit(asio::cancellation_type::all); });
}

bool TaskHandle::is_finished() const { return !state_ || state_->finished; }

Task<bool> TaskHandle::join() const {
    if (!state_) co_return true;
    auto st = state_;
    co_await st->done.wait_past(0);
    co_return st->ok;
}

TaskHandle spawn(Task<void> task, const char* name) {
    auto& rt = runtime();
    auto st = std::make_shared<TaskHandle::State>(asio::make_strand(rt.impl().ioc));
    asio::co_spawn(st->strand, std::move(task),
                   asio::bind_cancellation_slot(st->cancel.slot(), [st, name](std::exception_ptr e) {
                       if (e) {
                           try {
                               std::rethrow_exception(e);
                           } catch (const boost::system::system_error& se) {
                               if (se.code() != asio::error::operation_aborted)
                                   log::warn("base", fmt::format("задача {} упала: {}", name, se.what()));
                           } catch (const std::exception& ex) {
                               log::warn("base", fmt::format("задача {} упала: {}", name, ex.what()));
                           } catch (...) {
                               log::warn("base", fmt::format("задача {} упала", name));
                           }
                       }
                       st->ok = !e;
                       st->finished = true;
                       st->done.close();
                   }));
    return TaskHandle(st);
}

namespace detail {

void rethrow_if(const std::exception_ptr& e) {
    if (e) std::rethrow_exception(e);
}

Task<void> run_blocking(std::function<void()> job) {
    auto& rt = runtime();
    return asio::async_initiate<const asio::use_awaitable_t<>, void(error_code)>(
        [&rt, job = std::move(job)](auto handler) mutable {
            auto h = std::make_shared<Handler>(erase(std::move(handler)));
            rt.impl().pool.submit([job = std::move(job), h, ending = rt.impl().ending]() mutable {
                {
                    StopScope scope(ending);
                    job();
                }
                complete(std::move(*h));
            });
        },
        asio::use_awaitable);
}

void block_on_void(Task<void> task) {
    auto& rt = runtime();
    if (t_worker_of == &rt) throw std::logic_error("block_on called on a worker thread of the runtime");
    if (rt.impl().stopping) throw std::logic_error("block_on called while the runtime shuts down");
    std::promise<void> p;
    auto f = p.get_future();
    asio::co_spawn(asio::make_strand(rt.impl().ioc), std::move(task), [&p](std::exception_ptr e) {
        if (e) p.set_exception(e);
        else p.set_value();
    });
    f.get();
}

Task<bool> within(Duration d, Task<void> task) {
    using namespace asio::experimental::awaitable_operators;
    // The task's own exception must end the race at once, so it is caught inside and rethrown here.
    std::exception_ptr err;
    auto guarded = [](Task<void> t, std::exception_ptr& e) -> Task<void> {
        try {
            co_await std::move(t);
        } catch (...) {
            e = std::current_exception();
        }
    }(std::move(task), err);
    auto nap = sleep_for(d);
    auto race = std::move(guarded) || std::move(nap);
    auto r = co_await std::move(race);
    if (r.index() != 0) co_return false;  // the task was cancelled; its cancellation error is no news
    rethrow_if(err);
    co_return true;
}

}  // namespace detail

void spawn_blocking_detached(std::function<void()> job) {
    runtime().impl().pool.submit([job = std::move(job), ending = runtime().impl().ending] {
        StopScope scope(ending);
        try {
            job();
        } catch (const std::exception& e) {
            log::warn("base", fmt::format("фоновая работа упала: {}", e.what()));
        }
    });
}

// ---------------------------------------------------------------------------------------------------
// Timers

Task<void> sleep_for(Duration d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

struct Interval::Impl {
    Duration period;
    std::chrono::steady_clock::time_point next;
    bool first = true;
};

Interval::Interval(Duration period) : impl_(std::make_unique<Impl>()) {
    impl_->period = period;
    impl_->next = std::chrono::steady_clock::now();
}
Interval::~Interval() = default;
Interval::Interval(Interval&&) noexcept = default;

Task<void> Interval::tick() {
    auto now = std::chrono::steady_clock::now();
    if (impl_->first) {
        impl_->first = false;
        impl_->next = now + impl_->period;
        co_return;
    }
    if (impl_->next > now) {
        asio::steady_timer t(co_await asio::this_coro::executor, impl_->next);
        co_await t.async_wait(asio::use_awaitable);
        impl_->next += impl_->period;
    } else {
        // Behind schedule: tick now and count the period from here.
        impl_->next = now + impl_->period;
    }
}

// ---------------------------------------------------------------------------------------------------
// AsyncMutex

struct AsyncMutex::Impl : Parking {
    bool locked = false;
};

AsyncMutex::AsyncMutex() : impl_(std::make_shared<Impl>()) {}
AsyncMutex::~AsyncMutex() = default;

Task<AsyncMutex::Guard> AsyncMutex::lock() {
    auto impl = impl_;
    auto ready = [impl] {
        if (impl->locked) return false;
        impl->locked = true;
        return true;
    };
    auto op = park(std::static_pointer_cast<Parking>(impl), ready);
    co_await std::move(op);
    // Resumed either at once or by unlock(), which handed the lock over without releasing it.
    co_return Guard(this);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
    std::lock_guard l(impl_->m);
    if (impl_->locked) return std::nullopt;
    impl_->locked = true;
    return Guard(this);
}

AsyncMutex::Guard AsyncMutex::blocking_lock() {
    if (auto g = try_lock()) return std::move(*g);
    return block_on(lock());
}

void AsyncMutex::unlock() {
    std::unique_lock l(impl_->m);
    auto h = impl_->pop_front_locked();
    if (!h) {
        impl_->locked = false;
        return;
    }
    l.unlock();
    complete(std::move(h));
}

// ---------------------------------------------------------------------------------------------------
// Notify

struct Notify::Impl : Parking {
    bool permit = false;
};

Notify::Notify() : impl_(std::make_shared<Impl>()) {}
Notify::~Notify() = default;

namespace {
// The first waiter gets the permit, or the permit stays for the next one to come.
template <class NotifyImpl>
void give_permit(NotifyImpl& impl) {
    std::unique_lock l(impl.m);
    auto h = impl.pop_front_locked();
    if (!h) {
        impl.permit = true;
        return;
    }
    l.unlock();
    complete(std::move(h));
}
}  // namespace

void Notify::notify_one() { give_permit(*impl_); }

void Notify::notify_waiters() {
    std::vector<Handler> hs;
    {
        std::lock_guard l(impl_->m);
        while (auto h = impl_->pop_front_locked()) hs.push_back(std::move(h));
    }
    for (auto& h : hs) complete(std::move(h));
}

Task<void> Notify::notified() {
    auto impl = impl_;
    auto ready = [impl] { return std::exchange(impl->permit, false); };
    auto op = park(std::static_pointer_cast<Parking>(impl), ready);
    co_await std::move(op);
    // Granted just as the wait was cancelled (its time-out fired, its task was aborted): the caller will not
    // act on the wake-up, so the permit goes on to the next waiter, as a cancelled lock hands the mutex on.
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
        give_permit(*impl);
        throw boost::system::system_error(asio::error::operation_aborted);
    }
}

// ---------------------------------------------------------------------------------------------------
// Signal

struct Signal::Impl : Parking {
    std::uint64_t value = 0;
    bool closed = false;
};

Signal::Signal() : impl_(std::make_shared<Impl>()) {}
Signal::~Signal() = default;

static void wake_all(Parking& p, std::unique_lock<std::mutex>& l) {
    std::vector<Handler> hs;
    while (auto h = p.pop_front_locked()) hs.push_back(std::move(h));
    l.unlock();
    for (auto& h : hs) complete(std::move(h));
}

void Signal::bump() {
    std::unique_lock l(impl_->m);
    ++impl_->value;
    wake_all(*impl_, l);
}

void Signal::close() {
    std::unique_lock l(impl_->m);
    impl_->closed = true;
    wake_all(*impl_, l);
}

std::uint64_t Signal::value() const {
    std::lock_guard l(impl_->m);
    return impl_->value;
}

bool Signal::closed() const {
    std::lock_guard l(impl_->m);
    return impl_->closed;
}

Task<std::uint64_t> Signal::wait_past(std::uint64_t seen) {
    auto impl = impl_;
    auto ready = [impl, seen] { return impl->value > seen || impl->closed; };
    auto op = park(std::static_pointer_cast<Parking>(impl), ready);
    co_await std::move(op);
    std::lock_guard l(impl->m);
    co_return impl->value;
}

}  // namespace kv
