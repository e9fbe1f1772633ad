// The mutation driver that turns a fuzz target (a file defining LLVMFuzzerTestOneInput) into a program that
// runs without libFuzzer: fuzz-<name> [--seconds N] [--seed N] [--runs N] [--max-len N] [--corpus DIR]
// [--seeds DIR] [FILE…].
//
// It first replays every file of the corpus folder (inputs that once failed), then mutates the seeds (and the
// corpus) for the given time: flipped and spliced bytes, truncation, deep nesting, huge numbers, invalid UTF-8
// and NUL bytes. Files named on the command line are replayed alone. A crash, an abort, an escaping exception or
// an input that runs for minutes prints the input in hex and exits 1; a clean run exits 0. The last line always
// gives the number of inputs tried.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
// Optional, as under libFuzzer: called once before the first input.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) __attribute__((weak));

#ifndef KV_FUZZ_NAME
#define KV_FUZZ_NAME "target"
#endif
#ifndef KV_FUZZ_DIR
#define KV_FUZZ_DIR "tests/fuzz"
#endif

namespace {

namespace fs = std::filesystem;
using Bytes = std::string;

// What the signal handler prints: the input being run and the count so far. Plain globals, read only there.
const char* g_input = nullptr;
std::size_t g_input_size = 0;
std::atomic<std::uint64_t> g_tried{0};
std::atomic<std::int64_t> g_started_ms{0};  // when the current input began; 0 between inputs

void put(const char* s, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(2, s, n);
        if (w <= 0) return;
        s += w;
        n -= static_cast<std::size_t>(w);
    }
}
void put(const char* s) { put(s, std::strlen(s)); }

void put_number(std::uint64_t n) {
    char buf[24];
    int i = sizeof buf;
    do buf[--i] = static_cast<char>('0' + n % 10);
    while ((n /= 10) != 0);
    put(buf + i, sizeof buf - static_cast<std::size_t>(i));
}

// Async-signal-safe: only write(2) and arithmetic.
void report_and_exit(const char* why) {
    put("\nfuzz-" KV_FUZZ_NAME ": ");
    put(why);
    put("\nfailing input (");
    put_number(g_input_size);
    put(" bytes, hex):\n");
    static const char digits[] = "0123456789abcdef";
    char line[80];
    for (std::size_t i = 0; i < g_input_size; i += 32) {
        std::size_t n = 0;
        for (std::size_t j = i; j < g_input_size && j < i + 32; ++j) {
            auto b = static_cast<unsigned char>(g_input[j]);
            line[n++] = digits[b >> 4];
            line[n++] = digits[b & 15];
        }
        line[n++] = '\n';
        put(line, n);
    }
    put("fuzz-" KV_FUZZ_NAME ": ");
    put_number(g_tried.load());
    put(" inputs tried\n");
    ::_exit(1);
}

void on_signal(int sig) {
    const char* why = sig == SIGSEGV ? "crash (SIGSEGV)"
                    : sig == SIGABRT ? "abort (SIGABRT)"
                    : sig == SIGBUS  ? "crash (SIGBUS)"
                    : sig == SIGFPE  ? "crash (SIGFPE)"
                    : sig == SIGILL  ? "crash (SIGILL)"
                                     : "crash";
    report_and_exit(why);
}

void install_handlers() {
    // A stack of its own, so a stack overflow is reported too.
    static std::vector<char> alt(1 << 16);
    stack_t ss{};
    ss.ss_sp = alt.data();
    ss.ss_size = alt.size();
    ::sigaltstack(&ss, nullptr);
    struct sigaction sa{};
    sa.sa_handler = on_signal;
    sa.sa_flags = SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL}) ::sigaction(sig, &sa, nullptr);
    std::set_terminate([] { report_and_exit("exception escaped the target"); });
}

std::int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// One input that runs this long is a hang, not slowness.
void start_watchdog(std::int64_t limit_ms) {
    std::thread([limit_ms] {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            auto started = g_started_ms.load();
            if (started != 0 && now_ms() - started > limit_ms) report_and_exit("input ran too long (hang)");
        }
    }).detach();
}

