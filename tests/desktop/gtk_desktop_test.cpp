// The GTK desktop shell on a real X server with a window manager: page windows served by a loopback HTTP
// server, what the page is handed, where links go, the dashboard window on a monitor, close requests, the
// global shortcut, the tray's picture, dialogs and web storage across restarts.
#include "platform/linux/gtk_desktop.h"

#include <fcntl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/png.h"
#include "base/process.h"
#include "bridge/info.h"
#include "panels/window.h"
#include "platform/linux/desktop_common.h"
#include "settings/boot.h"
#include "testing/testing.h"

extern char** environ;

namespace kv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kv::testing::eventually;

// The folders "<prefix><pid>-XXXXXX" of this process in the folder the shell puts them in.
std::vector<fs::path> own_dirs(const std::string& prefix) {
    std::vector<fs::path> out;
    auto parent = files::process_dir_parent();
    if (!parent) return out;
    const std::string own = prefix + std::to_string(getpid()) + "-";
    for (const auto& e : fs::directory_iterator(*parent))
        if (e.path().filename().string().starts_with(own)) out.push_back(e.path());
    return out;
}

constexpr const char* kToken = "test-token-5f1c";

// ---- programs the tests drive (xdotool, wmctrl, openbox)

struct Output {
    int code = -1;
    std::string out;
};

Output run_program(std::vector<std::string> argv) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    Output o;
    if (rc != 0) {
        close(fds[0]);
        return o;
    }
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) o.out.append(buf, n);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    o.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return o;
}

// X window ids of visible windows whose title matches the pattern.
std::vector<std::string> find_windows(const std::string& title_regex) {
    auto o = run_program({"xdotool", "search", "--onlyvisible", "--name", title_regex});
    std::vector<std::string> ids;
    std::string cur;
    for (char c : o.out) {
        if (c == '\n') {
            if (!cur.empty()) ids.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) ids.push_back(cur);
    return ids;
}

// "920x720" of the window.
std::string window_size(const std::string& id) {
    auto o = run_program({"xdotool", "getwindowgeometry", id});
    auto at = o.out.find("Geometry: ");
    if (at == std::string::npos) return {};
    auto end = o.out.find('\n', at);
    return o.out.substr(at + 10, end - at - 10);
}

// ---- what the window shows: its picture taken by the X server

struct Shot {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgb;  // three bytes a pixel, rows without padding
    int max_channel(int x, int y) const {
        const std::uint8_t* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
        return std::max({p[0], p[1], p[2]});
    }
};

// The window's picture, or none when it could not be taken.
std::optional<Shot> shoot(const std::string& id, const fs::path& file) {
    fs::remove(file);
    if (run_program({"import", "-window", id, file.string()}).code != 0) return std::nullopt;
    GdkPixbuf* pb = gdk_pixbuf_new_from_file(file.c_str(), nullptr);
    if (!pb) return std::nullopt;
    Shot s;
    s.width = gdk_pixbuf_get_width(pb);
    s.height = gdk_pixbuf_get_height(pb);
    int stride = gdk_pixbuf_get_rowstride(pb), channels = gdk_pixbuf_get_n_channels(pb);
    const guchar* px = gdk_pixbuf_read_pixels(pb);
    s.rgb.reserve(static_cast<std::size_t>(s.width) * s.height * 3);
    for (int y = 0; y < s.height; ++y)
        for (int x = 0; x < s.width; ++x)
            for (int c = 0; c < 3; ++c) s.rgb.push_back(px[y * stride + x * channels + c]);
    g_object_unref(pb);
    return s;
}

// Shares of light pixels (any channel above 0xb0: the blank of a light theme, not the dim greys of a dark page)
// over the whole picture and along its outermost four pixels.
struct Lightness {
    double all = 1, frame = 1;
};

Lightness lightness(const Shot& s) {
    std::size_t light = 0, edge = 0, edge_light = 0;
    for (int y = 0; y < s.height; ++y)
        for (int x = 0; x < s.width; ++x) {
            bool is_light = s.max_channel(x, y) > 0xb0;
            light += is_light;
            if (x < 4 || y < 4 || x >= s.width - 4 || y >= s.height - 4) {
                ++edge;
                edge_light += is_light;
            }
        }
    if (s.rgb.empty()) return {};
    return {static_cast<double>(light) / (static_cast<double>(s.width) * s.height),
            static_cast<double>(edge_light) / static_cast<double>(edge)};
}

// ---- a loopback HTTP server: fixed pages, a log of requested targets, and scripts for the page to run

class PageServer {
public:
    PageServer() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        listen(fd_, 16);
        thread_ = std::thread([this] { serve(); });
    }
    // Every answer ends before the server goes: a web process's connection still open would otherwise leave a
    // thread that takes the server's lock after it is gone.
    ~PageServer() {
        stop_ = true;
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        thread_.join();
        std::vector<Answer> answers;
        {
            std::lock_guard l(conn_m_);
            for (int c : open_) shutdown(c, SHUT_RDWR);
            answers.swap(answers_);
        }
        for (auto& a : answers) a.thread.join();
    }

    int port() const { return port_; }
    std::string root() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
    void page(const std::string& path, std::string html) {
        std::lock_guard l(m_);
        pages_[path] = std::move(html);
    }
    // A script the page fetches from /next and runs.
    void order(std::string script) {
        std::lock_guard l(m_);
        scripts_.push_back(std::move(script));
    }
    std::vector<std::string> log() {
        std::lock_guard l(m_);
        return log_;
    }
    // How many requested targets hold the fragment.
    std::size_t count(const std::string& fragment) {
        return std::ranges::count_if(log(), [&](const std::string& t) { return t.find(fragment) != std::string::npos; });
    }
    bool saw(const std::string& fragment, std::chrono::milliseconds limit = 15s) {
        bool found = eventually([&] { return count(fragment) > 0; }, limit);
        if (!found) {
            std::string all;
            for (const auto& t : log()) all += "\n  " + t;
            ADD_FAILURE() << "not requested: " << fragment << "; requests:" << all;
        }
        return found;
    }

private:
    void serve() {
        while (!stop_) {
            int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                if (stop_) return;
                continue;
            }
            std::lock_guard l(conn_m_);
            // Answers that ended are joined here, so the list holds only those that may still run.
            std::erase_if(answers_, [&](Answer& a) {
                if (!a.done->load()) return false;
                a.thread.join();
                return true;
            });
            open_.insert(c);
            auto done = std::make_shared<std::atomic<bool>>(false);
            answers_.push_back({std::thread([this, c, done] {
                                    answer(c);
                                    std::lock_guard ended(conn_m_);
                                    open_.erase(c);
                                    close(c);
                                    done->store(true);
                                }),
                                done});
        }
    }

    void answer(int c) {
        std::string req;
        char buf[2048];
        while (req.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            req.append(buf, n);
        }
        auto sp1 = req.find(' '), sp2 = req.find(' ', sp1 + 1);
        std::string target = sp1 == std::string::npos ? "" : req.substr(sp1 + 1, sp2 - sp1 - 1);
        std::string path = target.substr(0, target.find('?'));
        std::string body, type = "text/plain";
        int status = 200;
        {
            std::lock_guard l(m_);
            if (path != "/next" && path != "/favicon.ico") log_.push_back(target);
            if (path == "/next") {
                if (!scripts_.empty()) {
                    body = scripts_.front();
                    scripts_.pop_front();
                }
            } else if (auto it = pages_.find(path); it != pages_.end()) {
                body = it->second;
                type = "text/html; charset=utf-8";
            } else if (path != "/report") {
                status = 404;
            }
        }
        std::string head = "HTTP/1.1 " + std::to_string(status) + " OK\r\nContent-Type: " + type +
                           "\r\nCache-Control: no-store\r\nConnection: close\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n";
        std::string all = head + body;
        send(c, all.data(), all.size(), MSG_NOSIGNAL);
    }

    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex m_;
    std::map<std::string, std::string> pages_;
    std::deque<std::string> scripts_;
    std::vector<std::string> log_;
    struct Answer {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex conn_m_;  // guards the two below
    std::set<int> open_;  // connections being answered
    std::vector<Answer> answers_;
};

// The test page: reports what it was handed, keeps one value in local storage, and runs the scripts the
// test orders. Its poll ends when the document is replaced, so a later report proves it stayed.
std::string test_page(const std::string& link) {
    return R"(<!doctype html><html><head><meta charset="utf-8"><title>page</title></head>
<body style="background:#101215;color:#e6e6e6;font:20px sans-serif">
<h1>Korvane test page</h1>
<a id="out" href=")" + link + R"(" style="position:fixed;left:0;top:0;right:0;bottom:0;color:#4caf6e">outside</a>
<script>
const k = window.__KORVANE__ || {};
function report(what) {
  fetch('/report?what=' + what + '&label=' + encodeURIComponent(k.label || '') +
        '&token=' + encodeURIComponent(k.token || '') +
        '&stored=' + encodeURIComponent(localStorage.getItem('kept') || ''));
}
report('loaded');
localStorage.setItem('kept', 'yes');
(async function poll() {
  for (;;) {
    try {
      const r = await fetch('/next');
      const s = await r.text();
      if (s) { try { eval(s); } catch (e) { report('failed'); } }
    } catch (e) {}
    await new Promise(res => setTimeout(res, 100));
  }
})();
</script></body></html>)";
}

