#pragma once
// The async runtime every subsystem shares: worker threads running C++20 coroutines (Boost.Asio
// awaitables), a growable pool for blocking work, a main-thread executor, and the primitives the
// subsystems synchronise with (AsyncMutex, Notify, Watch, Broadcast, timers, timeouts).
//
// Only <boost/asio/awaitable.hpp> is exposed here; everything else of Asio stays in async.cpp.
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace kv {

template <class T = void>
using Task = boost::asio::awaitable<T>;

using Duration = std::chrono::steady_clock::duration;

// ---------------------------------------------------------------------------------------------------
// Runtime

struct RuntimeOptions {
    int workers = 2;               // threads running the io_context
    int blocking_max = 256;        // upper bound of threads in the blocking pool
    Duration blocking_idle = std::chrono::seconds(10);  // an idle blocking thread exits after this
    bool main_dispatcher = true;   // start a dispatcher thread as the main-thread executor
};

// One process-wide runtime. Constructing one makes it current (runtime() returns it) until it is
// destroyed; the previous one becomes current again. Destruction stops the workers, waits for running
// blocking jobs and joins every thread. When no runtime was constructed, runtime() makes a default one
// that lives until the process ends.
class Runtime {
public:
    explicit Runtime(RuntimeOptions options = {});
    ~Runtime();
    // What destruction does to the threads, without destroying anything: the workers stop, the main-thread
    // executor runs what it holds, the running blocking jobs end and every thread is joined. Tasks still
    // suspended stay where they are, so a runtime kept to the end of the process holds what they hold; jobs
    // handed to it afterwards are dropped. Once only; never from one of its own threads.
    void shutdown();
    // Ends what the blocking jobs wait for (a transfer, a child, a probe): each runs under one stop of the
    // runtime, raised here and by shutdown, so that a quit never waits out a job's own time limit.
    void end_blocking_waits();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    boost::asio::any_io_executor executor();
    // Number of threads currently in the blocking pool (for tests and diagnostics).
    int blocking_threads() const;

    struct Impl;
    Impl& impl() { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
    Runtime* previous_ = nullptr;
};

Runtime& runtime();

// Replaces the main-thread executor: the desktop shell hands in a function that queues a job on the
// GTK loop. Without it a dispatcher thread of the runtime runs the jobs in order.
void set_main_dispatcher(Runtime& rt, std::function<void(std::function<void()>)> dispatch);
// Queues a job on the main-thread executor (jobs run one at a time, in the order queued).
void post_main(std::function<void()> job);

// Handle of a task started with spawn(). Dropping it does not stop the task (detached); abort() asks it
// to stop at its next suspension point.
class TaskHandle {
public:
    TaskHandle() = default;
    void abort() const;
    bool is_finished() const;
    // Waits until the task ended; true when it ran to its end, false when aborted or failed.
    Task<bool> join() const;

    struct State;
    explicit TaskHandle(std::shared_ptr<State> s) : state_(std::move(s)) {}

private:
    std::shared_ptr<State> state_;
};

// Runs the coroutine as a task of the runtime (on its own strand). An exception escaping it is printed
// to standard error with the task's name.
TaskHandle spawn(Task<void> task, const char* name = "task");

// Runs a callable that returns Task<void>, keeping the callable (and so a lambda's captures) alive in
// the task until it ends. Use this form for lambdas with captures: spawn([&] () -> Task<void> {…}) —
// a lambda called on the spot dies at the end of the statement while its coroutine still runs.
template <class F>
    requires std::is_invocable_r_v<Task<void>, F&>
TaskHandle spawn(F f, const char* name = "task") {
    return spawn([](F fn) -> Task<void> { co_await fn(); }(std::move(f)), name);
}

namespace detail {
Task<void> run_blocking(std::function<void()> job);
void rethrow_if(const std::exception_ptr& e);
void block_on_void(Task<void> task);
Task<bool> within(Duration d, Task<void> task);
}  // namespace detail

// Runs a blocking function on the blocking pool and resumes the caller with its result. The pool grows
// when every thread is busy, so a long job never delays a short one. The job is not interrupted when
// the awaiting task is aborted: the task resumes once the job ends.
template <class F>
auto spawn_blocking(F f) -> Task<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    std::exception_ptr err;
    // Named locals rather than temporaries in the co_await: GCC 12 destroys such temporaries twice.
    if constexpr (std::is_void_v<R>) {
        auto op = detail::run_blocking([&] {
            try { f(); } catch (...) { err = std::current_exception(); }
        });
        co_await std::move(op);
        detail::rethrow_if(err);
    } else {
        std::optional<R> out;
        auto op = detail::run_blocking([&] {
            try { out.emplace(f()); } catch (...) { err = std::current_exception(); }
        });
        co_await std::move(op);
        detail::rethrow_if(err);
        co_return std::move(*out);
    }
}

// Starts a blocking job on the pool without waiting for it.
void spawn_blocking_detached(std::function<void()> job);

// Runs the coroutine to its end on the runtime and blocks the calling plain thread meanwhile. Never call
// it from inside a task of the runtime (it would block a worker thread).
template <class T>
T block_on(Task<T> task) {
    if constexpr (std::is_void_v<T>) {
        detail::block_on_void(std::move(task));
    } else {
        std::optional<T> out;
        detail::block_on_void([](Task<T> t, std::optional<T>& o) -> Task<void> {
            o.emplace(co_await std::move(t));
        }(std::move(task), out));
        return std::move(*out);
    }
}

// ---------------------------------------------------------------------------------------------------
// Timers

Task<void> sleep_for(Duration d);

// Runs the task with a time limit: its result, or nullopt when the time ran out first (the task is then
// cancelled at its suspension point). Exceptions of the task pass through.
template <class T>
Task<std::optional<T>> timeout(Duration d, Task<T> task) {
    if constexpr (std::is_void_v<T>) {
        static_assert(!std::is_void_v<T>, "use timeout_void for Task<void>");
    } else {
        std::optional<T> out;
        auto inner = [](Task<T> t, std::optional<T>& o) -> Task<void> {
            o.emplace(co_await std::move(t));
        }(std::move(task), out);
        auto op = detail::within(d, std::move(inner));
        bool done = co_await std::move(op);
        if (!done) co_return std::nullopt;
        co_return std::move(out);
    }
}
// True when the task ended within the time.
inline Task<bool> timeout_void(Duration d, Task<void> task) { return detail::within(d, std::move(task)); }

// A periodic tick. The first tick() completes at once, later ones one period after the previous
// deadline; ticks missed while the owner was busy are skipped, not bunched up.
class Interval {
public:
    explicit Interval(Duration period);
    ~Interval();
    Interval(Interval&&) noexcept;
    Task<void> tick();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// ---------------------------------------------------------------------------------------------------
// AsyncMutex: one holder at a time, waiters served in arrival order; waiting suspends the task and
// blocks no thread. The guard unlocks when it goes out of scope, also while a coroutine unwinds.

class AsyncMutex {
public:
    class Guard {
    public:
        Guard() = default;
        explicit Guard(AsyncMutex* m) : m_(m) {}
        Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
        Guard& operator=(Guard&& o) noexcept {
            if (this != &o) { unlock(); m_ = std::exchange(o.m_, nullptr); }
            return *this;
        }
        ~Guard() { unlock(); }
        void unlock() { if (m_) std::exchange(m_, nullptr)->unlock(); }
        bool owns() const { return m_ != nullptr; }

    private:
        AsyncMutex* m_ = nullptr;
    };

    AsyncMutex();
    ~AsyncMutex();
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    Task<Guard> lock();
    std::optional<Guard> try_lock();
    // For plain threads (main thread, blocking pool): waits on the runtime.
    Guard blocking_lock();

private:
    friend class Guard;
    void unlock();
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

// A value behind an AsyncMutex: lock() yields a guard through which the value is read and changed.
template <class T>
class AsyncLocked {
public:
    class Guard {
    public:
        Guard(AsyncMutex::Guard g, T* v) : g_(std::move(g)), v_(v) {}
        T& operator*() const { return *v_; }
        T* operator->() const { return v_; }

    private:
        AsyncMutex::Guard g_;
        T* v_;
    };

    explicit AsyncLocked(T value = T{}) : value_(std::move(value)) {}
    Task<Guard> lock() {
        auto g = co_await m_.lock();
        co_return Guard(std::move(g), &value_);
    }
    Guard blocking_lock() { return Guard(m_.blocking_lock(), &value_); }

private:
    AsyncMutex m_;
    T value_;
};

// ---------------------------------------------------------------------------------------------------
// Notify: a wake-up signal. notify_one() wakes one waiter, or, when none waits, leaves a single permit
// that the next notified() consumes at once. notify_waiters() wakes all current waiters, leaving no permit.

class Notify {
public:
    Notify();
    ~Notify();
    Notify(const Notify&) = delete;
    Notify& operator=(const Notify&) = delete;
    void notify_one();
    void notify_waiters();
    Task<void> notified();

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

// ---------------------------------------------------------------------------------------------------
// Signal: a counter that waiters can await; the building block of Watch and Broadcast.

class Signal {
public:
    Signal();
    ~Signal();
    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;
    // Raises the counter by one and wakes every waiter.
    void bump();
    // No further bumps: waiters wake and see closed() true.
    void close();
    std::uint64_t value() const;
    bool closed() const;
    // Completes when the counter is above `seen` or the signal is closed; returns the counter.
    Task<std::uint64_t> wait_past(std::uint64_t seen);

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

// ---------------------------------------------------------------------------------------------------
// Watch<T>: a single value with change notification. Receivers read the current value at once and can
// wait for the next change; a receiver that wakes late sees only the newest value.

template <class T>
class Watch {
    struct Shared {
        mutable std::mutex m;
        T value;
        Signal changes;
        explicit Shared(T v) : value(std::move(v)) {}
    };

public:
    class Receiver {
    public:
        explicit Receiver(std::shared_ptr<Shared> s) : s_(std::move(s)), seen_(s_->changes.value()) {}
        T borrow() const { std::lock_guard l(s_->m); return s_->value; }
        // Marks the current value seen and returns it.
        T borrow_and_update() { seen_ = s_->changes.value(); return borrow(); }
        bool has_changed() const { return s_->changes.value() != seen_; }
        // Waits for a value newer than the last one seen; false when the sender is gone.
        Task<bool> changed() {
            auto v = co_await s_->changes.wait_past(seen_);
            if (v == seen_) co_return false;
            seen_ = v;
            co_return true;
        }

    private:
        std::shared_ptr<Shared> s_;
        std::uint64_t seen_;
    };

    explicit Watch(T initial = T{}) : s_(std::make_shared<Shared>(std::move(initial))) {}
    ~Watch() { if (s_) s_->changes.close(); }
    Watch(Watch&&) noexcept = default;

    void send(T value) {
        { std::lock_guard l(s_->m); s_->value = std::move(value); }
        s_->changes.bump();
    }
    // Changes the value in place under the lock.
    template <class F>
    void modify(F&& f) {
        { std::lock_guard l(s_->m); f(s_->value); }
        s_->changes.bump();
    }
    T borrow() const { std::lock_guard l(s_->m); return s_->value; }
    Receiver subscribe() const { return Receiver(s_); }

private:
    std::shared_ptr<Shared> s_;
};

// ---------------------------------------------------------------------------------------------------
// Broadcast<T>: every receiver gets every value sent after it subscribed, from a bounded buffer. A
// receiver that falls further behind than the buffer holds is told how many values it missed and
// continues with the oldest one still held.

struct RecvError {
    enum Kind { Lagged, Closed } kind;
    std::uint64_t missed = 0;  // for Lagged
};

template <class T>
class Broadcast {
    struct Shared {
        std::mutex m;
        std::deque<T> buf;
        std::uint64_t first_seq = 0;  // sequence number of buf.front()
        std::size_t capacity;
        Signal sent;  // value() == number of values sent
        explicit Shared(std::size_t c) : capacity(c ? c : 1) {}
    };

public:
    class Receiver {
    public:
        explicit Receiver(std::shared_ptr<Shared> s) : s_(std::move(s)) {
            std::lock_guard l(s_->m);
            next_ = s_->first_seq + s_->buf.size();
        }
        // The next value without waiting: nullopt when none is ready yet.
        std::optional<std::expected<T, RecvError>> try_recv() {
            std::lock_guard l(s_->m);
            auto end = s_->first_seq + s_->buf.size();
            if (next_ < s_->first_seq) {
                auto missed = s_->first_seq - next_;
                next_ = s_->first_seq;
                return std::unexpected(RecvError{RecvError::Lagged, missed});
            }
            if (next_ < end) return s_->buf[next_++ - s_->first_seq];
            if (s_->sent.closed()) return std::unexpected(RecvError{RecvError::Closed, 0});
            return std::nullopt;
        }
        Task<std::expected<T, RecvError>> recv() {
            for (;;) {
                if (auto r = try_recv()) co_return std::move(*r);
                co_await s_->sent.wait_past(next_);
            }
        }

    private:
        std::shared_ptr<Shared> s_;
        std::uint64_t next_ = 0;
    };

    explicit Broadcast(std::size_t capacity) : s_(std::make_shared<Shared>(capacity)) {}
    ~Broadcast() { if (s_) s_->sent.close(); }
    Broadcast(Broadcast&&) noexcept = default;

    void send(T value) {
        {
            std::lock_guard l(s_->m);
            s_->buf.push_back(std::move(value));
            if (s_->buf.size() > s_->capacity) { s_->buf.pop_front(); ++s_->first_seq; }
        }
        s_->sent.bump();
    }
    Receiver subscribe() const { return Receiver(s_); }

private:
    std::shared_ptr<Shared> s_;
};

// ---------------------------------------------------------------------------------------------------
// Oneshot<T>: one value handed from one sender to one receiver. The receiver learns when the sender is gone
// without sending, and the sender when nobody listens any more.

template <class T>
class Oneshot {
    struct Shared {
        std::mutex m;
        std::optional<T> value;
        bool receiver_gone = false;
        Signal done;  // bumped by the send, closed when the sender goes
    };

public:
    class Sender {
    public:
        Sender() = default;
        explicit Sender(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
        Sender(Sender&&) noexcept = default;
        Sender& operator=(Sender&& o) noexcept {
            if (this != &o) { release(); s_ = std::move(o.s_); }
            return *this;
        }
        ~Sender() { release(); }
        // False when the receiver is gone (the value is dropped) or a value was sent already.
        bool send(T value) {
            if (!s_) return false;
            {
                std::lock_guard l(s_->m);
                if (s_->receiver_gone || s_->value) return false;
                s_->value.emplace(std::move(value));
            }
            s_->done.bump();
            return true;
        }
        bool receiver_alive() const {
            if (!s_) return false;
            std::lock_guard l(s_->m);
            return !s_->receiver_gone;
        }

    private:
        void release() {
            if (s_) std::exchange(s_, nullptr)->done.close();
        }
        std::shared_ptr<Shared> s_;
    };

    class Receiver {
    public:
        Receiver() = default;
        explicit Receiver(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&& o) noexcept {
            if (this != &o) { release(); s_ = std::move(o.s_); }
            return *this;
        }
        ~Receiver() { release(); }
        // The value, or nullopt once the sender went without sending. Cancellable (timeout()).
        Task<std::optional<T>> recv() {
            auto s = s_;
            if (!s) co_return std::nullopt;
            auto op = s->done.wait_past(0);
            co_await std::move(op);
            std::lock_guard l(s->m);
            co_return std::move(s->value);
        }
        // Without waiting: the value when it is there.
        std::optional<T> try_recv() {
            if (!s_) return std::nullopt;
            std::lock_guard l(s_->m);
            return std::exchange(s_->value, std::nullopt);
        }
        // True once the sender is gone (a value sent before stays readable).
        bool sender_gone() const { return !s_ || s_->done.closed(); }

    private:
        void release() {
            if (!s_) return;
            auto s = std::exchange(s_, nullptr);
            std::lock_guard l(s->m);
            s->receiver_gone = true;
            s->value.reset();
        }
        std::shared_ptr<Shared> s_;
    };

    static std::pair<Sender, Receiver> make() {
        auto s = std::make_shared<Shared>();
        return {Sender(s), Receiver(s)};
    }
};

}  // namespace kv