void run_one(const Bytes& input) {
    g_input = input.data();
    g_input_size = input.size();
    g_started_ms = now_ms();
    try {
        LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
    } catch (const std::exception& e) {
        put("exception: ");
        put(e.what());
        report_and_exit("exception escaped the target");
    } catch (...) {
        report_and_exit("exception escaped the target");
    }
    g_started_ms = 0;
    ++g_tried;
}

std::vector<Bytes> read_folder(const fs::path& dir) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        if (e.is_regular_file(ec) && !e.path().filename().string().starts_with('.')) files.push_back(e.path());
    std::sort(files.begin(), files.end());  // a fixed order, so a seed gives the same run everywhere
    std::vector<Bytes> out;
    for (const auto& f : files) {
        std::ifstream in(f, std::ios::binary);
        out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return out;
}

// ---------------------------------------------------------------------------------------------------------
// Mutations

class Mutator {
public:
    Mutator(std::uint64_t seed, std::size_t max_len) : rng_(seed), max_len_(max_len) {}

    Bytes mutate(const std::vector<Bytes>& pool) {
        Bytes b = pool[below(pool.size())];
        int rounds = 1 + static_cast<int>(below(4));
        for (int i = 0; i < rounds; ++i) once(b, pool);
        if (b.size() > max_len_) b.resize(max_len_);
        return b;
    }

private:
    std::size_t below(std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
    std::size_t spot(const Bytes& b) { return below(b.size() + 1); }

    void once(Bytes& b, const std::vector<Bytes>& pool) {
        switch (below(12)) {
            case 0:  // flip bits
                if (!b.empty()) b[below(b.size())] ^= static_cast<char>(1u << below(8));
                break;
            case 1:  // a random byte
                if (!b.empty()) b[below(b.size())] = static_cast<char>(below(256));
                break;
            case 2:  // insert random bytes
                b.insert(spot(b), Bytes(1 + below(8), static_cast<char>(below(256))));
                break;
            case 3: {  // erase a run
                if (b.empty()) break;
                auto at = below(b.size());
                b.erase(at, 1 + below(std::min<std::size_t>(16, b.size() - at)));
                break;
            }
            case 4:  // truncate
                b.resize(below(b.size() + 1));
                break;
            case 5: {  // splice in a piece of another input
                const Bytes& other = pool[below(pool.size())];
                if (other.empty()) break;
                auto from = below(other.size());
                auto len = 1 + below(other.size() - from);
                b.insert(spot(b), other.substr(from, len));
                break;
            }
            case 6: {  // repeat a piece in place
                if (b.empty()) break;
                auto from = below(b.size());
                auto piece = b.substr(from, 1 + below(std::min<std::size_t>(32, b.size() - from)));
                auto times = 1 + below(16);
                for (std::size_t i = 0; i < times && b.size() < max_len_; ++i) b.insert(from, piece);
                break;
            }
            case 7: {  // deep nesting, sometimes far deeper than any reader allows
                static const char* opens[] = {"[", "{\"a\":", "(", "<a>", "{", "\x91", "l"};
                std::string open = opens[below(std::size(opens))];
                std::size_t depth = below(3) == 0 ? 1000 + below(100'000) : 1 + below(600);
                Bytes nest;
                for (std::size_t i = 0; i < depth && nest.size() < max_len_; ++i) nest += open;
                b.insert(spot(b), nest);
                if (below(2)) {
                    static const char* closes[] = {"]", "}", ")", "</a>"};
                    std::string close = closes[below(std::size(closes))];
                    Bytes tail;
                    for (std::size_t i = 0; i < depth && tail.size() < max_len_; ++i) tail += close;
                    b += tail;
                }
                break;
            }
            case 8: {  // numbers at and beyond every limit
                static const char* numbers[] = {
                    "1e400", "-1e400", "1e-400", "18446744073709551615", "18446744073709551616",
                    "-9223372036854775808", "-9223372036854775809", "4294967296", "65536", "-0", "-0.0",
                    "0.0000000000000000000000000000001", "123456789012345678901234567890123456789",
                    "1.7976931348623157e308", "2.2250738585072014e-308", "NaN", "Infinity", "-", "1e", "0x10",
                    "9999999999999999999999999999999999999999999999999999999999999999999999999999999999"};
                b.insert(spot(b), numbers[below(std::size(numbers))]);
                break;
            }
            case 9: {  // invalid UTF-8
                static const char* bad[] = {"\xff", "\xfe", "\xc0\x80", "\xc3", "\xe2\x82", "\xed\xa0\x80",
                                            "\xf4\x90\x80\x80", "\xf8\x88\x80\x80\x80", "\x80", "\xef\xbb\xbf",
                                            "\\ud800", "\\udc00", "\\ud800\\u0041", "\\u0000", "\\u00"};
                b.insert(spot(b), bad[below(std::size(bad))]);
                break;
            }
            case 10:  // NUL
                b.insert(spot(b), 1 + below(3), '\0');
                break;
            default: {  // a token the readers care about
                static const char* tokens[] = {"\"", "\\", "{", "}", "[", "]", ":", ",", "\r\n", "\n", " ", "=",
                                               ";", "true", "false", "null", "\"\"", "{}", "[]", "\t", "#"};
                b.insert(spot(b), tokens[below(std::size(tokens))]);
                break;
            }
        }
    }

    std::mt19937_64 rng_;
    std::size_t max_len_;
};

struct Options {
    double seconds = 10;
    std::uint64_t seed = 1;
    std::uint64_t runs = 0;  // 0: until the time is up
    std::size_t max_len = 1 << 20;
    std::int64_t hang_ms = 120'000;
    fs::path corpus = fs::path(KV_FUZZ_DIR) / "corpus" / KV_FUZZ_NAME;
    fs::path seeds = fs::path(KV_FUZZ_DIR) / "seeds" / KV_FUZZ_NAME;
    std::vector<fs::path> files;
};

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: fuzz-" KV_FUZZ_NAME " [--seconds N] [--seed N] [--runs N] [--max-len N] [--corpus DIR] "
                 "[--seeds DIR] [FILE…]\n");
    std::exit(2);
}