struct Env {
    bool display = false;
    fs::path root;      // private folder of this test program
    fs::path opened;    // the stand-in browser writes each address it is given here
    pid_t wm = 0;
};
Env g_env;

std::vector<std::string> opened_addresses() {
    std::vector<std::string> out;
    std::ifstream in(g_env.opened);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(line);
    return out;
}

bool was_opened(const std::string& url) {
    return eventually([&] {
        for (const auto& a : opened_addresses())
            if (a == url) return true;
        return false;
    }, 10s);
}

// The user's press at a point of the one window whose title matches (a click, or a key with the pointer there),
// repeated until the page reports `what`: a busy machine may drop the first before the window takes the pointer.
bool user_presses(const std::string& title, PageServer& server, const std::string& what, std::vector<std::string> act) {
    std::vector<std::string> ids;
    if (!eventually([&] { return (ids = find_windows(title)).size() == 1; }, 10s)) return false;
    const std::size_t before = server.count("what=" + what);
    return eventually([&] {
        std::vector<std::string> argv{"xdotool", "mousemove", "--window", ids[0]};
        argv.insert(argv.end(), act.begin(), act.end());
        run_program(argv);
        return eventually([&] { return server.count("what=" + what) > before; }, 2s);
    }, 30s);
}

// The user's click in the middle of the one window whose title matches, until the page reports "user-click".
bool user_clicks(const std::string& title, PageServer& server) {
    return user_presses(title, server, "user-click", {"400", "400", "click", "1"});
}

// The dashboard window, showing `frame` as an agent's page: a sandboxed frame over the whole window whose messages
// the page reports. False when the window never loaded.
bool show_in_dashboard_frame(Desktop& d, PageServer& server, const std::string& frame) {
    WindowSpec dash{.label = "dashboard", .url = "index.html?dashboard=1", .title = "Korvane — дашборд"};
    if (!d.create_window(dash) || !server.saw("what=loaded&label=dashboard")) return false;
    server.order("addEventListener('message', (e) => report(e.data)); const f = document.createElement('iframe'); "
                 "f.sandbox = 'allow-scripts'; f.style = 'position:fixed;left:0;top:0;width:100%;height:100%;"
                 "border:0'; f.srcdoc = " + nlohmann::json(frame).dump() + "; document.body.appendChild(f)");
    return true;
}

GtkDesktopOptions options_for(const PageServer& server, const fs::path& data) {
    GtkDesktopOptions o;
    o.page_root = server.root();
    // Each window's own token, told apart by its label.
    o.window_token = [](const std::string& label) { return std::string(kToken) + "-" + label; };
    o.data_dir = data;
    return o;
}

// What the shell reported of its windows' progress, in order.
class ProgressLog {
public:
    void attach(GtkDesktopOptions& o) {
        o.on_progress = [this](const std::string& label, WindowProgress what) {
            std::lock_guard l(m_);
            seen_.emplace_back(label, what);
        };
    }
    std::vector<std::pair<std::string, WindowProgress>> seen() {
        std::lock_guard l(m_);
        return seen_;
    }

private:
    std::mutex m_;
    std::vector<std::pair<std::string, WindowProgress>> seen_;
};

WindowSpec main_spec() {
    WindowSpec s;
    s.label = "main";
    s.url = "index.html";
    s.title = "Korvane";
    s.width = 920;
    s.height = 720;
    return s;
}

// Runs the GTK loop on this (the main) thread while `body` drives the desktop from another thread, as the
// application's tasks do.
void with_desktop(const GtkDesktopOptions& options, const std::function<void(Desktop&)>& body) {
    auto made = make_gtk_desktop(options);
    ASSERT_TRUE(made) << made.error();
    auto desktop = *made;
    std::thread driver([&] {
        body(*desktop);
        desktop->exit(0);
    });
    EXPECT_EQ(desktop->run(), 0);
    driver.join();
}

class GtkDesktopTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!g_env.display) GTEST_SKIP() << "KV_TEST_DISPLAY is not set (scripts/with-services starts Xvfb)";
        server.page("/index.html", test_page(other.root() + "outside"));
    }
    PageServer server;
    PageServer other;  // stands for the world outside the application
    testing::TempDir data;
};

TEST_F(GtkDesktopTest, MainWindowShowsThePageWithTokenAndLabel) {
    GtkDesktopOptions options = options_for(server, data.path());
    ProgressLog progress;
    progress.attach(options);
    with_desktop(options, [&](Desktop& d) {
        EXPECT_FALSE(d.has_window("main"));
        EXPECT_EQ(d.show("main").error().message(), "нет окна «main»");
        ASSERT_TRUE(d.create_window(main_spec()));
        EXPECT_TRUE(server.saw(std::string("/report?what=loaded&label=main&token=") + kToken + "-main&"));
        EXPECT_TRUE(d.has_window("main"));
        EXPECT_FALSE(d.has_window("dashboard"));
        EXPECT_FALSE(d.create_window(main_spec())) << "a second window with the same label";

        std::vector<std::string> ids;
        ASSERT_TRUE(eventually([&] { return (ids = find_windows("^Korvane$")).size() == 1; }, 10s));
        EXPECT_EQ(window_size(ids[0]), "920x720");
        EXPECT_TRUE(eventually([&] { return d.is_visible("main").value_or(false); }, 10s));
        // The window's first frame, then the first with the page's text in it: each told once.
        using P = std::vector<std::pair<std::string, WindowProgress>>;
        P both = {{"main", WindowProgress::shown}, {"main", WindowProgress::page_drawn}};
        EXPECT_TRUE(eventually([&] { return progress.seen() == both; }, 15s));

        // Changes asked for from this thread happen on the GTK thread, in order.
        ASSERT_TRUE(d.hide("main"));
        EXPECT_TRUE(eventually([&] { return d.is_visible("main") == false; }, 10s));
        EXPECT_TRUE(eventually([&] { return find_windows("^Korvane$").empty(); }, 10s));
        ASSERT_TRUE(d.show("main"));
        ASSERT_TRUE(d.focus("main"));
        EXPECT_TRUE(eventually([&] { return d.is_visible("main").value_or(false); }, 10s));
        EXPECT_TRUE(eventually([&] { return d.is_focused("main").value_or(false); }, 10s));
        // The page lived on while hidden: it still answers.
        server.order("report('after-hide')");
        EXPECT_TRUE(server.saw("what=after-hide&label=main"));

        ASSERT_TRUE(d.close("main"));
        EXPECT_TRUE(eventually([&] { return !d.has_window("main"); }, 10s));
    });
    // Hidden, shown again and redrawn, the window told nothing more.
    EXPECT_EQ(progress.seen().size(), 2u);
}

// Before the page has drawn anything the window already shows the page's own dark colour: here the page never
// arrives (the server accepts and stays silent), so whatever the window shows is the view's own background.
TEST_F(GtkDesktopTest, WindowIsThePagesColourBeforeThePageDraws) {
    int silent = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(silent, 8), 0);
    getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len);
    GtkDesktopOptions options = options_for(server, data.path());
    options.page_root = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/";
    ProgressLog progress;
    progress.attach(options);
    with_desktop(options, [&](Desktop& d) {
        ASSERT_TRUE(d.create_window(main_spec()));
        std::vector<std::string> ids;
        ASSERT_TRUE(eventually([&] { return (ids = find_windows("^Korvane$")).size() == 1; }, 10s));
        fs::path file = data / "blank.png";
        std::optional<Shot> shot;
        // Mapped first, painted a moment later: wait for a picture of the whole window that is all dark.
        bool dark = eventually([&] {
            shot = shoot(ids[0], file);
            if (!shot || shot->width < 900) return false;
            Lightness l = lightness(*shot);
            return l.all == 0 && shot->max_channel(shot->width / 2, shot->height / 2) <= 0x20;
        }, 15s);
        ASSERT_TRUE(shot) << "no picture of the window";
        EXPECT_TRUE(dark) << "light share " << lightness(*shot).all << ", middle pixel max channel "
                          << shot->max_channel(shot->width / 2, shot->height / 2);
        // Shown, but with no page there is no page drawn.
        using P = std::vector<std::pair<std::string, WindowProgress>>;
        EXPECT_EQ(progress.seen(), (P{{"main", WindowProgress::shown}}));
        ASSERT_TRUE(d.close("main"));
        EXPECT_TRUE(eventually([&] { return find_windows("^Korvane$").empty(); }, 10s));
    });
    close(silent);
}

