#include "testing/imap_peer.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/process.h"
#include "testing/testing.h"

namespace kv::testing {

namespace {

void replace_all(std::string& s, std::string_view from, std::string_view to) {
    for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
}

std::string upper_word(const std::string& command) {
    std::string w = command.substr(0, command.find(' '));
    for (auto& c : w) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return w;
}

// A FETCH command's answer: for each number of its message set that the mailbox holds, the items `items` gives
// for that letter (from the command's text after "FETCH ").
// The fields of a header block that a HEADER.FIELDS list names ("(FROM SUBJECT)"), with their continuation
// lines, in the block's order, and the blank line after them, as servers give them.
std::string header_fields(const std::string& header, const std::string& list) {
    std::vector<std::string> names;
    std::string name;
    for (char c : list + " ") {
        if (c == ' ' || c == '(' || c == ')' || c == '"') {
            if (!name.empty()) names.push_back(name);
            name.clear();
        } else {
            name += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
    }
    std::string out;
    bool keep = false;
    for (std::size_t at = 0; at < header.size();) {
        auto lf = header.find('\n', at);
        std::string line = header.substr(at, lf == std::string::npos ? std::string::npos : lf + 1 - at);
        at = lf == std::string::npos ? header.size() : lf + 1;
        if (line == "\r\n" || line == "\n") break;
        if (line[0] != ' ' && line[0] != '\t') {
            std::string field = line.substr(0, line.find(':'));
            for (char& c : field) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            keep = std::find(names.begin(), names.end(), field) != names.end();
        }
        if (keep) out += line;
    }
    return out + "\r\n";
}

std::string fetch_answer(const std::string& command, std::size_t count,
                         const std::function<std::string(std::size_t, const std::string&)>& items) {
    const std::string rest = command.substr(6);
    const std::string set = rest.substr(0, rest.find(' '));
    std::string out;
    for (std::size_t at = 0; at <= set.size();) {
        auto comma = set.find(',', at);
        if (comma == std::string::npos) comma = set.size();
        const std::size_t n = std::stoul(set.substr(at, comma - at));
        at = comma + 1;
        if (n == 0 || n > count) continue;
        out += "* " + std::to_string(n) + " FETCH (" + items(n, rest) + ")\r\n";
    }
    return out + "{tag} OK fetch done\r\n";
}

SSL_CTX* server_context(const TestCertificates& certs) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    auto load = [](const std::string& pem, auto read) {
        BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        auto* out = read(b, nullptr, nullptr, nullptr);
        BIO_free(b);
        return out;
    };
    X509* cert = load(certs.cert_pem, PEM_read_bio_X509);
    EVP_PKEY* key = load(certs.key_pem, PEM_read_bio_PrivateKey);
    bool ok = ctx && cert && key && SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1;
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!ok) throw std::runtime_error("scripted imap peer: no TLS context");
    return ctx;
}

}  // namespace

namespace {

// True when the plain listener answers with its greeting: the port is bound by the master before its login
// process serves, and a connection in between is reset.
bool greets(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
        pollfd p{fd, POLLIN, 0};
        char buf[16] = {};
        if (::poll(&p, 1, 2000) == 1 && ::recv(fd, buf, sizeof buf - 1, 0) >= 4) ok = std::string_view(buf).starts_with("* OK");
    }
    ::close(fd);
    return ok;
}

}  // namespace

struct ScriptedImapPeer::Impl {
    Options options;
    Handler handler;
    int listen_fd = -1, stop_fd = -1;
    std::uint16_t port = 0;
    SSL_CTX* ctx = nullptr;
    mutable std::mutex m;
    std::vector<std::string> lines;
    std::thread thread;

    // Waits until the fd can be read or the peer is stopped (false).
    bool wait_readable(int fd) {
        pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
        for (;;) {
            int n = ::poll(p, 2, -1);
            if (n < 0 && errno == EINTR) continue;
            return n > 0 && !p[1].revents;
        }
    }

