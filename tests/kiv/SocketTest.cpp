// The blocking socket primitives against real loopback peers.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "kiv/kiv_socket.h"
#include "simulator/log/LogCapture.h"

namespace {

// A listening loopback socket of the given family that accepts one peer on demand.
class Listener {
  public:
    // Binds to port 0, which lets the system pick a free port, and then asks for the number with
    // getsockname. A failure is kept in ok_, which a test checks before it relies on the port.
    explicit Listener(int family = AF_INET) {
        fd_ = ::socket(family, SOCK_STREAM, 0);
        // Large enough for either family; the zeroed port is what asks the system to choose.
        sockaddr_storage a{};
        socklen_t len;
        if (family == AF_INET) {
            auto* in = reinterpret_cast<sockaddr_in*>(&a);
            in->sin_family = AF_INET;
            in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof *in;
        } else {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&a);
            in6->sin6_family = AF_INET6;
            in6->sin6_addr = in6addr_loopback;
            len = sizeof *in6;
        }
        // Once listen has succeeded, the kernel completes connections by itself and queues them.
        // That lets a test connect first and accept afterwards on one thread without blocking for
        // good.
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) == 0 && ::listen(fd_, 4) == 0;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        // The port is stored in network byte order and is kept here in host order, as the connect
        // calls take it.
        port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&a)->sin_port
                                        : reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
    }
    // A negative peer_ means that no peer is held, either because none was accepted or because
    // closePeer already closed it.
    ~Listener() {
        if (peer_ >= 0)
            ::close(peer_);
        ::close(fd_);
    }
    bool ok() const { return ok_; }
    unsigned short port() const { return port_; }
    // Blocks until a connection is queued. The descriptor stays the Listener's, so callers must
    // not close it. A second call overwrites peer_, so close the first peer before accepting
    // another.
    int accept() {
        peer_ = ::accept(fd_, nullptr, nullptr);
        return peer_;
    }
    // Needs an accepted peer.
    void closePeer() {
        ::close(peer_);
        // Without this the destructor would close the same number again, which by then may belong
        // to another descriptor.
        peer_ = -1;
    }

  private:
    int fd_ = -1;
    int peer_ = -1;
    bool ok_ = false;
    unsigned short port_ = 0;
};

// Asks the kernel rather than the wrapper. The option is SO_RCVTIMEO or SO_SNDTIMEO; zero means
// that no time-out is set.
timeval ReadTimeout(int fd, int option) {
    timeval v{};
    socklen_t len = sizeof v;
    ::getsockopt(fd, SOL_SOCKET, option, &v, &len);
    return v;
}

// Waits up to 10000 ms for one of the given events; false means time-out or a failed poll. Sent
// data may take a moment to arrive even over loopback, so tests wait here before a call that does
// not block.
bool WaitReadable(int fd, short events = POLLIN) {
    pollfd p{fd, events, 0};
    return ::poll(&p, 1, 10000) == 1;
}

TEST(KivSocket, StartsClosedAndOpensAndCloses) {
    Kiv::Socket s;
    EXPECT_EQ(s.native(), -1);
    EXPECT_FALSE(s.isValid());
    EXPECT_FALSE(s.isConnect());
    EXPECT_EQ(s.getAddrType(), Kiv::AF_Unspecified);
    EXPECT_EQ(s.getSocketType(), Kiv::ST_Stream);
    EXPECT_EQ(s.getProtocolType(), Kiv::IPP_Default);
    EXPECT_FALSE(s.close());  // nothing held: the close simply fails

    ASSERT_TRUE(s.open(Kiv::AF_IPv4, Kiv::ST_Stream, Kiv::IPP_Default));
    EXPECT_TRUE(s.isValid());
    EXPECT_EQ(s.getAddrType(), Kiv::AF_IPv4);
    ASSERT_TRUE(s.open(Kiv::AF_IPv6, Kiv::ST_Stream, Kiv::IPP_Default));  // closes the first one
    EXPECT_EQ(s.getAddrType(), Kiv::AF_IPv6);
    EXPECT_TRUE(s.close());
    EXPECT_EQ(s.native(), -1);
}