TEST_F(GtkDesktopTest, LinksLeaveForTheSystemsHandlerAndThePageStays) {
    with_desktop(options_for(server, data.path()), [&](Desktop& d) {
        ASSERT_TRUE(d.create_window(main_spec()));
        ASSERT_TRUE(server.saw("what=loaded&label=main"));

        // A link the page's own script clicks opens nothing, and the window keeps its page.
        server.order("document.getElementById('out').click(); setTimeout(() => report('after-click'), 1000)");
        EXPECT_TRUE(server.saw("what=after-click"));

        // A link to a new window, clicked by the user, opens outside too, and no second window appears.
        server.order("const a = document.getElementById('out'); a.target = '_blank'; "
                     "a.href = 'https://example.org/report?x=1'; "
                     "a.addEventListener('click', () => report('user-click')); report('retargeted')");
        ASSERT_TRUE(server.saw("what=retargeted"));
        ASSERT_TRUE(user_clicks("^Korvane$", server)) << "the page never saw the click";
        EXPECT_TRUE(was_opened("https://example.org/report?x=1"));
        server.order("report('after-blank')");
        EXPECT_TRUE(server.saw("what=after-blank"));
        EXPECT_EQ(find_windows("^Korvane").size(), 1u);

        // A page that moves itself elsewhere, or to a file (as a dropped file would), stays where it is.
        server.order("location.href = '" + other.root() + "away'; setTimeout(() => report('after-away'), 1500)");
        EXPECT_TRUE(server.saw("what=after-away", 20s));
        server.order("location.href = 'file:///etc/hostname'; setTimeout(() => report('after-file'), 1500)");
        EXPECT_TRUE(server.saw("what=after-file", 20s));
        for (const auto& a : opened_addresses()) EXPECT_EQ(a.rfind("file:", 0), std::string::npos) << a;
        for (const auto& t : other.log()) EXPECT_NE(t, "/away") << "the page's departure was refused before it left";
        for (const auto& t : other.log()) EXPECT_NE(t, "/outside") << "the clicked link was fetched by the window";
        for (const auto& a : opened_addresses()) EXPECT_NE(a, other.root() + "outside") << "a script's click opened";
        EXPECT_EQ(server.count("what=loaded"), 1u) << "the window's page was replaced and loaded again";

        // Addresses of other schemes are not handed to the system.
        EXPECT_FALSE(d.open_url("file:///etc/hostname"));
        EXPECT_FALSE(d.open_url("javascript:alert(1)"));
        ASSERT_TRUE(d.open_url("mailto:someone@example.org"));
        EXPECT_TRUE(was_opened("mailto:someone@example.org"));
    });
}

TEST_F(GtkDesktopTest, DashboardWindowFillsTheChosenMonitor) {
    with_desktop(options_for(server, data.path()), [&](Desktop& d) {
        auto monitors = d.monitors();
        ASSERT_FALSE(monitors.empty());
        for (const auto& m : monitors) EXPECT_TRUE(m.name) << "the X server names its outputs";
        const auto& m = monitors.front();

        ASSERT_TRUE(d.create_window(main_spec()));
        ASSERT_TRUE(eventually([&] { return d.current_monitor("main").has_value(); }, 10s));
        EXPECT_EQ(d.current_monitor("main")->name, m.name);

        WindowSpec dash{.label = "dashboard", .url = "index.html?dashboard=1", .title = "Korvane — дашборд",
                        .frameless = true, .monitor = m.name};
        auto made = d.create_window(dash);
        ASSERT_TRUE(made) << made.error().message();
        EXPECT_TRUE(made->placed);
        EXPECT_TRUE(server.saw(std::string("what=loaded&label=dashboard&token=") + kToken + "-dashboard&"));
        std::vector<std::string> ids;
        ASSERT_TRUE(eventually([&] { return (ids = find_windows("дашборд")).size() == 1; }, 10s));
        std::string full = std::to_string(m.width) + "x" + std::to_string(m.height);
        EXPECT_TRUE(eventually([&] { return window_size(ids[0]) == full; }, 10s)) << window_size(ids[0]);

        ASSERT_TRUE(d.close("dashboard"));
        EXPECT_TRUE(eventually([&] { return !d.has_window("dashboard"); }, 10s));

        // A monitor name nobody has: the window opens all the same, on the current monitor.
        dash.monitor = "no-such-monitor";
        made = d.create_window(dash);
        ASSERT_TRUE(made);
        EXPECT_FALSE(made->placed);
        ASSERT_TRUE(eventually([&] { return (ids = find_windows("дашборд")).size() == 1; }, 10s));
        EXPECT_TRUE(eventually([&] { return window_size(ids[0]) == "1280x800"; }, 10s)) << window_size(ids[0]);
    });
}

// An agent's page in the dashboard window (a sandboxed frame, as the window shows it) clicks links and opens
// windows by script, one after another: nothing opens outside. The user's own click on its link does.
TEST_F(GtkDesktopTest, OnlyTheUsersOwnClickOpensOutside) {
    const std::string frame = R"(<!doctype html><body style="margin:0">
<a id="l" href="https://example.org/by-user" style="position:fixed;left:0;top:0;right:0;bottom:0">ссылка</a>
<script>
const tell = (what) => parent.postMessage(what, '*');
document.getElementById('l').addEventListener('click', (e) => tell(e.isTrusted ? 'user-click' : 'script-click'));
const links = ['https://example.org/by-script-1', 'https://example.org/by-script-2', 'http://example.org/by-script-3',
               'mailto:by-script@example.org', 'tel:+70000000000'];
let n = 0;
const next = () => {
  if (n < links.length) {
    const a = document.createElement('a');
    a.href = links[n++];
    document.body.appendChild(a);
    a.click();
  } else if (n === links.length) {
    n++;
    const l = document.getElementById('l');
    l.href = 'https://example.org/by-script-l';
    l.click();
    l.href = 'https://example.org/by-user';
    const b = document.createElement('a');
    b.href = 'https://example.org/by-script-blank';
    b.target = '_blank';
    document.body.appendChild(b);
    b.click();
    window.open('https://example.org/by-script-open');
  } else {
    return tell('scripted');
  }
  setTimeout(next, 300);
};
next();
</script></body>)";
    with_desktop(options_for(server, data.path()), [&](Desktop& d) {
        ASSERT_TRUE(show_in_dashboard_frame(d, server, frame));
        ASSERT_TRUE(server.saw("what=scripted", 20s));
        EXPECT_EQ(server.count("what=script-click"), 1u);

        ASSERT_TRUE(user_clicks("дашборд", server)) << "the page never saw the click";
        EXPECT_TRUE(was_opened("https://example.org/by-user"));
        // The stand-in browser writes in the order it is started: the script's addresses came long before.
        for (const auto& a : opened_addresses()) EXPECT_EQ(a.find("by-script"), std::string::npos) << a;
        EXPECT_EQ(find_windows("^Korvane").size(), 1u);
    });
}

// An agent's page asks for addresses while the user presses: twenty script clicks and a dispatched click in the
// handler of a click on no link, clicks from timers after it, a click on a key press. None opens. A click on the
// page's link opens that link alone, and Enter on a focused link opens it, whatever their handlers click besides.
TEST_F(GtkDesktopTest, OnePressOpensAtMostTheAddressPressed) {
    const std::string frame = R"(<!doctype html><body style="margin:0">
<a id="l" href="https://example.org/pressed-link" style="position:fixed;left:0;top:0;width:300px;height:200px">ссылка</a>
<a id="k" href="https://example.org/pressed-key" style="position:fixed;left:0;top:300px">клавиша</a>
<script>
const tell = (what) => parent.postMessage(what, '*');
const go = (name) => {
  const a = document.createElement('a');
  a.href = 'https://example.org/by-script-press-' + name;
  document.body.appendChild(a);
  a.click();
};
const twenty = (name) => { for (let i = 0; i < 20; i++) go(name + '-' + i); };
document.addEventListener('click', (e) => {
  if (!e.isTrusted) return;
  if (e.target.id === 'l') {
    twenty('in-link');
    return tell('link-click');
  }
  twenty('in-handler');
  const d = document.createElement('a');
  d.href = 'https://example.org/by-script-dispatched';
  document.body.appendChild(d);
  d.dispatchEvent(new MouseEvent('click', {bubbles: true, cancelable: true, view: window}));
  setTimeout(() => go('timer-100'), 100);
  // The last timer tells when it has clicked: the test waits on that, not on a clock.
  setTimeout(() => { go('timer-900'); tell('timers-done'); }, 900);
  tell('plain-click');
});
document.addEventListener('keydown', (e) => {
  if (!e.isTrusted || e.key !== 'x') return;
  go('on-key');
  document.getElementById('k').focus();
  tell('key-x');
});
tell('ready');
</script></body>)";
    with_desktop(options_for(server, data.path()), [&](Desktop& d) {
        ASSERT_TRUE(show_in_dashboard_frame(d, server, frame));
        ASSERT_TRUE(server.saw("what=ready"));
        const std::size_t earlier = opened_addresses().size();  // what tests before this one opened

        ASSERT_TRUE(user_presses("дашборд", server, "plain-click", {"700", "500", "click", "1"}))
            << "the page never saw the click";
        ASSERT_TRUE(eventually([&] { return server.count("what=timers-done") >= server.count("what=plain-click"); }, 20s));
        ASSERT_TRUE(user_presses("дашборд", server, "key-x", {"700", "500", "key", "x"})) << "the page never saw the key";
        // Enter on the link the page focused is the user's own press of it (its click runs the handler above too).
        run_program({"xdotool", "key", "Return"});
        EXPECT_TRUE(was_opened("https://example.org/pressed-key"));

        ASSERT_TRUE(user_presses("дашборд", server, "link-click", {"100", "100", "click", "1"}))
            << "the page never saw the click on its link";
        EXPECT_TRUE(was_opened("https://example.org/pressed-link"));
        // The stand-in browser writes in the order it is started: the script's asks came long before.
        auto opened = opened_addresses();
        opened.erase(opened.begin(), opened.begin() + static_cast<std::ptrdiff_t>(std::min(earlier, opened.size())));
        for (const auto& a : opened) EXPECT_EQ(a.find("by-script"), std::string::npos) << a;
        EXPECT_EQ(std::ranges::count(opened, "https://example.org/pressed-link"), server.count("what=link-click"));
        EXPECT_EQ(std::ranges::count(opened, "https://example.org/pressed-key"), 1);
    });
}