Options parse_options(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage();
            return argv[++i];
        };
        try {
            if (a == "--seconds") o.seconds = std::stod(value());
            else if (a == "--seed") o.seed = std::stoull(value());
            else if (a == "--runs") o.runs = std::stoull(value());
            else if (a == "--max-len") o.max_len = std::stoull(value());
            else if (a == "--corpus") o.corpus = value();
            else if (a == "--seeds") o.seeds = value();
            else if (a.starts_with("--")) usage();
            else o.files.emplace_back(a);
        } catch (const std::logic_error&) {
            usage();
        }
    }
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    Options o = parse_options(argc, argv);
    install_handlers();
    start_watchdog(o.hang_ms);
    if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);

    if (!o.files.empty()) {
        for (const auto& f : o.files) {
            std::ifstream in(f, std::ios::binary);
            if (!in) {
                std::fprintf(stderr, "fuzz-" KV_FUZZ_NAME ": cannot read %s\n", f.c_str());
                return 2;
            }
            run_one(Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
        }
        std::fprintf(stderr, "fuzz-" KV_FUZZ_NAME ": %llu inputs tried\n",
                     static_cast<unsigned long long>(g_tried.load()));
        return 0;
    }

    std::vector<Bytes> corpus = read_folder(o.corpus);
    for (const auto& input : corpus) run_one(input);
    std::fprintf(stderr, "fuzz-" KV_FUZZ_NAME ": corpus of %zu inputs replayed\n", corpus.size());

    std::vector<Bytes> pool = read_folder(o.seeds);
    pool.insert(pool.end(), corpus.begin(), corpus.end());
    pool.emplace_back();
    for (const auto& input : pool) run_one(input);

    // Without coverage to guide it, the pool grows with some of what it made, so mutations compound.
    constexpr std::size_t kPoolMax = 512;
    Mutator m(o.seed, o.max_len);
    std::mt19937_64 keep(o.seed ^ 0x9e3779b97f4a7c15ull);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(o.seconds);
    for (std::uint64_t i = 0;; ++i) {
        if (o.runs ? i >= o.runs : (i % 16 == 0 && std::chrono::steady_clock::now() >= deadline)) break;
        Bytes input = m.mutate(pool);
        run_one(input);
        if (input.size() <= 4096 && keep() % 8 == 0) {
            if (pool.size() < kPoolMax) pool.push_back(std::move(input));
            else pool[keep() % pool.size()] = std::move(input);
        }
    }
    std::fprintf(stderr, "fuzz-" KV_FUZZ_NAME ": %llu inputs tried\n", static_cast<unsigned long long>(g_tried.load()));
    return 0;
}
