// The game server tool, driven by a plain blocking client over loopback.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "GameServer.h"
#include "GameServerMain.h"
#include "kiv/kiv_socket.h"
#include "net/ExCoder.h"
#include "net/Frame.h"
#include "support/Frames.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A blocking client that reads whole frames until a condition holds or 10 s have passed.
class Client {
  public:
    explicit Client(unsigned short port) {
        // The chain stops at the first step that fails, so ok_ is true only for a connected socket
        // whose read timeout is set. Without that timeout one quiet receive could block past the
        // deadlines that the read loops check between calls.
        ok_ = socket_.open(Kiv::AF_IPv4, Kiv::ST_Stream, Kiv::IPP_Default) &&
              socket_.connect(Kiv::IPv4("127.0.0.1", port)) && socket_.setTimeout(0.05f, Kiv::SHT_Read);
    }
    bool ok() const { return ok_; }
    void send(const std::string& payload) { sendRaw(wire_frame::Build(payload.data(), payload.size())); }
    // One send may take only part of the bytes, so the loop advances by what was taken and offers
    // the rest again. A call that takes nothing is simply repeated until the socket no longer
    // counts as connected.
    void sendRaw(const Bytes& bytes) {
        size_t at = 0;
        while (at < bytes.size() && socket_.isConnect())
            at += socket_.send(bytes.data() + at, bytes.size() - at, Kiv::MW_None);
    }
    // Reads until `count` payloads arrived, the stream broke or the peer closed.
    void readUntil(size_t count) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (payloads.size() < count && !cutter_.broken() && socket_.isConnect() &&
               std::chrono::steady_clock::now() < until) {
            char chunk[1024];
            long n = socket_.receive(chunk, sizeof chunk, Kiv::MW_None);
            // A chunk may finish no frame, one or several. The cutter keeps an unfinished frame
            // for the next call, and since the count is checked only between chunks, payloads can
            // end up with more entries than asked for.
            cutter_.feed(chunk, static_cast<size_t>(n),
                         [&](Bytes&& p) { payloads.emplace_back(p.begin(), p.end()); });
        }
    }
    // Reads for `seconds` of real time (used only to show that nothing comes).
    void readFor(double seconds) {
        auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < until && socket_.isConnect() && !cutter_.broken()) {
            char chunk[1024];
            long n = socket_.receive(chunk, sizeof chunk, Kiv::MW_None);
            cutter_.feed(chunk, static_cast<size_t>(n),
                         [&](Bytes&& p) { payloads.emplace_back(p.begin(), p.end()); });
        }
    }
    bool broken() const { return cutter_.broken(); }
    unsigned badLength() const { return cutter_.badLength(); }
    bool peerOpen() const { return socket_.isConnect(); }
    Kiv::Connector& socket() { return socket_; }
    // Payloads in order of arrival, kept across calls: the count given to readUntil is a total
    // since the client was made, not a number of new ones.
    std::vector<std::string> payloads;

  private:
    Kiv::Connector socket_;
    wire_frame::Cutter cutter_;
    bool ok_ = false;
};

TEST(GameServer, EchoesPayloadsAndLogsOneLinePerFrame) {
    gameserver::GameServer server({});
    std::string why;
    ASSERT_TRUE(server.start(&why)) << why;
    EXPECT_EQ(server.address(), "127.0.0.1:" + std::to_string(server.port()));
    Client client(server.port());
    ASSERT_TRUE(client.ok());
    // The explicit length keeps the leading zero byte, which would otherwise end the string at
    // once.
    std::string binary("\0,\xFF%", 4);
    client.send("hello");
    client.send("");  // an empty payload is logged, never echoed
    client.send(binary);
    // Three frames go out but two answers are awaited, because the empty payload gets no echo;
    // waiting for a third would run into the ten second limit.
    client.readUntil(2);
    EXPECT_EQ(client.payloads, (std::vector<std::string>{"hello", binary}));
    ASSERT_TRUE(testing_support::WaitUntil([&] { return server.received().size() == 3; }));
    EXPECT_EQ(server.received(), (std::vector<std::string>{"hello", "", binary}));
    // The logged length counts the two length bytes as well: "hello" gives 5 + 2 = 7, the empty
    // payload 2 and the four binary bytes 6. Zero and 0xFF are written as hex escapes, while the
    // comma and the percent sign stay as they are.
    std::vector<std::string> expected = {
        "connection 1 accepted",
        "connection 1 frame 1 length 7 payload \"hello\"",
        "connection 1 frame 2 length 2 payload \"\" (empty, not echoed)",
        "connection 1 frame 3 length 6 payload \"\\x00,\\xFF%\"",
    };
    EXPECT_EQ(server.logLines(), expected);
}