// The value of a window property as xprop prints it after "= ", empty when unset.
std::string window_property(const std::string& id, const std::string& name) {
    auto o = run_program({"xprop", "-id", id, name});
    auto at = o.out.find("= ");
    if (at == std::string::npos) return {};
    auto end = o.out.find('\n', at);
    return o.out.substr(at + 2, end == std::string::npos ? std::string::npos : end - at - 2);
}

TEST_F(GtkDesktopTest, DashboardOpenShowsTheBareWindowKeptAboveAndCloseEndsIt) {
    with_desktop(options_for(server, data.path()), [&](Desktop& d) {
        ASSERT_TRUE(d.create_window(main_spec()));
        auto opened = panels::dashboard_open(d, {std::nullopt, "отчёт", std::nullopt});
        ASSERT_TRUE(opened) << opened.error();
        EXPECT_EQ(*opened, "дашборд открыт");
        EXPECT_TRUE(server.saw("what=loaded&label=dashboard"));
        const std::string address = "/index.html?dashboard=1&pages=%D0%BE%D1%82%D1%87%D1%91%D1%82";
        auto log = server.log();
        EXPECT_NE(std::find(log.begin(), log.end(), address), log.end());

        std::vector<std::string> ids;
        ASSERT_TRUE(eventually([&] { return (ids = find_windows("^Korvane — дашборд$")).size() == 1; }, 20s));
        EXPECT_TRUE(eventually([&] { return window_size(ids[0]) == "1280x800"; }, 10s)) << window_size(ids[0]);
        EXPECT_TRUE(eventually([&] { return window_property(ids[0], "_NET_WM_STATE").find("_NET_WM_STATE_ABOVE") !=
                                            std::string::npos; }, 10s))
            << window_property(ids[0], "_NET_WM_STATE");
        // Motif hints: flags, functions, decorations, …; no decorations at all.
        std::string hints = window_property(ids[0], "_MOTIF_WM_HINTS");
        auto first = hints.find(", "), second = hints.find(", ", first + 2);
        ASSERT_NE(second, std::string::npos) << hints;
        EXPECT_EQ(hints.substr(second + 2, 3), "0x0") << hints;

        ASSERT_TRUE(panels::dashboard_close(d));
        EXPECT_TRUE(eventually([&] { return !d.has_window("dashboard") && find_windows("дашборд").empty(); }, 10s));
        EXPECT_TRUE(d.has_window("main"));
    });
}

TEST_F(GtkDesktopTest, CloseRequestsAskTheHandler) {
    with_desktop(options_for(server, data.path()), [&](Desktop& d) {
        std::mutex m;
        std::vector<std::string> asked;
        d.on_close_requested([&](const std::string& label) {
            {
                std::lock_guard l(m);
                asked.push_back(label);
            }
            if (label != "main") return CloseAction::close;
            (void)d.hide("main");  // called on the GTK thread: done at once
            return CloseAction::prevent;
        });
        ASSERT_TRUE(d.create_window(main_spec()));
        WindowSpec dash{.label = "dashboard", .url = "index.html?dashboard=1", .title = "Korvane — дашборд",
                        .monitor = std::nullopt};
        ASSERT_TRUE(d.create_window(dash));
        ASSERT_TRUE(eventually([&] { return find_windows("^Korvane$").size() == 1 && find_windows("дашборд").size() == 1; }, 10s));

        // The window manager's close button, as the user presses it.
        EXPECT_EQ(run_program({"wmctrl", "-F", "-c", "Korvane"}).code, 0);
        EXPECT_TRUE(eventually([&] { return d.is_visible("main") == false; }, 10s));
        EXPECT_TRUE(d.has_window("main"));

        EXPECT_EQ(run_program({"wmctrl", "-F", "-c", "Korvane — дашборд"}).code, 0);
        EXPECT_TRUE(eventually([&] { return !d.has_window("dashboard"); }, 10s));
        std::lock_guard l(m);
        EXPECT_EQ(asked, (std::vector<std::string>{"main", "dashboard"}));
    });
}

TEST_F(GtkDesktopTest, GlobalShortcutReachesItsHandler) {
    with_desktop(options_for(server, data.path()), [&](Desktop& d) {
        EXPECT_EQ(d.register_shortcut("Ctrl+Shift+Spac", [](ShortcutState) {}).error().message().rfind("сочетание клавиш: ", 0), 0u);
        std::atomic<int> presses{0};
        std::atomic<bool> on_main{false};
        std::thread::id main_id;
        d.post([&] { main_id = std::this_thread::get_id(); });
        auto r = d.register_shortcut("Ctrl+Shift+Space", [&](ShortcutState s) {
            if (s == ShortcutState::pressed) ++presses;
            on_main = std::this_thread::get_id() == main_id;
        });
        ASSERT_TRUE(r) << r.error().message();
        ASSERT_TRUE(d.create_window(main_spec()));
        std::vector<std::string> ids;
        ASSERT_TRUE(eventually([&] { return (ids = find_windows("^Korvane$")).size() == 1; }, 10s));
        // The display is shared by the tests one after another: start from a known focus, with no modifier left
        // down, so that what reaches us depends on the grab alone.
        run_program({"xdotool", "windowactivate", "--sync", ids[0]});
        run_program({"xdotool", "keyup", "ctrl", "shift", "alt", "super", "space"});
        // The grab is on the root window, so the combination reaches us before the focused window sees it. A
        // press the server lost is sent again; a grab that does not work never counts one.
        auto press_until_counted = [&](int count) {
            for (int attempt = 0; attempt < 4; ++attempt) {
                if (attempt > 0)
                    std::fprintf(stderr, "the press is sent again (%d); the focus on %s", attempt,
                                 run_program({"xdotool", "getwindowfocus"}).out.c_str());
                EXPECT_EQ(run_program({"xdotool", "key", "ctrl+shift+space"}).code, 0);
                if (eventually([&] { return presses >= count; }, 5s)) return true;
            }
            return false;
        };
        auto focus = [] { return "focus on " + run_program({"xdotool", "getwindowfocus"}).out; };
        ASSERT_TRUE(press_until_counted(1)) << focus();
        EXPECT_TRUE(on_main);
        // Without Shift it is another combination: not ours.
        int before = presses;
        EXPECT_EQ(run_program({"xdotool", "key", "ctrl+space"}).code, 0);
        ASSERT_TRUE(press_until_counted(before + 1)) << focus();
        std::promise<void> drained;  // whatever the loop had queued is handled by now
        d.post([&] { drained.set_value(); });
        drained.get_future().wait();
        EXPECT_EQ(presses, before + 1);
    });
}

TEST_F(GtkDesktopTest, TrayPictureIsWrittenWhereTheIndicatorReadsIt) {
    // A small picture with distinct pixels, as the window icon is.
    std::vector<std::uint8_t> rgba(32 * 32 * 4);
    for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<std::uint8_t>(i * 7 + i / 4);
    std::string png = encode_png_rgba(32, 32, rgba);
    with_desktop(options_for(server, data.path()), [&](Desktop& d) {
        TraySpec spec{.tooltip = "Korvane", .icon_png = "", .items = {{"link-status", "Связь: проверяю…", false},
                                                                   {"quit", "Выход", true}}};
        EXPECT_FALSE(d.create_tray(spec, [](const std::string&) {}));
        spec.icon_png = png;
        auto made = d.create_tray(spec, [](const std::string&) {});
        ASSERT_TRUE(made) << made.error().message();
        EXPECT_TRUE(d.set_tray_item_text("link-status", "Связь: нет"));
        EXPECT_FALSE(d.set_tray_item_text("nothing", "x"));

        auto dirs = own_dirs("korvane-tray-");
        ASSERT_EQ(dirs.size(), 1u);
        fs::path file = dirs[0] / "korvane-tray.png";
        ASSERT_EQ(testing::slurp(file), png);
        GError* err = nullptr;
        GdkPixbuf* pb = gdk_pixbuf_new_from_file(file.c_str(), &err);
        ASSERT_NE(pb, nullptr) << (err ? err->message : "");
        EXPECT_EQ(gdk_pixbuf_get_width(pb), 32);
        EXPECT_EQ(gdk_pixbuf_get_height(pb), 32);
        ASSERT_TRUE(gdk_pixbuf_get_has_alpha(pb));
        const guchar* px = gdk_pixbuf_get_pixels(pb);
        int stride = gdk_pixbuf_get_rowstride(pb);
        bool same = true;
        for (int y = 0; y < 32; ++y)
            for (int x = 0; x < 32 * 4; ++x) same = same && px[y * stride + x] == rgba[y * 128 + x];
        EXPECT_TRUE(same) << "the PNG decodes to the picture it was made from";
        g_object_unref(pb);
    });
    EXPECT_TRUE(own_dirs("korvane-tray-").empty());
}