    void serve(int fd) {
        SSL* ssl = nullptr;
        auto send = [&](const std::string& bytes) {
            if (ssl) return SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) > 0 || bytes.empty();
            return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
        };
        auto handshake = [&] {
            ssl = SSL_new(ctx);
            SSL_set_fd(ssl, fd);
            if (!wait_readable(fd)) return false;
            return SSL_accept(ssl) == 1;
        };
        std::string buf;
        auto read_line = [&](std::string& line) {
            for (;;) {
                if (auto lf = buf.find('\n'); lf != std::string::npos) {
                    line = buf.substr(0, lf);
                    if (line.ends_with('\r')) line.pop_back();
                    buf.erase(0, lf + 1);
                    return true;
                }
                if (!(ssl && SSL_pending(ssl) > 0) && !wait_readable(fd)) return false;
                char chunk[4096];
                int n = ssl ? SSL_read(ssl, chunk, sizeof chunk) : static_cast<int>(::recv(fd, chunk, sizeof chunk, 0));
                if (n <= 0) return false;
                buf.append(chunk, static_cast<std::size_t>(n));
            }
        };
        bool ok = true;
        if (options.implicit_tls) ok = handshake();
        if (ok) ok = send(options.greeting);
        std::string line;
        while (ok && read_line(line)) {
            {
                std::lock_guard l(m);
                lines.push_back(line);
            }
            auto sp = line.find(' ');
            std::string tag = line.substr(0, sp), command = sp == std::string::npos ? "" : line.substr(sp + 1);
            ImapReply r = handler(tag, command);
            replace_all(r.bytes, "{tag}", tag);
            if (!send(r.bytes) || r.close) break;
            if (r.start_tls) {
                buf.clear();
                if (!handshake()) break;
            }
        }
        if (ssl) SSL_free(ssl);
        ::close(fd);
    }

    void run() {
        for (;;) {
            if (!wait_readable(listen_fd)) return;
            int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            serve(fd);
        }
    }
};

ScriptedImapPeer::ScriptedImapPeer(Options options, Handler handler) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
    impl_->handler = std::move(handler);
    if (impl_->options.certs) impl_->ctx = server_context(*impl_->options.certs);
    impl_->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0 || ::listen(impl_->listen_fd, 8) < 0)
        throw std::runtime_error("scripted imap peer: cannot listen");
    socklen_t len = sizeof sa;
    ::getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&sa), &len);
    impl_->port = ntohs(sa.sin_port);
    impl_->stop_fd = ::eventfd(0, EFD_CLOEXEC);
    impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

ScriptedImapPeer::~ScriptedImapPeer() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(impl_->stop_fd, &one, sizeof one);
    impl_->thread.join();
    ::close(impl_->listen_fd);
    ::close(impl_->stop_fd);
    SSL_CTX_free(impl_->ctx);
}

std::uint16_t ScriptedImapPeer::port() const { return impl_->port; }

std::vector<std::string> ScriptedImapPeer::lines() const {
    std::lock_guard l(impl_->m);
    return impl_->lines;
}

ScriptedImapPeer::Handler ScriptedImapPeer::mailbox(std::vector<std::string> letters) {
    return [letters = std::move(letters)](const std::string&, const std::string& command) -> ImapReply {
        auto word = upper_word(command);
        if (word == "CAPABILITY") return {"* CAPABILITY IMAP4rev1 STARTTLS LOGINDISABLED\r\n{tag} OK done\r\n"};
        if (word == "STARTTLS") return {"{tag} OK begin TLS now\r\n", true};
        if (word == "LOGIN") return {"{tag} OK logged in\r\n"};
        if (word == "SELECT")
            return {"* " + std::to_string(letters.size()) + " EXISTS\r\n* FLAGS (\\Seen \\Answered)\r\n"
                    "{tag} OK [READ-WRITE] selected\r\n"};
        if (word == "SEARCH") {
            std::string found = "* SEARCH";
            for (std::size_t i = 1; i <= letters.size(); ++i) found += " " + std::to_string(i);
            return {found + "\r\n{tag} OK search done\r\n"};
        }
        if (word == "FETCH") {
            return {fetch_answer(command, letters.size(), [&](std::size_t n, const std::string& rest) {
                const auto& letter = letters[n - 1];
                auto split = letter.find("\r\n\r\n");
                std::string header = split == std::string::npos ? letter : letter.substr(0, split + 4);
                std::string body = split == std::string::npos ? "" : letter.substr(split + 4);
                // The items asked for, as a server gives them: a plain text letter's structure, its header, and
                // its text as its part 1 or as the whole text.
                std::string items;
                auto add = [&](const std::string& item) { items += (items.empty() ? "" : " ") + item; };
                if (rest.find("BODYSTRUCTURE") != std::string::npos)
                    add(fmt::format("BODYSTRUCTURE (\"text\" \"plain\" (\"charset\" \"utf-8\") NIL NIL \"8bit\" {} {})",
                                    body.size(), std::count(body.begin(), body.end(), '\n')));
                if (rest.find("BODY.PEEK[HEADER]") != std::string::npos)
                    add(fmt::format("BODY[HEADER] {{{}}}\r\n{}", header.size(), header));
                if (auto fields = rest.find("BODY.PEEK[HEADER.FIELDS "); fields != std::string::npos) {
                    const auto close = rest.find(']', fields);
                    const std::string list = rest.substr(fields + 24, close - fields - 24);
                    const std::string shown = header_fields(header, list);
                    add(fmt::format("BODY[HEADER.FIELDS {}]{} {{{}}}\r\n{}", list,
                                    rest.compare(close + 1, 1, "<") == 0 ? "<0>" : "", shown.size(), shown));
                }
                for (std::string section : {"1", "TEXT"}) {
                    auto item = rest.find("BODY.PEEK[" + section + "]<0.");
                    if (item == std::string::npos) continue;
                    std::string text = body.substr(0, std::stoul(rest.substr(item + section.size() + 14)));
                    add(fmt::format("BODY[{}]<0> {{{}}}\r\n{}", section, text.size(), text));
                }
                return items;
            })};
        }
        if (word == "LOGOUT") return {"* BYE logging out\r\n{tag} OK bye\r\n", false, true};
        return {"{tag} BAD unknown command\r\n"};
    };
}