TEST(KivSocket, ReopenClearsConnectedEvenWhenTheOldDescriptorWillNotClose) {
    // A wrapped descriptor the system does not know: its close fails, the reopen goes on.
    Kiv::Socket s(999999, Kiv::AF_IPv4, Kiv::ST_Stream, Kiv::IPP_Default);
    // A socket built around an existing descriptor counts as connected from the start, whatever
    // the descriptor is.
    EXPECT_TRUE(s.isConnect());
    ASSERT_TRUE(s.open(Kiv::AF_IPv4, Kiv::ST_Stream, Kiv::IPP_Default));
    // Shows that the socket holds a newly made descriptor and not the one it failed to close.
    EXPECT_NE(s.native(), 999999);
    EXPECT_FALSE(s.isConnect());
}

TEST(KivSocket, OpenCountFollowsEveryDescriptorHeld) {
    // The host's virtual time paces its frames by this count, so a leak or a double release
    // would show there.
    const int base = Kiv::Socket::OpenCount();
    {
        // An unopened socket holds nothing and is not counted. The checks are relative to the
        // count at the start, so sockets held elsewhere in the process do not disturb them.
        Kiv::Socket s;
        EXPECT_EQ(Kiv::Socket::OpenCount(), base);
        ASSERT_TRUE(s.open(Kiv::AF_IPv4, Kiv::ST_Stream, Kiv::IPP_Default));
        EXPECT_EQ(Kiv::Socket::OpenCount(), base + 1);
        ASSERT_TRUE(s.open(Kiv::AF_IPv4, Kiv::ST_Stream, Kiv::IPP_Default));  // replaces its descriptor
        // Replacing a descriptor takes one off the count and adds one.
        EXPECT_EQ(Kiv::Socket::OpenCount(), base + 1);
        EXPECT_TRUE(s.close());
        // The second close has nothing to release and must not lower the count again.
        EXPECT_FALSE(s.close());
        EXPECT_EQ(Kiv::Socket::OpenCount(), base);
        ASSERT_TRUE(s.open(Kiv::AF_IPv4, Kiv::ST_Stream, Kiv::IPP_Default));
        // A failed open drops the descriptor it held.
        EXPECT_FALSE(s.open(static_cast<Kiv::AddressFamily>(12345), Kiv::ST_Stream, Kiv::IPP_Default));
        EXPECT_EQ(Kiv::Socket::OpenCount(), base);
        // Opened once more so that the destructor has a descriptor to give back.
        ASSERT_TRUE(s.open(Kiv::AF_IPv4, Kiv::ST_Stream, Kiv::IPP_Default));
    }
    EXPECT_EQ(Kiv::Socket::OpenCount(), base);  // the destructor closed it
    {
        // A wrapped descriptor whose close fails still stops counting when its socket goes.
        Kiv::Socket wrapped(999999, Kiv::AF_IPv4, Kiv::ST_Stream, Kiv::IPP_Default);
        // Wrapping counts as holding, though this socket never opened the descriptor itself.
        EXPECT_EQ(Kiv::Socket::OpenCount(), base + 1);
    }
    EXPECT_EQ(Kiv::Socket::OpenCount(), base);
}

TEST(KivSocket, OpenFailureLogsAndLeavesNoDescriptor) {
    host::LogCapture capture;
    Kiv::Socket s;
    // 12345 is no address family the system knows, so creating the socket fails.
    EXPECT_FALSE(s.open(static_cast<Kiv::AddressFamily>(12345), Kiv::ST_Stream, Kiv::IPP_Default));
    EXPECT_EQ(s.native(), -1);
    EXPECT_EQ(capture.texts(), std::vector<std::string>{"error when create socket"});
}

// The float is split into whole seconds and microseconds: 1.5 becomes 1 and 500000. A direction
// that was not chosen keeps 0, and a value outside the enumeration, here 7, acts like SHT_Both.
// The fractions used are exact in binary, so no rounding enters the comparison.
TEST(KivSocket, SetTimeoutSetsTheChosenDirections) {
    struct Case {
        float seconds;
        Kiv::SocketHowTo how;
        long rcvSec, rcvUsec, sndSec, sndUsec;
    } cases[] = {
        {3.0f, Kiv::SHT_Both, 3, 0, 3, 0},
        {0.5f, Kiv::SHT_Read, 0, 500000, 0, 0},
        {1.5f, Kiv::SHT_Write, 0, 0, 1, 500000},
        {2.5f, static_cast<Kiv::SocketHowTo>(7), 2, 500000, 2, 500000},
    };
    for (const auto& c : cases) {
        // A new socket for each row, since a time-out set by the row before would stay on the
        // descriptor.
        Kiv::Socket s;
        ASSERT_TRUE(s.open(Kiv::AF_IPv4, Kiv::ST_Stream, Kiv::IPP_Default));
        EXPECT_TRUE(s.setTimeout(c.seconds, c.how));
        timeval r = ReadTimeout(s.native(), SO_RCVTIMEO), w = ReadTimeout(s.native(), SO_SNDTIMEO);
        EXPECT_EQ(r.tv_sec, c.rcvSec) << c.seconds;
        EXPECT_EQ(r.tv_usec, c.rcvUsec) << c.seconds;
        EXPECT_EQ(w.tv_sec, c.sndSec) << c.seconds;
        EXPECT_EQ(w.tv_usec, c.sndUsec) << c.seconds;
    }
    Kiv::Socket closed;
    // Without a descriptor there is nothing to set the option on, and the call reports that.
    EXPECT_FALSE(closed.setTimeout(1.0f, Kiv::SHT_Both));
}