// The web process loads the extension that gives it its own font configuration, from a folder of this process's own
// that goes with the shell.
TEST_F(GtkDesktopTest, WebProcessLoadsTheFontExtensionFromAPrivateFolder) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitized extension cannot load into the web process";
#endif
    fs::path dir;
    auto web_processes_mapping = [](const std::string& file) {
        int found = 0;
        for (const auto& entry : fs::directory_iterator("/proc")) {
            std::string stat = testing::slurp(entry.path() / "stat");
            auto close = stat.rfind(')');
            if (close == std::string::npos || stat.find("(WebKitWebProces") == std::string::npos) continue;
            int ppid = 0;
            char state = 0;
            if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2 || ppid != getpid()) continue;
            if (testing::slurp(entry.path() / "maps").find(file) != std::string::npos) ++found;
        }
        return found;
    };
    with_desktop(options_for(server, data.path()), [&](Desktop& d) {
        ASSERT_TRUE(d.create_window(main_spec()));
        EXPECT_TRUE(server.saw(std::string("/report?what=loaded&label=main&token=") + kToken + "-main&"));
        auto dirs = own_dirs("korvane-web-");
        ASSERT_EQ(dirs.size(), 1u);
        dir = dirs[0];
        std::error_code ec;
        auto status = fs::symlink_status(dir, ec);
        ASSERT_FALSE(ec) << dir;
        EXPECT_EQ(status.permissions() & fs::perms::all, fs::perms::owner_all);
        EXPECT_TRUE(fs::is_regular_file(dir / "korvane-web-fonts.so"));
        EXPECT_TRUE(eventually([&] { return web_processes_mapping((dir / "korvane-web-fonts.so").string()) >= 1; }, 10s));
    });
    EXPECT_FALSE(fs::exists(dir));
}

TEST_F(GtkDesktopTest, MessageDialogAnswersThroughItsCallback) {
    with_desktop(options_for(server, data.path()), [&](Desktop& d) {
        ASSERT_TRUE(d.create_window(main_spec()));
        std::mutex m;
        std::condition_variable cv;
        std::optional<std::optional<bool>> answer;
        d.message_dialog({.title = "Проверка диалога", .message = "Продолжить?", .buttons = MessageDialog::Buttons::ok},
                         [&](std::optional<bool> ok) {
                             std::lock_guard l(m);
                             answer = ok;
                             cv.notify_all();
                         });
        std::vector<std::string> ids;
        ASSERT_TRUE(eventually([&] { return (ids = find_windows("Проверка диалога")).size() == 1; }, 10s));
        run_program({"xdotool", "windowactivate", "--sync", ids[0]});
        run_program({"xdotool", "key", "Return"});
        std::unique_lock l(m);
        ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return answer.has_value(); }));
        EXPECT_EQ(*answer, std::optional<bool>(true));
    });
}

TEST_F(GtkDesktopTest, LocalStorageSurvivesARestart) {
    // First start: the page stores its value (the report shows nothing stored yet).
    with_desktop(options_for(server, data.path()), [&](Desktop& d) {
        ASSERT_TRUE(d.create_window(main_spec()));
        ASSERT_TRUE(server.saw("what=loaded&label=main"));
        EXPECT_TRUE(server.saw("&stored="));
        server.order("report('stored-now')");
        ASSERT_TRUE(server.saw("what=stored-now"));
        ASSERT_TRUE(server.saw("stored=yes"));
        ASSERT_TRUE(d.close("main"));
        EXPECT_TRUE(eventually([&] { return !d.has_window("main"); }, 10s));
    });
    for (const auto& t : server.log())
        if (t.find("what=loaded") != std::string::npos) { EXPECT_TRUE(t.ends_with("&stored=")) << t; }
    // Second start with the same data folder: the value is there when the page loads.
    // Storage belongs to the origin: the same server (and port) as before, as the fixed bridge port gives.
    with_desktop(options_for(server, data.path()), [&](Desktop& d) {
        ASSERT_TRUE(d.create_window(main_spec()));
        EXPECT_TRUE(server.saw("what=loaded&label=main&token=test-token-5f1c-main&stored=yes"));
    });
}

// Established TCP connections to the port on this machine (the page's WebSocket to the bridge among them).
std::size_t connections_to(int port) {
    auto o = run_program({"ss", "-Htn", "state", "established", "( dport = :" + std::to_string(port) + " )"});
    std::size_t n = 0;
    for (char c : o.out) n += c == '\n';
    return n;
}