namespace {

struct RecordedLetter {
    std::string file;
    std::string structure;
    std::map<std::string, std::string> items;  // "HEADER", "TEXT", "1.2": the bytes
};

std::string base64_bytes(const std::string& text) {
    std::string out(text.size() / 4 * 3 + 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
    if (n < 0) throw std::runtime_error("recording: bad base64");
    std::size_t pad = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
    out.resize(static_cast<std::size_t>(n) - pad);
    return out;
}

std::vector<RecordedLetter> read_recording(const std::filesystem::path& path) {
    auto j = nlohmann::json::parse(slurp(path));
    std::vector<RecordedLetter> out;
    for (const auto& l : j.at("letters")) {
        RecordedLetter r{l.at("file"), l.at("structure"), {}};
        for (const auto& [k, v] : l.at("items").items()) r.items[k] = base64_bytes(v.get<std::string>());
        out.push_back(std::move(r));
    }
    return out;
}

}  // namespace

std::vector<std::string> ScriptedImapPeer::recorded_files(const std::filesystem::path& recording) {
    std::vector<std::string> out;
    for (const auto& l : read_recording(recording)) out.push_back(l.file);
    return out;
}

ScriptedImapPeer::Handler ScriptedImapPeer::recorded(const std::filesystem::path& recording) {
    auto letters = read_recording(recording);
    std::vector<std::string> whole;
    for (const auto& l : letters) whole.push_back(l.items.count("HEADER") ? l.items.at("HEADER") : "");
    auto plain = mailbox(whole);
    return [letters = std::move(letters), plain](const std::string& tag, const std::string& command) -> ImapReply {
        if (upper_word(command) != "FETCH") return plain(tag, command);
        return {fetch_answer(command, letters.size(), [&](std::size_t n, const std::string& rest) {
            const auto& letter = letters[n - 1];
            std::string items;
            auto add = [&](const std::string& item) { items += (items.empty() ? "" : " ") + item; };
            if (rest.find("BODYSTRUCTURE") != std::string::npos) add("BODYSTRUCTURE " + letter.structure);
            // Every BODY.PEEK[section]<0.N> asked for, in order.
            for (std::size_t item = rest.find("BODY.PEEK["); item != std::string::npos; item = rest.find("BODY.PEEK[", item + 1)) {
                auto close = rest.find(']', item);
                std::string section = rest.substr(item + 10, close - item - 10);
                auto found = letter.items.find(section);
                if (found == letter.items.end() && section.starts_with("HEADER.FIELDS "))
                    // The server's own answer for the fields, as it named them (courier quotes each name).
                    found = std::find_if(letter.items.begin(), letter.items.end(),
                                         [](const auto& i) { return i.first.starts_with("HEADER.FIELDS "); });
                std::string bytes = found == letter.items.end() ? "" : found->second;
                // The fields asked for, from the header recorded whole where the server's own were not recorded.
                if (found == letter.items.end() && section.starts_with("HEADER.FIELDS ") && letter.items.count("HEADER"))
                    bytes = header_fields(letter.items.at("HEADER"), section.substr(14));
                if (found != letter.items.end()) section = found->first;
                std::string origin;
                if (rest.compare(close + 1, 1, "<") == 0) {
                    const std::size_t from = std::stoul(rest.substr(close + 2));
                    const std::size_t dot = rest.find('.', close + 2);
                    bytes = from < bytes.size() ? bytes.substr(from, std::stoul(rest.substr(dot + 1))) : "";
                    origin = fmt::format("<{}>", from);
                }
                add(fmt::format("BODY[{}]{} {{{}}}\r\n{}", section, origin, bytes.size(), bytes));
            }
            return items;
        })};
    };
}

// ---------------------------------------------------------------------------------------------------------

struct DovecotPeer::Impl {
    std::unique_ptr<TempDir> dir;
    std::optional<process::Child> child;
    uid_t uid = 0;
    gid_t gid = 0;
    std::atomic<unsigned> letters{0};
};

DovecotPeer::DovecotPeer(DovecotPeer&&) noexcept = default;
DovecotPeer::~DovecotPeer() = default;

std::optional<DovecotPeer> DovecotPeer::start(Options options) {
    auto exe = process::find_program("dovecot", "/usr/sbin:/usr/bin");
    if (!exe || ::geteuid() != 0) return std::nullopt;
    const passwd* mail_user = ::getpwnam("dovenull");
    if (!mail_user) return std::nullopt;

    DovecotPeer peer;
    peer.impl_ = std::make_unique<Impl>();
    auto& impl = *peer.impl_;
    impl.uid = mail_user->pw_uid;
    impl.gid = mail_user->pw_gid;
    impl.dir = std::make_unique<TempDir>();
    const auto dir = impl.dir->path();
    // Under mktemp's 0700 the login processes cannot reach the folder and every login fails.
    std::filesystem::permissions(dir, std::filesystem::perms(0755));
    peer.certs_ = options.certs ? *options.certs : TestCertificates::make({{"localhost"}, {"127.0.0.1"}});
    spit(dir / "cert.pem", peer.certs_.cert_pem);
    spit(dir / "key.pem", peer.certs_.key_pem);
    spit(dir / "passwd", options.user + ":{PLAIN}" + options.password + "\n");
    for (const char* sub : {"home/Maildir/new", "home/Maildir/cur", "home/Maildir/tmp"})
        std::filesystem::create_directories(dir / sub);
    for (const char* p : {"home", "home/Maildir", "home/Maildir/new", "home/Maildir/cur", "home/Maildir/tmp"})
        if (::chown((dir / p).c_str(), impl.uid, impl.gid) != 0) return std::nullopt;

    peer.imap_port_ = free_port();
    peer.imaps_port_ = options.ssl ? free_port() : 0;
    const std::string d = dir.string();
    std::string conf =
        "base_dir = " + d + "/run\n"
        "state_dir = " + d + "/state\n"
        "log_path = " + d + "/dovecot.log\n"
        "listen = 127.0.0.1\n"
        "protocols = imap\n"
        "ssl = " + std::string(options.ssl ? "yes" : "no") + "\n" +
        (options.ssl ? "ssl_cert = <" + d + "/cert.pem\nssl_key = <" + d + "/key.pem\n" : std::string()) +
        "auth_failure_delay = 0\n"
        "first_valid_uid = 1\n"
        "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN " + d + "/passwd\n}\n"
        "userdb {\n  driver = static\n  args = uid=dovenull gid=dovenull home=" + d + "/home\n}\n"
        "mail_location = maildir:" + d + "/home/Maildir\n"
        "service imap-login {\n"
        "  inet_listener imap {\n    port = " + std::to_string(peer.imap_port_) + "\n  }\n"
        "  inet_listener imaps {\n    port = " + std::to_string(peer.imaps_port_) + "\n" +
        (options.ssl ? "    ssl = yes\n" : "") +
        "  }\n  chroot =\n}\n"
        "service anvil {\n  chroot =\n}\n";
    spit(dir / "dovecot.conf", conf);

    process::Command c(*exe);
    c.args = {"-F", "-c", (dir / "dovecot.conf").string()};
    auto child = process::Child::spawn(std::move(c));
    if (!child) throw std::runtime_error("dovecot could not be started");
    impl.child.emplace(std::move(*child));
    // The cap only stops a broken start from holding the test; a loaded machine may take seconds.
    for (int i = 0; i < 3000; ++i) {
        if (greets(peer.imap_port_) && (!options.ssl || accepts_on_loopback(peer.imaps_port_))) return peer;
        if (impl.child->try_wait()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Installed but not serving is a fault of the fixture, not a reason to skip.
    throw std::runtime_error("dovecot did not start: " + slurp(dir / "dovecot.log"));
}

void DovecotPeer::add_letter(const std::string& bytes) {
    char seq[16];
    std::snprintf(seq, sizeof seq, "%05u", impl_->letters++);
    // Zero-padded so the names sort in the order the letters were added.
    auto name = "1700000000.M" + std::string(seq) + "P1.korvane-test";
    auto tmp = impl_->dir->path() / "home/Maildir/tmp" / name;
    spit(tmp, bytes);
    if (::chown(tmp.c_str(), impl_->uid, impl_->gid) != 0) throw std::runtime_error("dovecot peer: chown failed");
    std::filesystem::rename(tmp, impl_->dir->path() / "home/Maildir/new" / name);
}

std::vector<std::string> DovecotPeer::letter_files() const {
    std::vector<std::string> out;
    for (const char* sub : {"home/Maildir/new", "home/Maildir/cur"})
        for (const auto& e : std::filesystem::directory_iterator(impl_->dir->path() / sub))
            out.push_back(e.path().filename().string());
    return out;
}

std::string DovecotPeer::log() const { return slurp(impl_->dir->path() / "dovecot.log"); }

}  // namespace kv::testing
