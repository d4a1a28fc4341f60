// How the content server sends file bodies: straight from the file where it can, with the same
// bytes on the wire as the server library's own file answers, for bodies larger than any buffer,
// for files changed while they are sent, and for many large bodies at once.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "exshell/ContentServer.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

// Bytes that differ from one position to the next, so a shifted or repeated slice shows.
std::string Pattern(size_t size, unsigned seed = 1) {
    std::string s(size, '\0');
    unsigned x = seed;
    for (size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>(x >> 16);
    }
    return s;
}

// One loopback connection that sends `request` and reads until the server closes.
// `receiveBuffer` > 0 shrinks the client's receive buffer, so a large body stays mostly unsent
// while the client does not read. `midway` runs once, when `after` bytes have arrived.
std::string Exchange(int port, const std::string& request, int receiveBuffer = 0, size_t after = 0,
                     const std::function<void()>& midway = nullptr) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return "";
    if (receiveBuffer > 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    timeval cap{60, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &cap, sizeof cap);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string all;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        bool ran = !midway;
        char buf[16384];
        for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) {
            all.append(buf, static_cast<size_t>(n));
            if (!ran && all.size() >= after) {
                ran = true;
                midway();
            }
        }
    }
    close(fd);
    return all;
}

std::string Body(const std::string& reply) {
    const size_t end = reply.find("\r\n\r\n");
    return end == std::string::npos ? "" : reply.substr(end + 4);
}

size_t ContentLength(const std::string& reply) {
    const size_t at = reply.find("Content-Length: ");
    return at == std::string::npos ? 0 : std::strtoull(reply.c_str() + at + 16, nullptr, 10);
}

struct Logged {
    std::mutex m;
    std::vector<std::string> lines;
    void add(const std::string& line) {
        std::lock_guard<std::mutex> lock(m);
        lines.push_back(line);
    }
    std::vector<std::string> sorted() {
        std::lock_guard<std::mutex> lock(m);
        std::vector<std::string> s = lines;
        std::sort(s.begin(), s.end());
        return s;
    }
};

// The server library's own file serving over the same folder, logging as the content server
// does, as the reference the content server's answers are held to.
struct LibraryServer {
    httplib::Server server;
    std::thread thread;
    int port = 0;
    LibraryServer(const std::string& dir, Logged* log) {
        server.set_mount_point("/", dir);
        server.set_logger([log](const httplib::Request& req, const httplib::Response& res) {
            log->add(req.method + " " + req.path + " " + std::to_string(res.status) + " " +
                     std::to_string(res.body.size()));
        });
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
        while (!server.is_running())
            std::this_thread::yield();
    }
    ~LibraryServer() {
        server.stop();
        thread.join();
    }
};

// Every kind of file and request, byte for byte as the library answers it: status, headers and
// body, for whole files, ranges inside and outside them, HEAD, and bodies the library compresses.
TEST(ContentServerBody, AnswersFilesByteForByteAsTheLibraryDoes) {
    testing_support::TempDir dir;
    const std::vector<std::string> extensions = {
        "css",  "csv",  "htm",   "html", "js",  "mjs",  "txt",   "vtt",  "apng", "avif", "bmp",  "gif",
        "png",  "svg",  "webp",  "ico",  "tif", "tiff", "jpg",   "jpeg", "mp4",  "mpeg", "webm", "mp3",
        "mpga", "weba", "wav",   "otf",  "ttf", "woff", "woff2", "7z",   "atom", "pdf",  "json", "rss",
        "tar",  "xht",  "xhtml", "xslt", "xml", "gz",   "zip",   "wasm", "PNG",  "Json", "lua",  "sig"};
    std::vector<std::string> byName;
    for (const auto& ext : extensions) {
        dir.write("www/f." + ext, Pattern(100));
        byName.push_back("/f." + ext);
    }
    dir.write("www/1/res/lists", Pattern(100));
    dir.write("www/1/a.txt.", Pattern(100));
    dir.write("www/1/v.2/name", Pattern(100));
    dir.write("www/1/empty.png", "");
    dir.write("www/1/sub/index.html", Pattern(100));
    // Larger than any buffer on the way.
    dir.write("www/1/big.bin", Pattern(3 * 1024 * 1024 + 17));
    byName.insert(byName.end(), {"/1/res/lists", "/1/a.txt.", "/1/v.2/name", "/1/empty.png", "/1/sub/",
                                 "/1/sub", "/1/missing"});
    const std::vector<std::string> everyWay = {"/1/big.bin",   "/f.txt",       "/f.json", "/f.png",
                                               "/1/res/lists", "/1/empty.png", "/1/sub/"};
    const std::vector<std::string> headers = {
        "",
        "Accept-Encoding: gzip\r\n",
        "Accept-Encoding: br\r\n",
        "Range: bytes=0-3\r\n",
        "Range: bytes=2-\r\n",
        "Range: bytes=-1\r\n",  // the last byte
        "Range: bytes=-5000000\r\n",
        "Range: bytes=99-99\r\n",
        "Range: bytes=3145744-\r\n",  // the big file's last byte
        "Range: bytes=5000000-\r\n",
        "Range: bytes=0-99999999\r\n",
        "Range: bytes=-0\r\n",
        "Range: bytes=x\r\n",
        "Range: bytes=0-3\r\nAccept-Encoding: gzip\r\n",
    };

    Logged ours, library;
    exshell::ContentServer server;
    std::string error;
    ASSERT_TRUE(server.start(
        dir.path() + "www", "127.0.0.1", 0, [&](const std::string& l) { ours.add(l); }, &error))
        << error;
    LibraryServer reference(dir.path() + "www", &library);

    auto compare = [&](const std::string& method, const std::string& path, const std::string& header) {
        const std::string request =
            method + " " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + header + "\r\n";
        const std::string got = Exchange(server.port(), request), want = Exchange(reference.port, request);
        ASSERT_FALSE(want.empty()) << request;
        EXPECT_TRUE(got == want) << request << "got " << got.size() << " bytes:\n"
                                 << got.substr(0, 300) << "\nwant " << want.size() << " bytes:\n"
                                 << want.substr(0, 300);
    };
    for (const char* method : {"GET", "HEAD"}) {
        for (const auto& path : byName)
            compare(method, path, "");
        for (const auto& path : everyWay) {
            for (const auto& header : headers)
                compare(method, path, header);
        }
    }
    server.stop();
    EXPECT_EQ(ours.sorted(), library.sorted());
}