// The real program, started as the user starts it: the window appears under the window manager with the
// context's title and size, the page loads through the bridge and keeps its socket open, the shortcut hides
// and brings back the window, the close button only iconifies it (no tray host here), a screenshot is kept in the build folder, and
// a terminate request ends it cleanly, which disarms the crash guard.
TEST_F(GtkDesktopTest, KorvaneProgramSmoke) {
    fs::path korvane = testing::bin_dir() / "korvane";
    fs::path call = testing::bin_dir() / "korvane-call";
    ASSERT_TRUE(fs::exists(korvane)) << korvane;
    fs::path state = data / "state";
    std::map<std::string, std::string> vars = {
        {"HOME", data.path().string()},          {"KORVANE_STATE_DIR", state.string()},
        {"KORVANE_UI_PORT", "0"},                {"KORVANE_RUNTIME", (data / "runtime").string()},
        {"KORVANE_MANIFESTS", (data / "manifests").string()}};
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string v = *e;
        if (!vars.contains(v.substr(0, v.find('=')))) env.push_back(v);
    }
    for (const auto& [k, v] : vars) env.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv = {korvane.string()};
    std::vector<char*> args{argv[0].data(), nullptr};
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    pid_t pid = 0;
    int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    ASSERT_EQ(spawned, 0);
    // What the program prints, read to its end.
    std::mutex printed_mutex;
    std::string printed;
    std::jthread reader([&, fd = out[0]] {
        char buf[512];
        for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
            std::lock_guard l(printed_mutex);
            printed.append(buf, static_cast<std::size_t>(n));
        }
        close(fd);
    });
    auto printed_now = [&] {
        std::lock_guard l(printed_mutex);
        return printed;
    };
    struct Reap {
        pid_t pid;
        ~Reap() {
            if (pid > 0 && kill(pid, 0) == 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
    } reap{pid};
    auto korvane_call = [&](const std::string& command) {
        return run_program({"env", "KORVANE_STATE_DIR=" + state.string(), call.string(), command});
    };

    std::vector<std::string> ids;
    ASSERT_TRUE(eventually([&] { return (ids = find_windows("^Korvane$")).size() == 1; }, 30s));
    EXPECT_EQ(window_size(ids[0]), "920x720");
    // The start says how far the window has come: shown, then the page drawn in it.
    EXPECT_TRUE(eventually([&] { return printed_now().find("страница нарисована\n") != std::string::npos; }, 30s))
        << printed_now();
    {
        std::string p = printed_now();
        auto shown = p.find("окно показано\n"), drawn = p.find("страница нарисована\n");
        EXPECT_NE(shown, std::string::npos) << p;
        EXPECT_LT(shown, drawn) << p;
    }
    // Then the interface's first screen (the wizard of this fresh state folder), as the page reports it, once.
    EXPECT_TRUE(eventually([&] { return printed_now().find("интерфейс нарисован\n") != std::string::npos; }, 30s))
        << printed_now();
    {
        std::string p = printed_now();
        auto drawn = p.find("страница нарисована\n"), first = p.find("интерфейс нарисован\n");
        EXPECT_LT(drawn, first) << p;
        EXPECT_EQ(p.find("интерфейс нарисован\n", first + 1), std::string::npos) << p;
    }
    // The window manager lists it by the same title.
    EXPECT_NE(run_program({"wmctrl", "-l"}).out.find("Korvane"), std::string::npos);
    // Exit signals are caught, not blocked: neither the program nor what GTK and WebKit started from it (the
    // web and network processes) hold SIGINT or SIGTERM back.
    std::vector<pid_t> tree = process::descendants(pid);
    EXPECT_FALSE(tree.empty()) << "WebKit started no process";
    tree.push_back(pid);
    // The C library blocks every signal for a moment while a thread or child is started: only a lasting block counts.
    for (pid_t p : tree) {
        std::string status;
        bool unblocked = testing::eventually([&] {
            status = testing::slurp(fs::path("/proc") / std::to_string(p) / "status");
            auto at = status.find("SigBlk:");
            if (at == std::string::npos) return true;  // ended meanwhile
            std::uint64_t blocked = std::stoull(status.substr(at + 7), nullptr, 16);
            return (blocked & ((1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1)))) == 0;
        });
        EXPECT_TRUE(unblocked) << status.substr(0, 200);
    }
    // SIGPIPE stays the program's own (caught), whatever GTK and WebKit set up: ignored, every program it
    // starts would inherit the ignore.
    {
        std::string status = testing::slurp(fs::path("/proc") / std::to_string(pid) / "status");
        auto mask = [&](const char* name) {
            auto at = status.find(name);
            return at == std::string::npos ? 0ull : std::stoull(status.substr(at + std::strlen(name)), nullptr, 16);
        };
        EXPECT_EQ(mask("SigIgn:") & (1ull << (SIGPIPE - 1)), 0u);
        EXPECT_NE(mask("SigCgt:") & (1ull << (SIGPIPE - 1)), 0u);
    }
    // Running, not yet confirmed healthy: the start is counted until the clean exit.
    EXPECT_EQ(BootState::load(state / "boot.json").consecutive_failures, 1u);

    // The bridge answers, and the page holds its socket to it (korvane-call's own connection has closed).
    auto info = bridge::read_info(state);
    ASSERT_TRUE(info) << info.error();
    Output config = korvane_call("get_config");
    EXPECT_EQ(config.code, 0);
    EXPECT_NE(config.out.find("\"mode\":\"recorder\""), std::string::npos) << config.out;
    EXPECT_TRUE(eventually([&] { return connections_to(info->port) >= 1; }, 30s)) << "the page never connected";
    std::this_thread::sleep_for(1500ms);
    EXPECT_GE(connections_to(info->port), 1u) << "the page's socket did not stay open";

    // Focused and visible: the shortcut hides it; hidden: the shortcut brings it back.
    run_program({"xdotool", "windowactivate", "--sync", ids[0]});
    run_program({"xdotool", "key", "ctrl+shift+space"});
    EXPECT_TRUE(eventually([&] { return find_windows("^Korvane$").empty(); }, 10s));
    run_program({"xdotool", "key", "ctrl+shift+space"});
    EXPECT_TRUE(eventually([&] { return (ids = find_windows("^Korvane$")).size() == 1; }, 10s));

    // The close button: with no tray host on this session (no StatusNotifierWatcher, no X tray) the window is
    // only iconified, so it stays in the window list; the program goes on and still answers.
    std::string closed_id = ids[0];
    EXPECT_EQ(run_program({"wmctrl", "-F", "-c", "Korvane"}).code, 0);
    EXPECT_TRUE(eventually([&] { return find_windows("^Korvane$").empty(); }, 10s));
    EXPECT_TRUE(eventually(
        [&] { return run_program({"xprop", "-id", closed_id, "WM_STATE"}).out.find("Iconic") != std::string::npos; },
        10s))
        << run_program({"xprop", "-id", closed_id, "WM_STATE"}).out;
    EXPECT_EQ(kill(pid, 0), 0);
    EXPECT_EQ(korvane_call("get_config").code, 0);
    run_program({"xdotool", "key", "ctrl+shift+space"});
    ASSERT_TRUE(eventually([&] { return (ids = find_windows("^Korvane$")).size() == 1; }, 10s));
    std::this_thread::sleep_for(1500ms);  // let the page paint

    fs::path shot = testing::bin_dir().parent_path() / "desktop-smoke.png";
    fs::remove(shot);
    EXPECT_EQ(run_program({"import", "-window", "root", shot.string()}).code, 0);
    std::string png = testing::slurp(shot);
    EXPECT_GT(png.size(), 1000u);
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n"));
    // The window itself: the dark page edge to edge, with no light frame around it and only text in light.
    auto window = shoot(ids[0], testing::bin_dir().parent_path() / "desktop-window.png");
    ASSERT_TRUE(window) << "no picture of the window";
    EXPECT_EQ(window->width, 920);
    Lightness l = lightness(*window);
    EXPECT_LT(l.frame, 0.01) << "a light frame around the page";
    EXPECT_LT(l.all, 0.1) << "the page is not dark";

    kill(pid, SIGTERM);
    int status = 0;
    bool ended = eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 20s);
    ASSERT_TRUE(ended);
    reap.pid = 0;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(BootState::load(state / "boot.json").consecutive_failures, 0u);
    EXPECT_FALSE(fs::exists(bridge::info_path(state)));
}

// What a started program printed, gathered line by line as it comes.
struct Printed {
    std::mutex m;
    std::string text;
    std::string now() {
        std::lock_guard l(m);
        return text;
    }
};

// The program started as from a desktop session: this process's environment, with a home, state folder, runtime
// and manifests of the test's own and any free port; its lines go to `printed`.
process::Command windowed_korvane(const fs::path& program, const fs::path& home, const fs::path& state,
                                  Printed& printed) {
    process::Command cmd(program.string());
    for (char** e = environ; *e; ++e) {
        std::string v = *e;
        auto eq = v.find('=');
        if (eq != std::string::npos) cmd.env[v.substr(0, eq)] = v.substr(eq + 1);
    }
    cmd.env["HOME"] = home.string();
    cmd.env["KORVANE_STATE_DIR"] = state.string();
    cmd.env["KORVANE_UI_PORT"] = "0";
    cmd.env["KORVANE_RUNTIME"] = (home / "runtime").string();
    cmd.env["KORVANE_MANIFESTS"] = (home / "manifests").string();
    cmd.capture = false;
    cmd.on_line = [&printed](process::Stream, std::string line) {
        std::lock_guard l(printed.m);
        printed.text += line + "\n";
    };
    return cmd;
}

// An update replaces only the executable: whatever window module lies beside it (here one that is no module at
// all), the program opens its window with the module it was built with.
TEST_F(GtkDesktopTest, AnExecutableAloneOpensItsWindowWhateverModuleLiesBesideIt) {
    fs::path folder = data / "bin";
    fs::create_directories(folder);
    fs::copy_file(testing::bin_dir() / "korvane", folder / "korvane");
    testing::spit(folder / kGtkDesktopModule, "an older build's module\n");
    fs::path state = data / "state";
    Printed printed;
    auto child = process::Child::spawn(windowed_korvane(folder / "korvane", data.path(), state, printed));
    ASSERT_TRUE(child) << child.error().message();
    EXPECT_TRUE(eventually([&] { return printed.now().find("окно показано\n") != std::string::npos; }, 30s))
        << printed.now();
    EXPECT_EQ(printed.now().find("модуль окна"), std::string::npos) << printed.now();
    ::kill(child->pid(), SIGTERM);
    auto st = child->wait_for(30s);
    ASSERT_TRUE(st) << "no end after SIGTERM";
    EXPECT_TRUE(st->success()) << st->describe() << "\n" << printed.now();
}

// The executable copied alone into a folder, with no manifests folder named: the missing default folder is no
// error (no components yet, made when the user opens it), and an agent's page without a background of its own shows
// on the light canvas a browser gives it in the dashboard window, at that window's own size.
TEST_F(GtkDesktopTest, AnExecutableAloneHasNoComponentsYetAndItsBarePageIsLightInTheDashboardWindow) {
    fs::path folder = data / "alone";
    fs::create_directories(folder);
    fs::copy_file(testing::bin_dir() / "korvane", folder / "korvane");
    fs::path state = data / "state";
    testing::spit(state / "дашборды" / "Погода.html", "<h1>Погода</h1><p>−5 °C, снег</p>");
    Printed printed;
    process::Command cmd = windowed_korvane(folder / "korvane", data.path(), state, printed);
    cmd.env.erase("KORVANE_MANIFESTS");
    auto child = process::Child::spawn(std::move(cmd));
    ASSERT_TRUE(child) << child.error().message();
    auto korvane_call = [&](const std::string& command, const std::string& args = "{}") {
        const std::string call = (testing::bin_dir() / "korvane-call").string();
        return run_program({"env", "KORVANE_STATE_DIR=" + state.string(), call, command, args});
    };
    EXPECT_TRUE(eventually([&] { return printed.now().find("интерфейс нарисован\n") != std::string::npos; }, 30s))
        << printed.now();

    EXPECT_EQ(korvane_call("load_error").out, "null\n");
    EXPECT_EQ(korvane_call("components").out, "[]\n");
    EXPECT_EQ(korvane_call("manifests_folder").out, "\"" + (folder / "manifests").string() + "\"\n");
    EXPECT_FALSE(fs::exists(folder / "manifests")) << "made before the user asked for it";
    EXPECT_EQ(printed.now().find("манифест"), std::string::npos) << printed.now();

    Output opened = korvane_call("dashboard_open", R"({"page":"Погода"})");
    EXPECT_EQ(opened.code, 0) << opened.out;
    std::vector<std::string> ids;
    ASSERT_TRUE(eventually([&] { return (ids = find_windows("дашборд")).size() == 1; }, 20s));
    EXPECT_EQ(window_size(ids[0]), "1280x800");
    // Once the page's text is drawn (dark, at its top left), its canvas far from the text and from the close button.
    auto darkest_text = [](const Shot& s) {
        int darkest = 0xff;
        for (int y = 10; y < 120; ++y)
            for (int x = 4; x < 300; ++x) darkest = std::min(darkest, s.max_channel(x, y));
        return darkest;
    };
    std::optional<Shot> shot;
    auto light_canvas = [](const Shot& s) { return s.max_channel(640, 500) > 0xf0 && s.max_channel(40, 700) > 0xf0; };
    bool drawn = eventually([&] {
        shot = shoot(ids[0], data / "dashboard.png");
        return shot && shot->width == 1280 && light_canvas(*shot) && darkest_text(*shot) < 0x60;
    }, 20s);
    ASSERT_TRUE(shot) << "no picture of the dashboard window";
    EXPECT_TRUE(drawn) << "the canvas reads " << shot->max_channel(640, 500) << " at the middle and "
                       << shot->max_channel(40, 700) << " at the bottom left, the darkest of the text "
                       << darkest_text(*shot);

    ::kill(child->pid(), SIGTERM);
    auto st = child->wait_for(30s);
    ASSERT_TRUE(st) << "no end after SIGTERM";
    EXPECT_TRUE(st->success()) << st->describe() << "\n" << printed.now();
}