TEST(KivSocket, OptionsOnAnOpenSocket) {
    Kiv::Socket s;
    ASSERT_TRUE(s.open(Kiv::AF_IPv4, Kiv::ST_Stream, Kiv::IPP_Default));
    EXPECT_TRUE(s.setReuseable(true));
    int v = 0;
    socklen_t len = sizeof v;
    ::getsockopt(s.native(), SOL_SOCKET, SO_REUSEADDR, &v, &len);
    EXPECT_EQ(v, 1);
    EXPECT_TRUE(s.setNonBlock(true));
    EXPECT_TRUE(s.setNonBlock(false));
    // couldReadBytes gives 0 for an open socket with nothing waiting and also for a closed one, so
    // 0 does not tell the two apart.
    EXPECT_EQ(s.couldReadBytes(), 0);
    Kiv::Socket closed;
    EXPECT_FALSE(closed.setReuseable(true));
    EXPECT_EQ(closed.couldReadBytes(), 0);
}

TEST(KivAddress, IPv4FromTextAndNames) {
    Kiv::IPv4 dotted("127.0.0.1", 80);
    EXPECT_TRUE(dotted.isValidAddress());
    EXPECT_EQ(dotted.getPortLocalValue(), 80);
    // port() is in network byte order, getPortLocalValue() in host order. On a little-endian
    // machine 80, or 0x0050, is stored as 0x5000.
    EXPECT_EQ(dotted.port(), htons(80));
    EXPECT_EQ(dotted.getAddressString(), "127.0.0.1");

    Kiv::IPv4 named("localhost", 8000);
    EXPECT_TRUE(named.isValidAddress());
    EXPECT_EQ(named.getAddressString(), "127.0.0.1");

    // Names under .invalid are reserved never to resolve, so this fails on a machine with a
    // network as well.
    Kiv::IPv4 none("no-such-host.invalid", 1);
    EXPECT_FALSE(none.isValidAddress());

    Kiv::IPv4 set("0.0.0.0", 0);
    set.setAddress(10, 1, 2, 3);
    EXPECT_EQ(set.getAddressString(), "10.1.2.3");
    set.setPortLocalValue(65535);
    EXPECT_EQ(set.getPortLocalValue(), 65535);
    set.setHostAddress("not dotted text");
    EXPECT_FALSE(set.isValidAddress());
}

TEST(KivAddress, FreeFunctions) {
    EXPECT_EQ(Kiv::GetStringByIp(htonl(0x7F000001)), "127.0.0.1");
    // Both functions use network byte order, hence htonl. The bytes C0, A8, 0A and 01 read as 192,
    // 168, 10 and 1.
    EXPECT_EQ(Kiv::GetStringByIp(htonl(0xC0A80A01)), "192.168.10.1");
    EXPECT_EQ(Kiv::GetIpByName("localhost"), htonl(0x7F000001));
    // All bits set is the failure value, the same bits as the address 255.255.255.255.
    EXPECT_EQ(Kiv::GetIpByName("no-such-host.invalid"), 0xFFFFFFFFu);
}