TEST(GameServer, MisbehavesWhenToldTo) {
    struct Case {
        const char* name;
        gameserver::Options options;
        std::vector<std::string> sent;
        std::vector<std::string> answered;
        bool brokenStream;
        bool peerCloses;
    };
    gameserver::Options closeAfter2, badLength, copies3, split, silent;
    closeAfter2.closeAfter = 2;
    badLength.badLength = 2;
    copies3.copies = 3;
    // With one byte per write, the seven byte frame of "split" leaves the server in seven pieces,
    // so the client's cutter has to join them again before it can deliver a payload.
    split.splitSize = 1;
    split.splitPauseMs = 1;
    silent.silent = true;
    Case cases[] = {
        {"close after 2", closeAfter2, {"a", "b", "c"}, {"a", "b"}, false, true},
        {"bad length", badLength, {"a"}, {"a"}, true, false},
        {"three copies", copies3, {"x"}, {"x", "x", "x"}, false, false},
        {"split writes", split, {"split", "me"}, {"split", "me"}, false, false},
        {"silent", silent, {"a", "b"}, {}, false, false},
    };
    // Each case gets its own server and client, so frame counts, received payloads and a broken
    // stream cannot carry over into the next one.
    for (auto& c : cases) {
        gameserver::GameServer server(c.options);
        ASSERT_TRUE(server.start()) << c.name;
        Client client(server.port());
        ASSERT_TRUE(client.ok()) << c.name;
        for (const auto& p : c.sent)
            client.send(p);
        if (c.answered.empty()) {
            // A silent server gives the client nothing to wait for, so the server's own record
            // shows that both frames arrived. Only then does a short read that brings nothing
            // prove that it chose not to answer.
            ASSERT_TRUE(testing_support::WaitUntil([&] { return server.received().size() == c.sent.size(); }))
                << c.name;
            client.readFor(0.1);
        } else {
            client.readUntil(c.answered.size());
            client.readFor(0.2);  // whatever follows the answers: a bad frame, a close, or nothing
        }
        EXPECT_EQ(client.payloads, c.answered) << c.name;
        EXPECT_EQ(client.broken(), c.brokenStream) << c.name;
        if (c.brokenStream) {
            EXPECT_EQ(client.badLength(), 2u) << c.name;
        }
        EXPECT_EQ(!client.peerOpen(), c.peerCloses) << c.name;
    }
}

TEST(GameServer, StopReadingBacksUpTheClient) {
    gameserver::Options options;
    options.noRead = true;
    gameserver::GameServer server(options);
    ASSERT_TRUE(server.start());
    Client client(server.port());
    ASSERT_TRUE(client.ok());
    // With a write timeout a blocked send returns 0 instead of hanging, and that 0 is what the
    // loop below takes as the stall.
    ASSERT_TRUE(client.socket().setTimeout(0.05f, Kiv::SHT_Write));
    std::string block(60000, 'w');
    Bytes frame = wire_frame::Build(block.data(), block.size());
    // Writes until one call moves nothing: the peer's window and both buffers are full.
    bool stalled = false;
    // The bound keeps the test finite should the server read after all: 2000 frames of 60002 bytes
    // are about 120 MB. A partial write only moves the position on; just a call that moves nothing
    // counts as a stall.
    for (int i = 0; i < 2000 && !stalled; ++i) {
        for (size_t at = 0; at < frame.size();) {
            long n = client.socket().send(frame.data() + at, frame.size() - at, Kiv::MW_None);
            if (n == 0) {
                stalled = true;
                break;
            }
            at += static_cast<size_t>(n);
        }
    }
    EXPECT_TRUE(stalled);
    // A send that moves nothing could also come from a lost connection, so the socket must still
    // be open for the stall to mean back pressure.
    EXPECT_TRUE(client.socket().isConnect());
    EXPECT_TRUE(server.received().empty());
}

TEST(GameServer, ServesConnectionsOneAfterAnotherAndPushes) {
    gameserver::GameServer server({});
    ASSERT_TRUE(server.start());
    for (int round = 1; round <= 2; ++round) {
        Client client(server.port());
        ASSERT_TRUE(client.ok());
        // The client's connect can succeed before the server has accepted, so the test waits for
        // the server to count the connection before it pushes anything to it.
        ASSERT_TRUE(testing_support::WaitUntil([&] { return server.openConnections() == 1; }));
        server.pushPayload("pushed");
        // A frame built by hand: the length 3, low byte first, covers its own two bytes and the
        // one encoded byte after them, which the client's cutter turns back into "r".
        server.pushRaw(Bytes{0x03, 0x00, map_encode['r']});
        client.readUntil(2);
        EXPECT_EQ(client.payloads, (std::vector<std::string>{"pushed", "r"}));
        server.closeConnections();
        // The read returns as soon as the close is noticed; five seconds is only the upper limit.
        client.readFor(5);
        EXPECT_FALSE(client.peerOpen());
        // The count has to fall to 0 before the next round, or that round's wait for 1 could be
        // met by the old connection and the push would miss the new client.
        ASSERT_TRUE(testing_support::WaitUntil([&] { return server.openConnections() == 0; }));
    }
    EXPECT_EQ(server.connectionsAccepted(), 2);
}

