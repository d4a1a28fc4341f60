// `exshell serve` as a child process, watched from a client on raw loopback sockets: a restart on
// the same port, and each of the simulated networks.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "support/Process.h"
#include "support/TestSupport.h"

namespace {

using Clock = std::chrono::steady_clock;
using testing_support::ExshellPath;
using testing_support::ProcessResult;
using testing_support::RunProcess;
using testing_support::Serve;

// Starts `exshell serve` with different options and measures from plain client sockets what comes
// back: status, announced length, body and time. Get turns one connection into one Reply, and
// Serve passes the port in use to a callback, where a test makes its requests. What the server
// process itself reports, its exit code and error text, is checked after Serve returns. The table
// of modes shares one folder of files, but each case starts its own server, so rules that count
// connections begin again at one.
struct Reply {
    bool connected = false;
    int status = 0;
    // Kept apart from the size of `body`, so that an answer cut short shows both the length
    // promised and the bytes that came. It stays 0 when the header is absent.
    size_t contentLength = 0;
    std::string body;
    double seconds = 0;  // from the request sent to the connection closed by the server
};

// One GET on its own connection, read until the server closes it.
Reply Get(int port, const std::string& path) {
    Reply reply;
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    // The cap of 20 seconds holds for each recv, not for the whole answer. A silent server ends
    // the read loop instead of hanging the test.
    timeval cap{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &cap, sizeof cap);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return reply;
    }
    reply.connected = true;
    // "Connection: close" matters: the read loop ends when the server closes, and HTTP/1.1 would
    // otherwise allow the connection to stay open until the receive timeout.
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    const auto start = Clock::now();
    // With MSG_NOSIGNAL a connection already closed by the server gives an error here; SIGPIPE
    // would end the test process.
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string all;
    char buf[4096];
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;)
        all.append(buf, static_cast<size_t>(n));
    reply.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    close(fd);
    const size_t end = all.find("\r\n\r\n");
    // An answer without the status line or the blank line after the headers keeps status 0 and an
    // empty body, though `connected` and `seconds` are set.
    if (all.compare(0, 9, "HTTP/1.1 ") != 0 || end == std::string::npos)
        return reply;
    reply.status = std::atoi(all.c_str() + 9);
    // Only a match before the end of the headers counts, so the same words in a body are not read
    // as a length. The 16 below skips the header's name, colon and space.
    const size_t length = all.find("Content-Length: ");
    if (length != std::string::npos && length < end)
        reply.contentLength = std::strtoul(all.c_str() + length + 16, nullptr, 10);
    reply.body = all.substr(end + 4);
    return reply;
}

// Repeats a to z, so index 26 is 'a' again. Bytes lost or moved inside a body then show up in a
// comparison, which a run of one character would hide.
std::string Pattern(size_t size) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i)
        s[i] = static_cast<char>('a' + i % 26);
    return s;
}

TEST(ServeNetwork, RestartsOnItsPortAtOnceAndRefusesASecondServer) {
    testing_support::TempDir dir;
    dir.write("a.txt", "hello");
    int port = 0;
    ProcessResult first = Serve(dir.path(), {"--port", "0"}, [&](int p) {
        port = p;
        // The server closes each connection it served, so they stay behind for a while.
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(Get(p, "/a.txt").body, "hello");
        ProcessResult beside =
            RunProcess(ExshellPath(), {"serve", dir.path(), "--port", std::to_string(p)}, 20);
        EXPECT_EQ(beside.exitCode, 1);
        EXPECT_NE(beside.err.find("cannot listen"), std::string::npos) << beside.err;
    });
    ASSERT_EQ(first.exitCode, 0) << first.err;
    ASSERT_GT(port, 0);

    // Stays false if the callback is never called, so a second server that does not start cannot
    // pass.
    bool served = false;
    // The connections closed by the first server can still linger in TIME_WAIT on this port, which
    // would stop a listener that does not ask to reuse the address.
    ProcessResult second = Serve(dir.path(), {"--port", std::to_string(port)}, [&](int p) {
        EXPECT_EQ(p, port);
        served = Get(p, "/a.txt").body == "hello";
    });
    EXPECT_EQ(second.exitCode, 0) << second.err;
    EXPECT_TRUE(served);
}