// setHostAddress returns 0 on success and otherwise a non-zero error. One object is used for
// several look-ups in turn, each replacing the list before it, so a pointer taken from list() must
// not be kept across a call.
TEST(KivAddress, IPInfoResolvesAndOwnsItsList) {
    Kiv::IPInfo info;
    EXPECT_FALSE(info.isValidAddress());
    EXPECT_EQ(info.getDefaultAF(), 0);
    EXPECT_FALSE(info.isIPv4());
    EXPECT_EQ(Kiv::IPInfo::GetAddressString(nullptr), "");

    ASSERT_EQ(info.setHostAddress("127.0.0.1", "", nullptr), 0);
    EXPECT_TRUE(info.isIPv4());
    EXPECT_FALSE(info.isIPv6());
    EXPECT_EQ(Kiv::IPInfo::GetAddressString(info.list()), "127.0.0.1");
    // An empty service reaches the resolver as none: the entries carry port 0.
    EXPECT_EQ(reinterpret_cast<const sockaddr_in*>(info.list()->ai_addr)->sin_port, 0);

    ASSERT_EQ(info.setHostAddress("127.0.0.1", "8000", nullptr), 0);
    EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in*>(info.list()->ai_addr)->sin_port), 8000);

    ASSERT_EQ(info.setHostAddress("::1", "", nullptr), 0);
    EXPECT_TRUE(info.isIPv6());
    // 10 is AF_INET6 on Linux.
    EXPECT_EQ(info.getDefaultAF(), 10);
    EXPECT_EQ(Kiv::IPInfo::GetAddressString(info.list()), "::1");

    // A failed look-up leaves no list, not the one of "::1" from before.
    EXPECT_NE(info.setHostAddress("no-such-host.invalid", "", nullptr), 0);
    EXPECT_FALSE(info.isValidAddress());
    // Cleaning is allowed when nothing is held.
    info.cleanAddress();
    EXPECT_FALSE(info.isValidAddress());
}

// The look-up is made without a service, so its entries carry port 0 and connect takes the port
// separately. The socket has to be opened in the family of the entry it is meant to reach.
TEST(KivConnector, ConnectsOverIPv4AndIPv6) {
    struct Case {
        int family;
        const char* host;
        Kiv::AddressFamily socketFamily;
    } cases[] = {{AF_INET, "127.0.0.1", Kiv::AF_IPv4}, {AF_INET6, "::1", Kiv::AF_IPv6}};
    for (const auto& c : cases) {
        Listener server(c.family);
        ASSERT_TRUE(server.ok()) << c.host;
        Kiv::IPInfo info;
        ASSERT_EQ(info.setHostAddress(c.host, "", nullptr), 0);
        Kiv::Connector client;
        ASSERT_TRUE(client.open(c.socketFamily, Kiv::ST_Stream, Kiv::IPP_Default));
        ASSERT_TRUE(client.connect(info, server.port())) << c.host;
        EXPECT_TRUE(client.isConnect());
        int peer = server.accept();
        ASSERT_GE(peer, 0);
        EXPECT_EQ(client.send("hello", 5, Kiv::MW_None), 5);
        // Only five bytes are sent, without a NUL; the zeroed buffer ends the text for the
        // comparison below.
        char buf[8] = {0};
        EXPECT_EQ(::recv(peer, buf, sizeof buf, 0), 5);
        EXPECT_STREQ(buf, "hello");
    }

    Listener server;
    Kiv::Connector client;
    ASSERT_TRUE(client.open(Kiv::AF_IPv4, Kiv::ST_Stream, Kiv::IPP_Default));
    // The other form of connect takes the address and port together in a Kiv::IPv4.
    ASSERT_TRUE(client.connect(Kiv::IPv4("127.0.0.1", server.port())));
    EXPECT_TRUE(client.isConnect());
}

// Six failing calls, one error line each, and the expected list follows the order of the calls. A
// missing descriptor or a wrong family is reported before the system is asked to connect. Only the
// form that takes a list names the address it tried.
TEST(KivConnector, ConnectFailuresAreLoggedAndReturnFalse) {
    host::LogCapture capture;
    Kiv::IPInfo loopback;
    ASSERT_EQ(loopback.setHostAddress("127.0.0.1", "", nullptr), 0);

    Kiv::Connector closed;
    EXPECT_FALSE(closed.connect(loopback, 1));
    EXPECT_FALSE(closed.connect(Kiv::IPv4("127.0.0.1", 1)));

    Kiv::Connector six;
    ASSERT_TRUE(six.open(Kiv::AF_IPv6, Kiv::ST_Stream, Kiv::IPP_Default));
    EXPECT_FALSE(six.connect(Kiv::IPv4("127.0.0.1", 1)));
    EXPECT_FALSE(six.connect(loopback, 1));  // no IPv6 entry in the list

    unsigned short refused;
    {
        // The Listener dies at the closing brace, which leaves a port number that was just valid
        // and now refuses.
        Listener gone;
        refused = gone.port();
    }
    Kiv::Connector four;
    ASSERT_TRUE(four.open(Kiv::AF_IPv4, Kiv::ST_Stream, Kiv::IPP_Default));
    EXPECT_FALSE(four.connect(loopback, refused));
    EXPECT_FALSE(four.isConnect());
    EXPECT_TRUE(four.isValid());  // a failed connect leaves the descriptor to its owner
    // The same descriptor is used for a second attempt, which is refused again. The 111 in both
    // messages is ECONNREFUSED on Linux.
    EXPECT_FALSE(four.connect(Kiv::IPv4("127.0.0.1", refused)));

    std::vector<std::string> expected = {
        "invalid socket for connect",
        "invalid socket for connect",
        "not ipv4 socket for connect ipv4 server",
        "cannot find a valid server address",
        "failed to connect to 127.0.0.1 (e:111)",
        "failed to connect, e:111",
    };
    EXPECT_EQ(capture.texts(), expected);
    for (const auto& line : capture.lines())
        EXPECT_EQ(line.priority, host::kLogError);
}