// A file changed while its body is on the way: the body sent is the file's bytes as far as it
// goes, never anything else. One removed or replaced by a rename is sent whole from the file
// that was opened; one cut shorter ends its body early (the connection closes before the length
// the header announced).
TEST(ContentServerBody, FilesChangedWhileTheirBodyIsSent) {
    testing_support::TempDir dir;
    // Far more than the socket buffers on both sides hold, so the change comes mid-body.
    const std::string content = Pattern(32 * 1024 * 1024);
    const size_t shrunk = 2 * 1024 * 1024 + 100;
    exshell::ContentServer server;
    std::string error;
    fs::create_directories(dir.path() + "www");
    ASSERT_TRUE(server.start(dir.path() + "www", "127.0.0.1", 0, nullptr, &error)) << error;
    const std::string file = dir.path() + "www/big.bin";

    struct Case {
        const char* name;
        std::function<void()> change;
        bool whole;
    };
    const Case cases[] = {
        {"removed", [&] { fs::remove(file); }, true},
        {"replaced",
         [&] {
             dir.write("www/big.bin.new", "new");
             fs::rename(file + ".new", file);
         },
         true},
        {"shrunk", [&] { fs::resize_file(file, shrunk); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dir.write("www/big.bin", content);
        // The change comes while the server is still sending: the first MiB has arrived.
        const std::string reply =
            Exchange(server.port(), "GET /big.bin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                     256 * 1024, 1024 * 1024, c.change);
        ASSERT_NE(reply.find("HTTP/1.1 200 OK"), std::string::npos);
        EXPECT_EQ(ContentLength(reply), content.size());
        const std::string body = Body(reply);
        if (c.whole) {
            EXPECT_TRUE(body == content) << body.size() << " bytes";
        } else {
            EXPECT_LT(body.size(), content.size());
            // Beyond the new end, bytes already in flight are the system's to keep or clear.
            const size_t kept = std::min(body.size(), shrunk);
            EXPECT_TRUE(body.compare(0, kept, content, 0, kept) == 0);
        }
    }
    dir.write("www/small.txt", "still serving");
    EXPECT_EQ(
        Body(Exchange(server.port(), "GET /small.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")),
        "still serving");
}

// Many large bodies side by side on kept-alive connections, each whole and the right one; and a
// large body cut by the simulated network stops at its half however many slices it takes.
TEST(ContentServerBody, ManyLargeBodiesAtOnceAndACutOne) {
    testing_support::TempDir dir;
    constexpr int kFiles = 4, kClients = 12, kRounds = 3;
    std::vector<std::string> contents;
    for (int i = 0; i < kFiles; ++i) {
        contents.push_back(Pattern(2 * 1024 * 1024 + static_cast<size_t>(i), static_cast<unsigned>(i + 7)));
        dir.write("www/" + std::to_string(i) + ".bin", contents.back());
    }
    exshell::ContentServer server;
    std::string error;
    ASSERT_TRUE(server.start(dir.path() + "www", "127.0.0.1", 0, nullptr, &error)) << error;

    std::vector<std::thread> clients;
    std::vector<int> good(kClients, 0);
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            httplib::Client client("127.0.0.1", server.port());
            client.set_keep_alive(true);
            client.set_read_timeout(60, 0);
            for (int r = 0; r < kRounds * kFiles; ++r) {
                const int f = (c + r) % kFiles;
                auto res = client.Get("/" + std::to_string(f) + ".bin");
                good[static_cast<size_t>(c)] += res && res->status == 200 && res->body == contents[f];
            }
        });
    }
    for (auto& t : clients)
        t.join();
    EXPECT_EQ(good, std::vector<int>(kClients, kRounds * kFiles));

    exshell::ContentServer cutting;
    exshell::ContentServer::Network network;
    network.cutEvery = 2;
    cutting.setNetwork(network);
    ASSERT_TRUE(cutting.start(dir.path() + "www", "127.0.0.1", 0, nullptr, &error)) << error;
    const std::string request = "GET /1.bin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    const std::string whole = Exchange(cutting.port(), request), cut = Exchange(cutting.port(), request);
    EXPECT_TRUE(Body(whole) == contents[1]) << Body(whole).size() << " bytes";
    EXPECT_EQ(ContentLength(cut), contents[1].size());
    EXPECT_TRUE(Body(cut) == contents[1].substr(0, contents[1].size() / 2)) << Body(cut).size() << " bytes";
}

}  // namespace