// A filled button of the page's accent colour (#4caf6e): at least 20 rows, each with at least 40 pixels of that
// colour no more than 300 px apart (a card's 1 px border is one long row, a check mark a few pixels).
struct Box {
    int left = 0, top = 0, right = 0, bottom = 0;
};

// The share of pixels that differ between two pictures of the same size (1 for pictures of different sizes).
double changed(const Shot& a, const Shot& b) {
    if (a.width != b.width || a.height != b.height || a.rgb.empty()) return 1;
    std::size_t differ = 0;
    for (std::size_t i = 0; i < a.rgb.size(); i += 3)
        differ += a.rgb[i] != b.rgb[i] || a.rgb[i + 1] != b.rgb[i + 1] || a.rgb[i + 2] != b.rgb[i + 2];
    return static_cast<double>(differ) / static_cast<double>(a.rgb.size() / 3);
}

std::vector<Box> accent_buttons(const Shot& s) {
    auto accent = [&](int x, int y) {
        const std::uint8_t* p = &s.rgb[(static_cast<std::size_t>(y) * s.width + x) * 3];
        return std::abs(p[0] - 0x4c) <= 12 && std::abs(p[1] - 0xaf) <= 12 && std::abs(p[2] - 0x6e) <= 12;
    };
    std::vector<Box> found;
    std::optional<Box> open;
    for (int y = 0; y <= s.height; ++y) {
        int count = 0, lo = s.width, hi = -1;
        for (int x = 0; y < s.height && x < s.width; ++x)
            if (accent(x, y)) {
                ++count;
                lo = std::min(lo, x);
                hi = std::max(hi, x);
            }
        bool row = count >= 40 && hi - lo <= 300;
        if (row && open) {
            open->left = std::min(open->left, lo);
            open->right = std::max(open->right, hi);
            open->bottom = y;
        } else if (row) {
            open = Box{lo, y, hi, y};
        } else if (open) {
            if (open->bottom - open->top + 1 >= 20) found.push_back(*open);
            open.reset();
        }
    }
    return found;
}

// The window at its own size shows the wizard's buttons on each step: the machine step's «Дальше», the mode step's
// with each of the three modes chosen (the arrow keys move the choice along the radio buttons), and the keys step's
// «Готово — запустить», each found in the window's picture and clicked there.
TEST_F(GtkDesktopTest, TheWizardsButtonsShowInTheWindowAtItsOwnSize) {
    fs::path state = data / "state";
    Printed printed;
    auto child = process::Child::spawn(windowed_korvane(testing::bin_dir() / "korvane", data.path(), state, printed));
    ASSERT_TRUE(child) << child.error().message();
    struct End {
        process::Child& child;
        ~End() {
            ::kill(child.pid(), SIGTERM);
            (void)child.wait_for(30s);
        }
    } end{*child};
    ASSERT_TRUE(eventually([&] { return printed.now().find("интерфейс нарисован\n") != std::string::npos; }, 30s))
        << printed.now();
    std::vector<std::string> ids;
    ASSERT_TRUE(eventually([&] { return (ids = find_windows("^Korvane$")).size() == 1; }, 30s));
    const std::string id = ids[0];
    ASSERT_EQ(window_size(id), "920x720");
    run_program({"xdotool", "windowactivate", "--sync", id});
    const fs::path picture = testing::bin_dir().parent_path() / "desktop-wizard.png";

    // The lowest accent button of a picture that differs from `before` (the next step drawn), wholly inside the window.
    std::optional<Shot> last;
    auto button = [&](bool anew, const std::string& step) {
        std::optional<Shot> before = anew ? last : std::nullopt;
        std::optional<Box> seen;
        bool found = eventually(
            [&] {
                last = shoot(id, picture);
                if (!last || (before && changed(*before, *last) < 0.02)) return false;
                auto boxes = accent_buttons(*last);
                if (boxes.empty()) return false;
                seen = boxes.back();
                return seen->top > 0 && seen->bottom < last->height - 1;
            },
            20s);
        EXPECT_TRUE(found) << step << ": no whole accent button in the window (the last seen ends at "
                           << (seen ? seen->bottom : -1) << " of 720)";
        return found ? seen : std::nullopt;
    };
    auto click = [&](const Box& b) {
        run_program({"xdotool", "mousemove", "--window", id, std::to_string((b.left + b.right) / 2),
                     std::to_string((b.top + b.bottom) / 2), "click", "1"});
        run_program({"xdotool", "mousemove", "--window", id, "2", "2"});  // no hover on the next step's button
    };

    auto next = button(false, "the machine step");
    ASSERT_TRUE(next);
    click(*next);
    auto mode_step = button(true, "the mode step");
    ASSERT_TRUE(mode_step);
    // Into the radio buttons of the modes, then along them: each of the three is shown once.
    run_program({"xdotool", "key", "--window", id, "Tab"});
    for (int i = 0; i < 2; ++i) {
        run_program({"xdotool", "key", "--window", id, "Down"});
        std::this_thread::sleep_for(300ms);
        mode_step = button(false, "the mode step after Down " + std::to_string(i + 1));
        ASSERT_TRUE(mode_step);
    }
    click(*mode_step);
    auto done = button(true, "the keys step");
    ASSERT_TRUE(done);
    EXPECT_GT(done->right - done->left, mode_step->right - mode_step->left) << "«Готово — запустить» is wider than «Дальше»";
}

