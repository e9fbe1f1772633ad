#pragma once
// A page socket by hand, so a test decides how much it reads, what frames it sends and when it closes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace kv::bridge::testing {

struct RawSocket {
    int fd = -1;
    std::string wire;  // what arrived after the handshake answer
    ~RawSocket() { close(); }
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    bool connect(std::uint16_t port, int rcvbuf) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        // Set before connecting so the advertised window stays small.
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        // A bound on a lost reply, not a measure: a sanitizer build formats the large reply slowly.
        timeval tv{60, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    bool send_all(std::string_view s) {
        while (!s.empty()) {
            ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            s.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    // Up to `n` bytes; empty at the end of the stream, an error or the receive timeout.
    std::string read_some(std::size_t n) {
        std::string out(n, '\0');
        ssize_t got = ::recv(fd, out.data(), n, 0);
        out.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
        return out;
    }
    // Connects and opens the page socket; false when the server did not answer 101.
    // `query` goes after the token and label as it stands ("&calls=…").
    bool open(std::uint16_t port, std::string_view token, std::string_view label, int rcvbuf = 4096,
              std::string_view query = "") {
        if (!connect(port, rcvbuf)) return false;
        if (!send_all(fmt::format("GET /bridge?token={}&label={}{} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
                                  "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
                                  token, label, query, port)))
            return false;
        while (wire.find("\r\n\r\n") == std::string::npos) {
            std::string more = read_some(4096);
            if (more.empty()) return false;
            wire += more;
        }
        if (!wire.starts_with("HTTP/1.1 101")) return false;
        wire.erase(0, wire.find("\r\n\r\n") + 4);
        return true;
    }
    // The payload of the next text frame from the server (unmasked, unfragmented, under 64 KiB); empty when none
    // came whole before the stream ended or the receive timeout.
    std::string next_text() {
        while (true) {
            if (wire.size() >= 2) {
                std::size_t len = static_cast<unsigned char>(wire[1]) & 0x7f, head = 2;
                bool whole_head = len < 126 || (len == 126 && wire.size() >= 4);
                if (len == 126 && whole_head) {
                    len = (static_cast<std::size_t>(static_cast<unsigned char>(wire[2])) << 8) |
                          static_cast<unsigned char>(wire[3]);
                    head = 4;
                }
                if (whole_head && wire.size() >= head + len) {
                    std::string payload = wire.substr(head, len);
                    wire.erase(0, head + len);
                    return payload;
                }
            }
            std::string more = read_some(4096);
            if (more.empty()) return {};
            wire += more;
        }
    }
};

// A client's frame: masked, as every client frame must be. Opcode 1 is text, 8 a close.
inline std::string client_frame(std::string_view payload, unsigned opcode = 1) {
    std::string f;
    f.push_back(static_cast<char>(0x80 | opcode));
    if (payload.size() < 126) {
        f.push_back(static_cast<char>(0x80 | payload.size()));
    } else {
        f.push_back(static_cast<char>(0x80 | 126));
        f.push_back(static_cast<char>(payload.size() >> 8));
        f.push_back(static_cast<char>(payload.size() & 0xff));
    }
    const unsigned char mask[4] = {1, 2, 3, 4};
    for (unsigned char m : mask) f.push_back(static_cast<char>(m));
    for (std::size_t i = 0; i < payload.size(); ++i) f.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
    return f;
}

}  // namespace kv::bridge::testing
