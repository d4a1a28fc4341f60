// `exshell serve`'s server: small files fetched one after another through the HTTP client, as a
// device updates a resource directory (every request after the first reuses the kept-alive
// connection, so a reply held back by the server's TCP stack shows here as tens of milliseconds),
// and 1 MiB files fetched by several clients at once, beside nginx with one worker serving the
// same folder to the same clients.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "exshell/ContentServer.h"
#include "platform/http/HttpClient.h"
#include "simulator/core/FrameStepper.h"
#include "support/NginxServer.h"
#include "support/TestSupport.h"

namespace {

constexpr int kFiles = 20;

struct Served {
    testing_support::TempDir dir;
    exshell::ContentServer server;
    int port = 0;
    Served() {
        for (int i = 0; i < kFiles; ++i)
            dir.write("res/" + std::to_string(i) + ".txt", "file " + std::to_string(i) + "\n");
        std::string error;
        if (!server.start(dir.path(), "127.0.0.1", 0, nullptr, &error))
            std::abort();
        port = server.port();
    }
};

Served& TheServed() {
    static Served s;
    return s;
}

void BM_ContentServer_SmallFilesOneAfterAnother(benchmark::State& state) {
    Served& s = TheServed();
    const std::string base = "http://127.0.0.1:" + std::to_string(s.port) + "/res/";
    for (auto _ : state) {
        bool ok = true;
        for (int i = 0; i < kFiles && ok; ++i) {
            bool done = false;
            host::HttpClient::Get().send(
                {base + std::to_string(i) + ".txt", [&](const host::HttpResponse& r) {
                     ok = r.succeeded;
                     done = true;
                 }});
            while (!done) {
                host::StepFrames(1);
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        }
        if (!ok)
            state.SkipWithError("download failed");
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kFiles);
}
BENCHMARK(BM_ContentServer_SmallFilesOneAfterAnother)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr int kLargeFiles = 16;
constexpr size_t kLargeBytes = 1024 * 1024;
constexpr int kRequests = 64;  // each iteration: 64 bodies, 64 MiB, over the clients

using Clock = std::chrono::steady_clock;

// The 1 MiB files, readable by everyone (nginx's workers run as another user), and both servers
// over them, started at first use.
struct LargeServed {
    testing_support::TempDir dir;
    exshell::ContentServer server;
    testing_support::NginxServer nginx;
    std::string nginxFailure;
    bool nginxStarted = false;
    LargeServed() {
        std::string bytes(kLargeBytes, '\0');
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
        for (int i = 0; i < kLargeFiles; ++i) {
            bytes[0] = static_cast<char>(i);
            dir.write("www/" + std::to_string(i) + ".bin", bytes);
        }
        namespace fs = std::filesystem;
        std::error_code ec;
        fs::permissions(dir.path(),
                        fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec,
                        ec);
        std::string error;
        if (!server.start(dir.path() + "www", "127.0.0.1", 0, nullptr, &error))
            std::abort();
        if (!testing_support::NginxPath().empty())
            nginxStarted = nginx.start(dir.path() + "www", dir.path() + "nginx/", nullptr, &nginxFailure);
    }
};

LargeServed& TheLargeServed() {
    static LargeServed s;
    return s;
}

// A minimal HTTP/1.1 client on one kept-alive connection, the same for both servers: it reads
// each reply's header, then its Content-Length bytes, and connects again when the server closes.
class RawClient {
  public:
    explicit RawClient(int port) : port_(port), buffer_(256 * 1024) {}
    ~RawClient() { disconnect(); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    // Fetches `path` whole; false when the exchange fails.
    bool get(const std::string& path) {
        if (fd_ < 0 && !connect())
            return false;
        const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
            return fail();
        std::string header;
        size_t end = std::string::npos;
        ssize_t n = 0;
        while (end == std::string::npos) {
            if ((n = ::recv(fd_, buffer_.data(), buffer_.size(), 0)) <= 0)
                return fail();
            header.append(buffer_.data(), static_cast<size_t>(n));
            end = header.find("\r\n\r\n");
        }
        const size_t at = header.find("Content-Length: ");
        if (header.compare(0, 12, "HTTP/1.1 200") != 0 || at == std::string::npos)
            return fail();
        size_t left = std::strtoull(header.c_str() + at + 16, nullptr, 10) - (header.size() - end - 4);
        while (left > 0) {
            if ((n = ::recv(fd_, buffer_.data(), std::min(left, buffer_.size()), 0)) <= 0)
                return fail();
            left -= static_cast<size_t>(n);
        }
        if (header.find("Connection: close") != std::string::npos)
            disconnect();
        return true;
    }

  private:
    bool connect() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port_));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    void disconnect() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }
    bool fail() {
        disconnect();
        return false;
    }

    int port_;
    int fd_ = -1;
    std::vector<char> buffer_;
};

// state.range(0) clients fetching the 1 MiB files from the server on `port` at once; each
// request's time runs from its first byte sent to its body's last byte read.
void LargeFilesAtOnce(benchmark::State& state, int port) {
    const int clientCount = static_cast<int>(state.range(0));
    const int perClient = kRequests / clientCount;
    std::vector<double> times;
    bool ok = true;
    for (auto _ : state) {
        std::vector<std::vector<double>> each(clientCount);
        std::vector<char> good(clientCount, 1);
        std::vector<std::thread> clients;
        for (int c = 0; c < clientCount; ++c) {
            clients.emplace_back([&, c] {
                RawClient client(port);
                for (int r = 0; r < perClient && good[c]; ++r) {
                    const auto start = Clock::now();
                    good[c] = client.get("/" + std::to_string((c * perClient + r) % kLargeFiles) + ".bin");
                    each[c].push_back(
                        std::chrono::duration<double, std::milli>(Clock::now() - start).count());
                }
            });
        }
        for (auto& t : clients)
            t.join();
        for (int c = 0; c < clientCount; ++c) {
            ok = ok && good[c];
            times.insert(times.end(), each[c].begin(), each[c].end());
        }
    }
    if (!ok)
        state.SkipWithError("a download failed");
    std::sort(times.begin(), times.end());
    auto at = [&](double share) {
        return times.empty() ? 0.0 : times[static_cast<size_t>(share * (times.size() - 1))];
    };
    state.counters["p50_ms"] = at(0.5);
    state.counters["p99_ms"] = at(0.99);
    state.SetBytesProcessed(state.iterations() * clientCount * perClient * static_cast<int64_t>(kLargeBytes));
}

void BM_ContentServer_LargeFilesAtOnce(benchmark::State& state) {
    LargeFilesAtOnce(state, TheLargeServed().server.port());
}
BENCHMARK(BM_ContentServer_LargeFilesAtOnce)
    ->Arg(1)
    ->Arg(4)
    ->Arg(16)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// nginx, registered only where it is installed.
void BM_Nginx_LargeFilesAtOnce(benchmark::State& state) {
    LargeServed& s = TheLargeServed();
    if (!s.nginxStarted) {
        state.SkipWithError(s.nginxFailure.c_str());
        return;
    }
    LargeFilesAtOnce(state, s.nginx.httpPort());
}
[[maybe_unused]] const bool kNginxRegistered = [] {
    if (testing_support::NginxPath().empty())
        return false;
    benchmark::RegisterBenchmark("BM_Nginx_LargeFilesAtOnce", BM_Nginx_LargeFilesAtOnce)
        ->Arg(1)
        ->Arg(4)
        ->Arg(16)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    return true;
}();

}  // namespace

BENCHMARK_MAIN();