// A state folder that cannot be made (below a regular file), or one that exists but cannot be written into
// though an old lock file there can still be taken: the window start says so in a message window, waits for it
// to be closed and ends with code 1, instead of opening a wizard whose every save would fail.
// A Russian desktop session: LANG=ru_RU.UTF-8 with the locale made in the test's own folder. The window sets the
// process's locale from LANG, and the C library then answers in Russian; a failed start still reads our own words,
// and a component whose program is not there is «не установлен», never started by its mode.
TEST_F(GtkDesktopTest, ARussianSessionReadsFailuresInOurWordsAndStartsNothingNotInstalled) {
    const fs::path locales = data / "locale";
    ASSERT_EQ(testing::make_russian_locale(locales), std::nullopt);
    // The session is Russian indeed: the C library's own words are.
    EXPECT_NE(run_program({"env", "LOCPATH=" + locales.string(), "LANG=ru_RU.UTF-8", "LC_ALL=", "LANGUAGE=", "sh", "-c",
                           "ls /нет-такого 2>&1"})
                  .out.find("Нет такого файла"),
              std::string::npos);
    const fs::path manifests = data / "manifests";
    testing::spit(manifests / "a-absent.json",
                  R"({"id":"absent","name":"Сервер моделей","kind":"service","start":{"cmd":"{runtime}/serve"},)"
                  R"("probe":{"path":"{runtime}/serve"}})");
    testing::spit(manifests / "b-missing.json", R"({"id":"missing","name":"Шлюз","kind":"service","restart":"never",)"
                                                R"("start":{"cmd":")" + (data / "нет-программы").string() + R"("}})");
    const fs::path state = data / "state";
    Printed printed;
    process::Command cmd = windowed_korvane(testing::bin_dir() / "korvane", data.path(), state, printed);
    cmd.env["KORVANE_MANIFESTS"] = manifests.string();
    cmd.env["LOCPATH"] = locales.string();
    cmd.env["LANG"] = "ru_RU.UTF-8";
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANGUAGE"}) cmd.env.erase(name);
    auto child = process::Child::spawn(std::move(cmd));
    ASSERT_TRUE(child) << child.error().message();
    ASSERT_TRUE(eventually([&] { return printed.now().find("окно показано\n") != std::string::npos; }, 30s)) << printed.now();
    auto korvane_call = [&](const std::string& command, const std::string& args = "{}") {
        const std::string call = (testing::bin_dir() / "korvane-call").string();
        return run_program({"env", "KORVANE_STATE_DIR=" + state.string(), call, command, args});
    };

    // «Готово — запустить»: the mode starts what it has; the component with no program is left alone.
    korvane_call("finish_setup", R"({"mode":"standalone","autostart":false})");
    nlohmann::json rows;
    auto row = [&](const std::string& id) {
        for (const auto& r : rows)
            if (r.value("id", "") == id) return r;
        return nlohmann::json();
    };
    const bool settled = eventually([&] {
        rows = nlohmann::json::parse(korvane_call("components").out, nullptr, false);
        return rows.is_array() && row("missing")["status"].value("state", "") == "failed";
    }, 20s);
    ASSERT_TRUE(settled) << rows.dump();
    EXPECT_EQ(row("absent")["status"].value("state", ""), "not-installed") << rows.dump();
    EXPECT_EQ(row("absent")["installed"], false);
    EXPECT_EQ(row("absent")["explain"], "Сервер моделей не установлен на этой машине");
    const std::string reason = row("missing")["status"].value("reason", "");
    EXPECT_NE(reason.find("файла нет"), std::string::npos) << reason;
    for (std::string_view raw : {"Нет такого", "каталога", "os error", "No such file"}) {
        EXPECT_EQ(rows.dump().find(raw), std::string::npos) << raw << " in " << rows.dump();
        EXPECT_EQ(printed.now().find(raw), std::string::npos) << raw << " in " << printed.now();
    }

    ::kill(child->pid(), SIGTERM);
    auto st = child->wait_for(30s);
    ASSERT_TRUE(st) << "no end after SIGTERM";
    EXPECT_TRUE(st->success()) << st->describe() << "\n" << printed.now();
}

TEST_F(GtkDesktopTest, AWindowedStartOnAStateFolderItCannotUseSaysWhyAndEnds) {
    testing::spit(data / "file", "not a folder");
    fs::path read_only = data / "read-only";
    testing::spit(read_only / "korvane.lock", "");
    fs::permissions(read_only, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                   fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    struct Case {
        fs::path state;
        std::string reason;
    } cases[] = {
        {data / "file" / "state", "часть пути — файл, а не папка"},
        {read_only, "нет доступа"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state.string());
        Printed printed;
        process::Command cmd = windowed_korvane(testing::bin_dir() / "korvane", data.path(), c.state, printed);
        if (::geteuid() == 0) {
            // Root writes into any folder: the program runs without that right, as a user's would.
            std::vector<std::string> args{"--bounding-set", "-dac_override,-dac_read_search", "--inh-caps",
                                          "-dac_override,-dac_read_search", cmd.program};
            args.insert(args.end(), cmd.args.begin(), cmd.args.end());
            cmd.program = "/usr/bin/setpriv";
            cmd.args = std::move(args);
        }
        auto child = process::Child::spawn(std::move(cmd));
        ASSERT_TRUE(child) << child.error().message();
        const std::string why = "Korvane не запустилась: папка состояния " + c.state.string() + " недоступна (" +
                                c.reason + ") — без неё ничего не сохранить.";

        std::vector<std::string> ids;
        ASSERT_TRUE(eventually([&] { return (ids = find_windows("^Korvane не запустилась$")).size() == 1; }, 30s))
            << printed.now();
        EXPECT_NE(printed.now().find(why), std::string::npos) << printed.now();
        // It waits for the user: no main window, no page served, still running.
        EXPECT_TRUE(find_windows("^Korvane$").empty());
        EXPECT_FALSE(child->wait_for(500ms));
        run_program({"xdotool", "windowactivate", "--sync", ids[0]});
        run_program({"xdotool", "key", "Return"});
        auto st = child->wait_for(20s);
        ASSERT_TRUE(st) << "no end after the message was closed";
        EXPECT_EQ(st->code, std::optional<int>(1)) << st->describe() << "\n" << printed.now();
        EXPECT_FALSE(fs::exists(bridge::info_path(c.state)));
    }
    EXPECT_FALSE(fs::exists(data / "file" / "state"));
    fs::permissions(read_only, fs::perms::owner_all);  // so that the test's folder can go
}

// GLib's words follow the window's locale, and a peer's follow the peer: a GError is told by its domain and code.
TEST(GioErrors, AreToldByTheirCodeInOurWords) {
    struct Row {
        GQuark domain;
        int code;
        std::string text;
    };
    const std::vector<Row> rows = {
        {G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED, "нет программы для файлов этого типа"},
        {G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "файла нет"},
        {G_IO_ERROR, G_IO_ERROR_FAILED, "ошибка ввода-вывода"},
        {G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "время ожидания истекло"},
        {G_IO_ERROR, G_IO_ERROR_DBUS_ERROR, "ошибка D-Bus"},
        {G_IO_ERROR, 4000, "ошибка ввода-вывода (код GIO 4000)"},
        {G_SPAWN_ERROR, G_SPAWN_ERROR_NOENT, "программы для этого нет на месте"},
        {G_SPAWN_ERROR, G_SPAWN_ERROR_CHDIR, fmt::format("программа для этого не запустилась (код {})",
                                                         static_cast<int>(G_SPAWN_ERROR_CHDIR))},
        {G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN,
         fmt::format("ошибка D-Bus (код {})", static_cast<int>(G_DBUS_ERROR_SERVICE_UNKNOWN))},
        {G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_PARSE,
         fmt::format("ошибка GLib «g-key-file-error-quark» (код {})", static_cast<int>(G_KEY_FILE_ERROR_PARSE))},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        GError* e = g_error_new_literal(r.domain, r.code, "Zeitüberschreitung beim Verbinden");
        EXPECT_EQ(linux_desktop::gio_error_text(e), r.text);
        g_error_free(e);
    }
    // Every code GIO has reads as a sentence of ours, none as the number alone.
    for (int code = G_IO_ERROR_FAILED; code <= G_IO_ERROR_NO_SUCH_DEVICE; ++code) {
        SCOPED_TRACE(code);
        GError* e = g_error_new_literal(G_IO_ERROR, code, "Zeitüberschreitung");
        EXPECT_EQ(linux_desktop::gio_error_text(e).find("код"), std::string::npos);
        g_error_free(e);
    }
}

}  // namespace
}  // namespace kv

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    using kv::g_env;
    namespace fs = std::filesystem;
    const char* display = std::getenv("KV_TEST_DISPLAY");
    g_env.display = display && *display;
    kv::testing::TempDir root;
    g_env.root = root.path();
    if (g_env.display) {
        // Before any thread starts: the display, and a stand-in browser as the system's handler for the
        // schemes the opener hands out, so no real program is started.
        setenv("DISPLAY", display, 1);
        setenv("NO_AT_BRIDGE", "1", 1);
        fs::path apps = root.path() / "data" / "applications";
        fs::create_directories(apps);
        fs::create_directories(root.path() / "config");
        g_env.opened = root.path() / "opened.txt";
        fs::path browser = root.path() / "browser";
        kv::testing::spit(browser, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + g_env.opened.string() + "'\n");
        fs::permissions(browser, fs::perms::owner_all);
        kv::testing::spit(apps / "kv-test-browser.desktop",
                          "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" + browser.string() +
                              " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;"
                              "x-scheme-handler/tel;\nNoDisplay=true\n");
        kv::testing::spit(root.path() / "config" / "mimeapps.list",
                          "[Default Applications]\nx-scheme-handler/http=kv-test-browser.desktop\n"
                          "x-scheme-handler/https=kv-test-browser.desktop\nx-scheme-handler/mailto=kv-test-browser.desktop\n"
                          "x-scheme-handler/tel=kv-test-browser.desktop\n");
        setenv("XDG_DATA_HOME", (root.path() / "data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (root.path() / "config").c_str(), 1);
        setenv("XDG_CACHE_HOME", (root.path() / "cache").c_str(), 1);
        // A window manager, as a desktop has: focus, close buttons and full screen go through it.
        if (kv::run_program({"wmctrl", "-m"}).code != 0) {
            std::vector<std::string> wm = {"openbox"};
            std::vector<char*> args{wm[0].data(), nullptr};
            posix_spawnp(&g_env.wm, "openbox", nullptr, nullptr, args.data(), environ);
            kv::testing::eventually([] { return kv::run_program({"wmctrl", "-m"}).code == 0; }, std::chrono::seconds(10));
        }
    }
    int rc = RUN_ALL_TESTS();
    if (g_env.wm > 0) {
        kill(g_env.wm, SIGTERM);
        waitpid(g_env.wm, nullptr, 0);
    }
    return rc;
}