TEST(GameServer, KeepsNoDescriptorForConnectionsThatHaveEnded) {
    auto openDescriptors = [] {
        size_t n = 0;
        // The directory iterator itself holds a descriptor while it runs. It does so in both
        // measurements, so it cancels out of the comparison.
        for (auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
            n += entry.is_symlink() ? 1 : 0;
        return n;
    };
    gameserver::GameServer server({});
    ASSERT_TRUE(server.start());
    // Taken after the start, so what the running server holds for itself is already part of the
    // baseline.
    size_t before = openDescriptors();
    for (int round = 0; round < 30; ++round) {
        {
            Client client(server.port());
            ASSERT_TRUE(client.ok());
            ASSERT_TRUE(testing_support::WaitUntil([&] { return server.openConnections() == 1; }));
        }
        ASSERT_TRUE(testing_support::WaitUntil([&] { return server.openConnections() == 0; }));
    }
    Client last(server.port());  // accepting it reaps the ones before
    ASSERT_TRUE(testing_support::WaitUntil([&] { return server.openConnections() == 1; }));
    // Client and server share this process, so the last connection alone accounts for two
    // descriptors. The margin of 4 covers that, while one descriptor left behind by each of the 30
    // rounds would go far beyond it.
    EXPECT_LE(openDescriptors(), before + 4);
    EXPECT_EQ(server.connectionsAccepted(), 31);
}

TEST(GameServer, GoesOnAcceptingAfterRunningOutOfDescriptors) {
#if defined(EXSHELL_UNDEFINED_SANITIZER)
    // That sanitizer probes the memory it checks through a pipe: with no descriptor left, the
    // type check of an object made in that window fails, and it reports a false "invalid vptr"
    // (about one run in a hundred). The other builds run this test.
    GTEST_SKIP() << "needs free descriptors under the undefined-behaviour sanitizer";
#endif
    gameserver::GameServer server({});
    ASSERT_TRUE(server.start());
    Kiv::Connector client;  // its descriptor exists before the limit drops
    ASSERT_TRUE(client.open(Kiv::AF_IPv4, Kiv::ST_Stream, Kiv::IPP_Default));
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    // dup returns the lowest free number. If that is 7, descriptors 0 to 6 are in use, and a limit
    // of 7 allows no new one because each number must be below the limit.
    int lowestFree = ::dup(0);  // every number below it is taken
    ASSERT_GE(lowestFree, 0);
    ::close(lowestFree);
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(lowestFree);  // no descriptor left for the server's accept
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    // This succeeds without an accept, since the kernel completes the handshake for a listening
    // socket. The connection then waits in the queue while the server fails to take it.
    bool connected = client.connect(Kiv::IPv4("127.0.0.1", server.port()));
    bool refused = testing_support::WaitUntil([&] {
        for (const std::string& line : server.logLines())
            if (line.rfind("cannot accept a connection yet", 0) == 0)
                return true;
        return false;
    });
    // The limit is restored before the results are asserted: a fatal assertion leaves the test at
    // once and would let the later tests run without free descriptors.
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_TRUE(connected);
    EXPECT_TRUE(refused);
    // The client does not connect again, so the count can reach 1 only if the server goes back to
    // the connection still waiting in its queue.
    EXPECT_TRUE(testing_support::WaitUntil([&] { return server.openConnections() == 1; }));
}

TEST(GameServer, ServesIPv6Loopback) {
    gameserver::Options options;
    options.host = "::1";
    gameserver::GameServer server(options);
    std::string why;
    ASSERT_TRUE(server.start(&why)) << why;
    Kiv::IPInfo info;
    ASSERT_EQ(info.setHostAddress("::1", "", nullptr), 0);
    Kiv::Connector client;
    ASSERT_TRUE(client.open(Kiv::AF_IPv6, Kiv::ST_Stream, Kiv::IPP_Default));
    ASSERT_TRUE(client.connect(info, server.port()));
    Bytes frame = wire_frame::Build("six", 3);
    // Three payload bytes and the two length bytes make 5.
    EXPECT_EQ(client.send(frame.data(), frame.size(), Kiv::MW_None), 5);
    ASSERT_TRUE(testing_support::WaitUntil([&] { return server.received().size() == 1; }));
    EXPECT_EQ(server.received()[0], "six");
}

TEST(GameServerMain, RejectsBadUsageWithExitCode2) {
    struct Case {
        std::vector<const char*> args;
        // 2 stands for arguments that are refused, such as a port above 65535 or a value given to
        // a plain switch. The unknown host is well formed usage and fails later, which gives 1;
        // asking for help gives 0.
        int code;
    } cases[] = {
        {{"--help"}, 0},
        {{"--bogus"}, 2},
        {{"--port"}, 2},
        {{"--port", "abc"}, 2},
        {{"--port=70000"}, 2},
        {{"--bad-length", "3"}, 2},
        {{"--close-after", "0"}, 2},
        {{"--silent=1"}, 2},
        {{"--host", "no-such-host.invalid"}, 1},
    };
    for (const auto& c : cases) {
        std::vector<char*> argv{const_cast<char*>("game-server")};
        for (const char* a : c.args)
            argv.push_back(const_cast<char*>(a));
        // The array ends with a null pointer as for a real main, and that entry is left out of the
        // argument count.
        argv.push_back(nullptr);
        EXPECT_EQ(GameServerMain(static_cast<int>(argv.size() - 1), argv.data()), c.code) << c.args[0];
    }
}

}  // namespace