TEST(ServeNetwork, EachModeSeenFromAClient) {
    testing_support::TempDir dir;
    const std::string big = Pattern(48 * 1024);
    dir.write("big.bin", big);
    dir.write("small.txt", "0123456789");

    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::function<void(int port)> client;
    };
    const Case cases[] = {
        {"no mode",
         {},
         [&](int port) {
             const Reply r = Get(port, "/big.bin");
             EXPECT_EQ(r.status, 200);
             EXPECT_EQ(r.body, big);
             EXPECT_LT(r.seconds, 2.0);
         }},
        {"latency",
         {"--latency", "300"},
         [&](int port) {
             // The delay must hold for an error answer too, so a missing file is asked for as
             // well.
             for (const char* path : {"/small.txt", "/missing"}) {
                 const Reply r = Get(port, path);
                 EXPECT_NE(r.status, 0) << path;
                 EXPECT_GE(r.seconds, 0.3) << path;
             }
         }},
        {"rate",
         {"--rate", "96"},
         [&](int port) {
             // 48 KiB at 96 KiB a second.
             const Reply r = Get(port, "/big.bin");
             EXPECT_EQ(r.status, 200);
             EXPECT_EQ(r.body, big);
             // 48 / 96 gives 0.5 seconds; the bound sits a little lower to leave room for how the
             // server paces its writes.
             EXPECT_GE(r.seconds, 0.45);
             EXPECT_LT(r.seconds, 10.0);
         }},
        {"fail every 3rd",
         {"--fail-every", "3"},
         [&](int port) {
             // Counted over connections: each Get is its own.
             std::vector<int> statuses;
             for (int i = 0; i < 6; ++i)
                 statuses.push_back(Get(port, i % 2 ? "/small.txt" : "/missing").status);
             // Connections 3 and 6 fail whatever they ask for: the third would have been a 404 and
             // the sixth a 200.
             EXPECT_EQ(statuses, (std::vector<int>{404, 200, 503, 200, 404, 503}));
         }},
        {"cut every 2nd",
         {"--cut-every", "2"},
         [&](int port) {
             // Counts from 1 like the connections. Numbers 2 and 4 get 24576 of the 49152 bytes,
             // while the header still announces them all.
             for (int i = 1; i <= 4; ++i) {
                 const Reply r = Get(port, "/big.bin");
                 EXPECT_EQ(r.status, 200) << i;
                 EXPECT_EQ(r.contentLength, big.size()) << i;
                 EXPECT_EQ(r.body, i % 2 ? big : big.substr(0, big.size() / 2)) << i;
             }
         }},
        {"all at once",
         {"--latency", "100", "--rate", "480", "--fail-every", "2", "--cut-every", "3"},
         [&](int port) {
             // The three requests run in this order, which decides their fate: the first is whole,
             // the second fails and the third is cut.
             const Reply one = Get(port, "/big.bin"), two = Get(port, "/big.bin"),
                         three = Get(port, "/big.bin");
             EXPECT_EQ(one.body, big);
             // 0.1 seconds of latency plus 48 / 480 = 0.1 seconds of transfer.
             EXPECT_GE(one.seconds, 0.2);
             EXPECT_EQ(two.status, 503);
             EXPECT_TRUE(two.body.empty());
             EXPECT_EQ(three.body, big.substr(0, big.size() / 2));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this flag a callback that never ran would skip its checks unnoticed.
        bool ran = false;
        ProcessResult r = Serve(
            dir.path(),
            [&] {
                std::vector<std::string> a{"--port", "0"};
                a.insert(a.end(), c.args.begin(), c.args.end());
                return a;
            }(),
            [&](int port) {
                ran = true;
                c.client(port);
            });
        EXPECT_TRUE(ran) << r.err;
        EXPECT_EQ(r.exitCode, 0) << r.err;
    }
}

TEST(ServeNetwork, RefusesBadModeValues) {
    // Negative, non-numeric, zero, fractional and empty values. Each must give exit code 2, unlike
    // the 1 for a port in use, and an error that names the option.
    const char* const bad[][2] = {
        {"--latency", "-1"},   {"--latency", "soon"}, {"--rate", "0"},     {"--rate", "1.5"},
        {"--fail-every", "0"}, {"--cut-every", "-2"}, {"--cut-every", ""},
    };
    testing_support::TempDir dir;
    for (const auto& b : bad) {
        ProcessResult r = RunProcess(ExshellPath(), {"serve", dir.path(), b[0], b[1]}, 20);
        EXPECT_EQ(r.exitCode, 2) << b[0] << " " << b[1];
        EXPECT_NE(r.err.find(b[0]), std::string::npos) << r.err;
    }
}

}  // namespace
