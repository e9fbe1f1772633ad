// korvane-test-child: a stand-in program for process tests. Its arguments are steps run in order:
//   --out TEXT / --err TEXT   write TEXT to stdout / stderr (escapes \n \r \t \\ \xHH; no newline added)
//   --sleep MS                sleep
//   --exit CODE               exit at once with CODE
//   --listen PORT             listen on 127.0.0.1:PORT (0: any) and print "listening <port>\n"
//   --grandchild ARGS... [--then]  start this program again with ARGS (up to "--then" or the end),
//                             print "grandchild <pid>\n" and go on after "--then"
//   --report                  print "arg <text>" per argument, "env <NAME>=<value>" per variable (sorted)
//                             and "cwd <folder>"
//   --read-stdin              read standard input to its end and print "stdin <bytes>\n"
//   --pid-file PATH           write the own pid to PATH
// Arguments not starting with "--" are skipped (data for --report). Without --exit it ends with
// code 0 after the last step.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "stand_in_io.h"

extern char** environ;

namespace {

using kv::stand_in::put;
using kv::stand_in::unescape;

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> keep_open;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--out") put(1, unescape(next()));
        else if (a == "--err") put(2, unescape(next()));
        else if (a == "--sleep") ::usleep(static_cast<useconds_t>(std::stol(next()) * 1000));
        else if (a == "--exit") return std::atoi(next().c_str());
        else if (a == "--listen") {
            int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            int one = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(static_cast<uint16_t>(std::atoi(next().c_str())));
            sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0 || ::listen(fd, 8) < 0) {
                put(2, "cannot listen\n");
                return 3;
            }
            socklen_t len = sizeof sa;
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
            put(1, "listening " + std::to_string(ntohs(sa.sin_port)) + "\n");
            keep_open.push_back(fd);
        } else if (a == "--grandchild") {
            std::vector<char*> args{argv[0]};
            int k = i + 1;
            for (; k < argc && std::string_view(argv[k]) != "--then"; ++k) args.push_back(argv[k]);
            args.push_back(nullptr);
            pid_t pid = ::fork();
            if (pid == 0) {
                ::execv("/proc/self/exe", args.data());
                ::_exit(127);
            }
            put(1, "grandchild " + std::to_string(pid) + "\n");
            i = k;
        } else if (a == "--report") {
            for (int k = 0; k < argc; ++k) put(1, std::string("arg ") + argv[k] + "\n");
            std::vector<std::string> env;
            for (char** e = environ; *e; ++e) env.emplace_back(*e);
            std::sort(env.begin(), env.end());
            for (auto& e : env) put(1, "env " + e + "\n");
            char cwd[4096];
            put(1, std::string("cwd ") + (::getcwd(cwd, sizeof cwd) ? cwd : "?") + "\n");
        } else if (a == "--read-stdin") {
            char buf[4096];
            long total = 0;
            ssize_t n;
            while ((n = ::read(0, buf, sizeof buf)) > 0) total += n;
            put(1, "stdin " + std::to_string(total) + "\n");
        } else if (a == "--pid-file") {
            auto path = next();
            if (FILE* f = std::fopen(path.c_str(), "w")) {
                std::fprintf(f, "%d\n", static_cast<int>(::getpid()));
                std::fclose(f);
            }
        } else if (a.starts_with("--")) {
            put(2, "unknown step " + std::string(a) + "\n");
            return 2;
        }  // anything else is data for --report
    }
    return 0;
}
