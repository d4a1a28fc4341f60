// The content server against what a team's devices and stray clients do: links out of the served
// folder, encoded NULs, and connections that send half a request and stop. No injectable clock
// reaches the server's connection threads, so the timing checks use real time with wide bounds.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "exshell/ContentServer.h"
#include "support/Process.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A plain loopback TCP connection, closed at destruction.
class Connection {
  public:
    explicit Connection(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~Connection() {
        if (fd_ >= 0)
            close(fd_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool connected() const { return connected_; }
    bool send(const std::string& bytes) const {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // Waits up to `ms` for the server to send or close; appends what came. False once closed.
    bool receive(int ms, std::string* got) const {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0)
            return true;
        char buf[4096];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n <= 0)
            return false;
        got->append(buf, static_cast<size_t>(n));
        return true;
    }

  private:
    int fd_ = -1;
    bool connected_ = false;
};

struct Served {
    testing_support::TempDir dir;
    std::mutex m;
    std::vector<std::string> lines;
    exshell::ContentServer server;
    int port = 0;

    // The served folder is "www"; "outside" lies beside it.
    Served() {
        dir.write("www/1/name", "plain");
        dir.write("www/1/sub/inner.txt", "inner");
        dir.write("outside/secret.txt", "secret");
        fs::create_symlink(dir.path() + "outside/secret.txt", dir.path() + "www/1/leak.txt");
        fs::create_symlink(dir.path() + "outside", dir.path() + "www/1/linked");
        fs::create_symlink("name", dir.path() + "www/1/alias");
        fs::create_symlink("sub", dir.path() + "www/1/same");
    }
    void start(std::chrono::milliseconds limit = std::chrono::milliseconds(0)) {
        if (limit.count() > 0)
            server.setRequestTimeLimit(limit);
        std::string error;
        ASSERT_TRUE(server.start(
            dir.path() + "www", "127.0.0.1", 0,
            [this](const std::string& l) {
                std::lock_guard<std::mutex> lock(m);
                lines.push_back(l);
            },
            &error))
            << error;
        port = server.port();
    }
    bool logged(const std::string& line) {
        std::lock_guard<std::mutex> lock(m);
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
};

// Only what lies inside the served folder once links are resolved is served; the rest is
// answered as a missing file.
TEST(ContentServerSafety, ServesOnlyFilesInsideTheFolder) {
    Served s;
    s.start();
    struct Case {
        const char* path;
        int status;
        const char* body;
    };
    const Case cases[] = {
        {"/1/name", 200, "plain"}, {"/1/alias", 200, "plain"},        {"/1/same/inner.txt", 200, "inner"},
        {"/1/leak.txt", 404, ""},  {"/1/linked/secret.txt", 404, ""}, {"/1/name%00.png", 404, ""},
        {"/1/name%00", 404, ""},   {"/1/missing", 404, ""},
    };
    httplib::Client client("127.0.0.1", s.port);
    for (const auto& c : cases) {
        auto res = client.Get(c.path);
        ASSERT_TRUE(res) << c.path;
        EXPECT_EQ(res->status, c.status) << c.path;
        EXPECT_EQ(res->body, c.body) << c.path;
        auto head = client.Head(c.path);
        ASSERT_TRUE(head) << c.path;
        EXPECT_EQ(head->status, c.status) << "HEAD " << c.path;
    }
    s.server.stop();
    EXPECT_TRUE(s.logged("GET /1/leak.txt 404 0"));
    EXPECT_TRUE(s.logged("GET /1/name%00.png 404 0")) << "the NUL is shown, not cut at";
}

// A team's worth of half-sent requests, more than any fixed pool of workers, leaves a normal
// request to be answered at once, and the server still stops promptly. The burst of connections
// itself is taken at once too, not a few at a time with the rest retried a second later.
TEST(ContentServerSafety, HalfSentRequestsStallNoOne) {
    Served s;
    s.start();
    const auto opening = Clock::now();
    std::vector<std::unique_ptr<Connection>> halfOpen;
    for (int i = 0; i < 64; ++i) {
        halfOpen.push_back(std::make_unique<Connection>(s.port));
        ASSERT_TRUE(halfOpen.back()->connected());
        ASSERT_TRUE(halfOpen.back()->send(i % 2 ? "GET /1/name HTTP/1.1\r\nHost: x\r\n" : "GE"));
    }
    EXPECT_LT(SecondsSince(opening), 2.0) << "connecting waited for room in the listen queue";
    for (int i = 0; i < 3; ++i) {
        httplib::Client client("127.0.0.1", s.port);
        const auto start = Clock::now();
        auto res = client.Get("/1/name");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->body, "plain");
        EXPECT_LT(SecondsSince(start), 2.0) << "request " << i;
    }
    const auto start = Clock::now();
    s.server.stop();
    EXPECT_LT(SecondsSince(start), 2.0) << "stop() waited out the half-sent requests";
}

// However its bytes are paced, a request that has not arrived by the limit is answered 400 and
// its connection closed; one that sends nothing is closed too.
TEST(ContentServerSafety, CutsOffARequestThatDoesNotArriveInTime) {
    Served s;
    s.start(std::chrono::milliseconds(300));
    {
        Connection c(s.port);
        ASSERT_TRUE(c.send("GET /1/name HTTP/1.1\r\n"));
        const auto start = Clock::now();
        std::string got;
        bool open = true;
        for (int n = 0; open && SecondsSince(start) < 3; ++n) {
            // A header line every 100 ms keeps each read short of any per-read timeout.
            if (got.empty() && !c.send("X-Slow-" + std::to_string(n) + ": 1\r\n"))
                break;
            open = c.receive(100, &got);
        }
        EXPECT_FALSE(open) << "still open after " << SecondsSince(start) << " s";
        EXPECT_LT(SecondsSince(start), 2.0);
        EXPECT_EQ(got.compare(0, 24, "HTTP/1.1 400 Bad Request"), 0) << got;
    }
    {
        Connection c(s.port);
        const auto start = Clock::now();
        std::string got;
        while (c.receive(100, &got) && SecondsSince(start) < 3) {
        }
        EXPECT_LT(SecondsSince(start), 2.0);
        EXPECT_EQ(got, "");
    }
}

// The server's own connection loop keeps what a kept-alive connection does: several requests on
// one connection, pipelined requests answered in order, and "Connection: close" honoured.
TEST(ContentServerSafety, KeptAliveAndPipelinedRequests) {
    Served s;
    s.start();
    httplib::Client client("127.0.0.1", s.port);
    client.set_keep_alive(true);
    for (int i = 0; i < 7; ++i) {
        auto res = client.Get(i % 2 ? "/1/name" : "/1/sub/inner.txt");
        ASSERT_TRUE(res) << i;
        EXPECT_EQ(res->body, i % 2 ? "plain" : "inner") << i;
    }

    Connection c(s.port);
    ASSERT_TRUE(
        c.send("GET /1/name HTTP/1.1\r\nHost: x\r\n\r\n"
               "GET /1/sub/inner.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    std::string got;
    const auto start = Clock::now();
    while (c.receive(100, &got) && SecondsSince(start) < 5) {
    }
    EXPECT_LT(SecondsSince(start), 2.0) << "the connection stayed open after \"Connection: close\"";
    EXPECT_EQ(testing_support::Count(got, "HTTP/1.1 200 OK"), 2u) << got;
    const size_t plain = got.find("\r\n\r\nplain"), inner = got.find("\r\n\r\ninner");
    EXPECT_NE(plain, std::string::npos) << got;
    EXPECT_NE(inner, std::string::npos) << got;
    EXPECT_LT(plain, inner);
}

// `exshell serve` itself: a normal request is answered while many half-sent ones are open.
TEST(ContentServerSafety, ServeCommandAnswersBesideHalfSentRequests) {
    testing_support::TempDir dir;
    dir.write("www/1/name", "plain");
    bool done = false;
    double took = -1;
    int status = 0;
    int cut = 0;
    auto r = testing_support::RunProcess(
        testing_support::ExshellPath(), {"serve", dir.path() + "www", "--port", "0"}, 30, {},
        [&](const testing_support::ProcessResult& sofar) {
            const size_t at = sofar.out.find("http://127.0.0.1:");
            const size_t end = at == std::string::npos ? at : sofar.out.find('/', at + 17);
            if (done || end == std::string::npos)
                return 0;
            done = true;
            const int port = std::stoi(sofar.out.substr(at + 17, end - at - 17));
            std::vector<std::unique_ptr<Connection>> halfOpen;
            for (int i = 0; i < 64; ++i) {
                halfOpen.push_back(std::make_unique<Connection>(port));
                halfOpen.back()->send("GET /1/name HTTP/1.1\r\n");
            }
            httplib::Client client("127.0.0.1", port);
            const auto start = Clock::now();
            auto res = client.Get("/1/name");
            took = SecondsSince(start);
            status = res ? res->status : -1;
            // A server held up by the half-sent requests answers only once their time limit has
            // cut them off, so each must still be open and unanswered when the answer has come.
            for (const auto& c : halfOpen) {
                std::string got;
                if (!c->receive(0, &got) || !got.empty())
                    ++cut;
            }
            return SIGTERM;
        });
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(status, 200);
    EXPECT_GE(took, 0.0);
    EXPECT_EQ(cut, 0) << "answered after " << took << " s, once half-sent requests were cut off";
}

}  // namespace
