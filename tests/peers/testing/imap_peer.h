#pragma once
// IMAP peers on loopback: a scripted server for what a real one won't do (wrong tags, drops, silence, bad
// certificates), and Debian's dovecot on a private configuration for the real exchange.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/fake_http.h"

namespace kv::testing {

// What the scripted server does with one command. "{tag}" in the bytes becomes the command's tag.
struct ImapReply {
    std::string bytes;
    bool start_tls = false;  // the TLS handshake after the bytes are out
    bool close = false;      // close the connection after the bytes
};

// A scripted IMAP server for one connection at a time. The handler sees the tag and the command line after it.
class ScriptedImapPeer {
public:
    using Handler = std::function<ImapReply(const std::string& tag, const std::string& command)>;
    struct Options {
        bool implicit_tls = false;            // TLS from the first byte
        std::optional<TestCertificates> certs; // the server's certificate (TLS needs one)
        std::string greeting = "* OK scripted server ready\r\n";
    };

    ScriptedImapPeer(Options options, Handler handler);
    ~ScriptedImapPeer();
    ScriptedImapPeer(const ScriptedImapPeer&) = delete;
    ScriptedImapPeer& operator=(const ScriptedImapPeer&) = delete;

    std::uint16_t port() const;
    // Every line the client sent, line ends removed, in order.
    std::vector<std::string> lines() const;

    // A well-behaved mailbox of these letters (whole messages, numbered from 1, none seen): CAPABILITY with
    // STARTTLS, STARTTLS, LOGIN for any user, SELECT, SEARCH UNSEEN, FETCH of header and text, LOGOUT.
    static Handler mailbox(std::vector<std::string> letters);

    // A mailbox as a real server answered for its letters (tests/peers/imap/SERVER.json, written by
    // tests/peers/imap/record.py): the structure it wrote for each and the bytes of each section, cut to the
    // length asked for; a section it gave no bytes for is empty. Throws when the file cannot be read.
    static Handler recorded(const std::filesystem::path& recording);
    // The letter files of a recording, in order.
    static std::vector<std::string> recorded_files(const std::filesystem::path& recording);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Debian's dovecot on free loopback ports with one user and a Maildir; none when dovecot is not installed or
// we are not root (it needs to change to its users); an installed dovecot that does not start throws.
class DovecotPeer {
public:
    struct Options {
        bool ssl = true;  // false: no STARTTLS offered and no imaps listener
        std::string user = "reader";
        std::string password = "secret";
        std::optional<TestCertificates> certs;  // default: a fresh authority and a leaf for 127.0.0.1 and localhost
    };
    static std::optional<DovecotPeer> start(Options options);
    static std::optional<DovecotPeer> start() { return start(Options{}); }
    DovecotPeer(DovecotPeer&&) noexcept;
    ~DovecotPeer();

    std::uint16_t imap_port() const { return imap_port_; }    // plain, STARTTLS offered when ssl is on
    std::uint16_t imaps_port() const { return imaps_port_; }  // TLS at once
    const TestCertificates& certs() const { return certs_; }
    // A letter as a file in Maildir/new (unseen, owned by the mail user).
    void add_letter(const std::string& bytes);
    // The names of the letter files in Maildir/new and Maildir/cur (a seen letter's name holds ":2,…S").
    std::vector<std::string> letter_files() const;
    // The server's log, for a failing test's message.
    std::string log() const;

private:
    DovecotPeer() = default;
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::uint16_t imap_port_ = 0, imaps_port_ = 0;
    TestCertificates certs_;
};

}  // namespace kv::testing