TEST(KivConnector, SkipsEntriesOfAnotherFamily) {
    // A list that begins with an IPv6 entry and also holds an IPv4 one, if this machine has a name
    // for that; the IPv4 socket must reach the IPv4 entry.
    addrinfo hints{};
    // Asking for streams keeps the resolver from repeating an address for each socket type. The
    // family stays unspecified, so entries of both families can come back.
    hints.ai_socktype = SOCK_STREAM;
    const char* names[] = {"localhost", "ip6-localhost", "localhost6"};
    for (const char* name : names) {
        Kiv::IPInfo info;
        // A name that fails to resolve, or whose list starts with IPv4, would not show the
        // skipping.
        if (info.setHostAddress(name, "", &hints) != 0 || !info.isIPv6())
            continue;
        bool hasFour = false;
        for (const addrinfo* e = info.list(); e; e = e->ai_next)
            hasFour = hasFour || e->ai_family == AF_INET;
        if (!hasFour)
            continue;
        // This listens on IPv4 only, so a connection proves that the IPv4 entry was taken.
        Listener server;
        Kiv::Connector client;
        ASSERT_TRUE(client.open(Kiv::AF_IPv4, Kiv::ST_Stream, Kiv::IPP_Default));
        EXPECT_TRUE(client.connect(info, server.port())) << name;
        return;
    }
    // What these names resolve to depends on the machine, so finding none is no failure.
    GTEST_SKIP() << "no host name here resolves to an IPv6 address first and an IPv4 one after it";
}

// receive returns 0 both when the time runs out and when the peer has closed; isConnect() tells
// which it was. Callers have to ask it after a 0.
TEST(KivSocket, ReceiveTellsTimeOutFromPeerClosing) {
    Listener server;
    Kiv::Connector client;
    ASSERT_TRUE(client.open(Kiv::AF_IPv4, Kiv::ST_Stream, Kiv::IPP_Default));
    ASSERT_TRUE(client.connect(Kiv::IPv4("127.0.0.1", server.port())));
    int peer = server.accept();
    ASSERT_GE(peer, 0);
    // Without a read time-out the first receive below would block for good, as nothing has been
    // sent.
    ASSERT_TRUE(client.setTimeout(0.05f, Kiv::SHT_Read));

    host::LogCapture capture;
    char buf[16];
    EXPECT_EQ(client.receive(buf, sizeof buf, Kiv::MW_None), 0);  // time-out
    EXPECT_TRUE(client.isConnect());

    ASSERT_EQ(::send(peer, "abc", 3, 0), 3);
    ASSERT_TRUE(WaitReadable(client.native()));
    // Counting the bytes does not consume them: the receive that follows still gets all three.
    EXPECT_EQ(client.couldReadBytes(), 3);
    EXPECT_EQ(client.receive(buf, sizeof buf, Kiv::MW_None), 3);

    server.closePeer();
    EXPECT_EQ(client.receive(buf, sizeof buf, Kiv::MW_None), 0);
    EXPECT_FALSE(client.isConnect());
    // Neither a time-out nor an orderly close counts as an error worth a line.
    EXPECT_TRUE(capture.texts().empty());
}

// A positive result is passed on. 0 means that the peer closed and clears the connected state.
// With -1, errno decides: EINTR and EAGAIN are temporary and keep the connection, while other
// errors drop it and are logged. The caller never sees the -1, it gets 0. The numbers 104 and 9
// are the Linux values of ECONNRESET and EBADF.
TEST(KivSocket, StreamResultRule) {
    struct Case {
        long result;
        int error;
        long returned;
        bool connectedAfter;
        const char* logged;  // null: nothing
    } cases[] = {
        {7, 0, 7, true, nullptr},
        {0, 0, 0, false, nullptr},
        {-1, EINTR, 0, true, nullptr},
        {-1, EAGAIN, 0, true, nullptr},
        {-1, ECONNRESET, 0, false, "receive error, ret:-1 eno:104"},
        {-1, EBADF, 0, false, "receive error, ret:-1 eno:9"},
    };
    for (const auto& c : cases) {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        ::close(fds[1]);
        // The socket takes over fds[0] and closes it at the end of the row, so only the other end
        // is closed by hand.
        Kiv::Socket s(fds[0], Kiv::AF_Unspecified, Kiv::ST_Stream, Kiv::IPP_Default);
        EXPECT_TRUE(s.isConnect());
        host::LogCapture capture;
        // Set directly before the call, because the capture and the checks above may change errno
        // themselves.
        errno = c.error;
        EXPECT_EQ(s.checkStreamResult(c.result), c.returned) << c.result << " " << c.error;
        EXPECT_EQ(s.isConnect(), c.connectedAfter) << c.result << " " << c.error;
        if (c.logged) {
            ASSERT_EQ(capture.lines().size(), 1u);
            EXPECT_EQ(capture.lines()[0], (host::LogLine{host::kLogError, "PXPXHH", c.logged}));
        } else {
            EXPECT_TRUE(capture.lines().empty());
        }
    }
}

// Writing to a connection the peer has reset raises SIGPIPE by default, which ends the process.
// That the test gets to its checks shows that send holds the signal back.
TEST(KivSocket, SendToAGonePeerIsAHardErrorNotASignal) {
    Listener server;
    Kiv::Connector client;
    ASSERT_TRUE(client.open(Kiv::AF_IPv4, Kiv::ST_Stream, Kiv::IPP_Default));
    ASSERT_TRUE(client.connect(Kiv::IPv4("127.0.0.1", server.port())));
    ASSERT_GE(server.accept(), 0);
    server.closePeer();
    host::LogCapture capture;
    // Up to 100 blocks of 4096 bytes leave time for the reset to arrive; the loop ends at the
    // first send that loses the connection.
    std::string block(4096, 'x');
    // The first write may still be accepted; the reset that follows makes a later one fail.
    for (int i = 0; i < 100 && client.isConnect(); ++i)
        client.send(block.data(), block.size(), Kiv::MW_None);
    EXPECT_FALSE(client.isConnect());
    ASSERT_EQ(capture.texts().size(), 1u);
    // Only the start of the line is compared, since the error may be a reset or a broken pipe
    // depending on timing. It says "receive" for a send too, as the text belongs to the shared
    // result check.
    EXPECT_EQ(capture.texts()[0].rfind("receive error, ret:-1 eno:", 0), 0u) << capture.texts()[0];
}

TEST(KivSocket, OutOfBandByte) {
    Listener server;
    Kiv::Connector client;
    ASSERT_TRUE(client.open(Kiv::AF_IPv4, Kiv::ST_Stream, Kiv::IPP_Default));
    ASSERT_TRUE(client.connect(Kiv::IPv4("127.0.0.1", server.port())));
    int peer = server.accept();
    ASSERT_GE(peer, 0);
    // The duplicate gives this socket a descriptor of its own, so it and the Listener each close
    // one.
    Kiv::Socket accepted(::dup(peer), Kiv::AF_IPv4, Kiv::ST_Stream, Kiv::IPP_Default);
    EXPECT_TRUE(client.send_oob('!'));
    // POLLPRI reports urgent data, which plain POLLIN does not.
    ASSERT_TRUE(WaitReadable(accepted.native(), POLLPRI));
    char c = 0;
    EXPECT_TRUE(accepted.recv_oob(c));
    EXPECT_EQ(c, '!');
    // The byte can be taken once; after that the call fails instead of waiting for another.
    EXPECT_FALSE(accepted.recv_oob(c));  // nothing urgent is left
}

TEST(KivSocket, ShutdownFailureIsLogged) {
    host::LogCapture capture;
    Kiv::Socket s;
    ASSERT_TRUE(s.open(Kiv::AF_IPv4, Kiv::ST_Stream, Kiv::IPP_Default));
    // The descriptor is valid but has no connection to shut down, which Linux reports as 107,
    // ENOTCONN.
    EXPECT_FALSE(s.shutdown(Kiv::SHT_Both));  // never connected
    EXPECT_EQ(capture.texts(), std::vector<std::string>{"error for shutdown socket, e:107"});
}

}  // namespace
