/*
 * Wraps POSIX name lookup and stream sockets, turning failed system calls into return values. A
 * caller resolves a host into IPv4 or IPInfo, opens a Connector of the matching family and
 * connects it; receive, send and sendWithin then pass their results through checkStreamResult,
 * which decides whether the connection still stands. Descriptor changes go through hold, so the
 * process-wide count follows them. The connected flag is atomic because a sending and a receiving
 * thread may both clear it.
 */
#include "kiv/kiv_socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <vector>

#include "kiv/Exception.h"
#include "kiv/Log.h"

namespace Kiv {

namespace {

// The first IPv4 address the resolver gives for `name`. The reentrant lookup, because IPv4 and
// GetIpByName may be used from any thread and the plain one returns a shared static result.
bool ResolveIPv4(const std::string& name, uint32_t& address) {
    hostent entry{};
    hostent* result = nullptr;
    int error = 0;
    std::vector<char> buffer(1024);
    // ERANGE means the buffer was too small for the answer, so it doubles (1024, 2048, ...) and
    // the lookup repeats; other errors leave the loop and show up as a null result.
    while (::gethostbyname_r(name.c_str(), &entry, buffer.data(), buffer.size(), &result, &error) == ERANGE)
        buffer.resize(buffer.size() * 2);
    if (!result || result->h_addrtype != AF_INET || !result->h_addr_list || !result->h_addr_list[0])
        return false;
    // Copied out because the entry's pointers lead into buffer, which is freed on return.
    std::memcpy(&address, result->h_addr_list[0], sizeof address);
    return true;
}

}  // namespace

// ---- IPv4

IPv4::IPv4(const std::string& host, unsigned short port) {
    setHostAddress(host);
    setPortLocalValue(port);
}

void IPv4::setHostAddress(const std::string& host) {
    address_ = 0xFFFFFFFFu;
    if (ResolveIPv4(host, address_))
        return;
    // inet_addr returns all ones for text it cannot parse, the same value isValidAddress rejects.
    address_ = ::inet_addr(host.c_str());
}

void IPv4::setAddress(unsigned char a, unsigned char b, unsigned char c, unsigned char d) {
    unsigned char bytes[4] = {a, b, c, d};
    std::memcpy(&address_, bytes, sizeof address_);
}

void IPv4::setPortLocalValue(unsigned short port) {
    port_ = htons(port);
}

unsigned short IPv4::getPortLocalValue() const {
    return ntohs(port_);
}

std::string IPv4::getAddressString() const {
    return GetStringByIp(address_);
}

// ---- IPInfo

IPInfo::~IPInfo() {
    cleanAddress();
}

int IPInfo::setHostAddress(const std::string& host, const std::string& service, const addrinfo* hints) {
    cleanAddress();
    int rc = ::getaddrinfo(host.c_str(), service.empty() ? nullptr : service.c_str(), hints, &list_);
    // getaddrinfo does not promise what the pointer holds after a failure; null keeps cleanAddress
    // from freeing a stray value.
    if (rc != 0)
        list_ = nullptr;
    return rc;
}

void IPInfo::cleanAddress() {
    if (list_) {
        ::freeaddrinfo(list_);
        list_ = nullptr;
    }
}

int IPInfo::getDefaultAF() const {
    return list_ ? list_->ai_family : 0;
}

std::string IPInfo::GetAddressString(const addrinfo* entry) {
    if (!entry)
        return "";
    char text[256] = {0};
    const void* address = nullptr;
    if (entry->ai_family == AF_INET)
        address = &reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr;
    else if (entry->ai_family == AF_INET6)
        address = &reinterpret_cast<const sockaddr_in6*>(entry->ai_addr)->sin6_addr;
    else
        return "";
    if (!::inet_ntop(entry->ai_family, address, text, sizeof text))
        return "";
    return text;
}

// ---- Socket

namespace {
std::atomic<int> g_openSockets{0};
}  // namespace

int Socket::OpenCount() {
    return g_openSockets.load();
}

Socket::Socket() = default;

Socket::Socket(int descriptor, AddressFamily family, SocketType type, IPProtocolType protocol)
    : family_(family), type_(type), protocol_(protocol), connected_(true) {
    hold(descriptor);
}

Socket::~Socket() {
    if (descriptor_ != -1)
        close();
    hold(-1);
}

// The one place that changes descriptor_, which keeps g_openSockets in step: the old descriptor is
// counted out before the new one is counted in. Replacing 5 by 7 leaves the count as it was, and
// hold(-1) on an empty socket changes nothing. It closes nothing itself.
void Socket::hold(int descriptor) {
    if (descriptor_ != -1)
        g_openSockets--;
    if (descriptor != -1)
        g_openSockets++;
    descriptor_ = descriptor;
}

bool Socket::open(AddressFamily family, SocketType type, IPProtocolType protocol) {
    if (descriptor_ != -1)
        close();
    // A new socket is never connected, also when the old descriptor would not close.
    connected_.store(false);
    family_ = family;
    type_ = type;
    protocol_ = protocol;
    int fd = ::socket(family, type, protocol);
    if (fd < 0) {
        Log::Error(KIV_TAG, "error when create socket");
        // A descriptor whose close failed is dropped too: the new socket replaces it.
        hold(-1);
        return false;
    }
    hold(fd);
    return true;
}

bool Socket::close() {
    // Without a descriptor the system call gets -1 and fails, so closing an unopened or already
    // closed socket returns false.
    if (::close(descriptor_) != 0)
        return false;
    hold(-1);
    connected_.store(false);
    return true;
}

bool Socket::shutdown(SocketHowTo how) {
    if (::shutdown(descriptor_, how) != 0) {
        Log::Error(KIV_TAG, "error for shutdown socket, e:%d", errno);
        return false;
    }
    return true;
}

bool Socket::setTimeout(float seconds, SocketHowTo how) {
    if (descriptor_ == -1)
        return false;
    timeval value{};
    // Splits the time into whole seconds and microseconds: 1.5 gives 1 and 1500000 % 1000000 =
    // 500000. Zero in both fields means no time-out. On Linux the send time-out also bounds a
    // connect, so it has to be set before connecting to have that effect.
    value.tv_sec = static_cast<int>(seconds);
    value.tv_usec = static_cast<int>(seconds * 1000000.0f) % 1000000;
    if (how == SHT_Read)
        return ::setsockopt(descriptor_, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) == 0;
    if (how == SHT_Write)
        return ::setsockopt(descriptor_, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value) == 0;
    if (::setsockopt(descriptor_, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) != 0)
        return false;
    return ::setsockopt(descriptor_, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value) == 0;
}

bool Socket::setReuseable(bool on) {
    int value = on ? 1 : 0;
    return ::setsockopt(descriptor_, SOL_SOCKET, SO_REUSEADDR, &value, sizeof value) == 0;
}

bool Socket::setNonBlock(bool on) {
    int value = on ? 1 : 0;
    return ::ioctl(descriptor_, FIONBIO, &value) == 0;
}

int Socket::couldReadBytes() {
    int count = 0;
    if (::ioctl(descriptor_, FIONREAD, &count) != 0)
        return 0;
    return count;
}

long Socket::checkStreamResult(long result) {
    if (result > 0)
        return result;
    if (result == 0) {
        connected_.store(false);
        return 0;
    }
    // Saved before Log::Error, which may change errno. EINTR and EAGAIN (an expired time-out or a
    // full buffer) leave the connection up, so the caller may try again.
    int error = errno;
    if (error == EINTR || error == EAGAIN)
        return 0;
    connected_.store(false);
    Log::Error(KIV_TAG, "receive error, ret:%d eno:%d", static_cast<int>(result), error);
    return 0;
}

long Socket::receive(void* buffer, size_t size, MsgWay way) {
    return checkStreamResult(::recv(descriptor_, buffer, size, way));
}

long Socket::send(const void* data, size_t size, MsgWay way) {
    // MSG_NOSIGNAL: a peer that has gone must give a hard error here, not end the process.
    return checkStreamResult(::send(descriptor_, data, size, way | MSG_NOSIGNAL));
}

long Socket::sendWithin(const void* data, size_t size, double seconds, MsgWay way) {
    // MSG_DONTWAIT makes just this call non-blocking and leaves the socket's mode alone, so a
    // receive on another thread still waits as configured.
    const int flags = way | MSG_NOSIGNAL | MSG_DONTWAIT;
    ssize_t result = ::send(descriptor_, data, size, flags);
    if (result >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
        return checkStreamResult(result);
    pollfd entry{};
    entry.fd = descriptor_;
    entry.events = POLLOUT;
    // Rounded up, so that a wait of less than a millisecond still waits instead of spinning.
    int milliseconds = seconds > 0 ? static_cast<int>(std::ceil(seconds * 1000.0)) : 0;
    int ready = ::poll(&entry, 1, milliseconds);
    // A time-out or a signal counts as nothing moved and keeps the connection, leaving the retry
    // to the caller's loop. Other poll failures go through the common rule with errno still as
    // poll set it.
    if (ready <= 0)
        return ready == 0 || errno == EINTR ? 0 : checkStreamResult(-1);
    // poll also reports errors and hang-ups as ready, and this send then turns them into a result.
    // It may take only part, say 300 of 1000 bytes; the caller must send the rest.
    return checkStreamResult(::send(descriptor_, data, size, flags));
}

bool Socket::send_oob(char byte) {
    return ::send(descriptor_, &byte, 1, MSG_OOB | MSG_NOSIGNAL) == 1;
}

bool Socket::recv_oob(char& byte) {
    return ::recv(descriptor_, &byte, 1, MSG_OOB) == 1;
}

// ---- Connector

bool Connector::connect(const IPv4& address) {
    setConnected(false);
    if (native() == -1) {
        Log::Error(KIV_TAG, "invalid socket for connect");
        return false;
    }
    if (getAddrType() != AF_IPv4) {
        Log::Error(KIV_TAG, "not ipv4 socket for connect ipv4 server");
        return false;
    }
    sockaddr_in target{};
    target.sin_family = AF_INET;
    // Port and address are already in network order, so neither is converted here, unlike the port
    // in the overload below.
    target.sin_port = address.port();
    target.sin_addr.s_addr = address.address();
    if (::connect(native(), reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
        Log::Error(KIV_TAG, "failed to connect, e:%d", errno);
        return false;
    }
    setConnected(true);
    return true;
}

bool Connector::connect(const IPInfo& info, unsigned short port) {
    setConnected(false);
    if (native() == -1) {
        Log::Error(KIV_TAG, "invalid socket for connect");
        return false;
    }
    const addrinfo* entry = info.list();
    // The socket was opened for one family, so entries of another are skipped: with an IPv6 socket
    // and a list of IPv4 then IPv6, the second entry is used.
    while (entry && entry->ai_family != getAddrType())
        entry = entry->ai_next;
    if (!entry) {
        Log::Error(KIV_TAG, "cannot find a valid server address");
        return false;
    }
    // The port is written into a local copy because the resolver's list is const here;
    // sockaddr_storage has the size and alignment for either family.
    sockaddr_storage target{};
    socklen_t length = 0;
    if (entry->ai_family == AF_INET) {
        if (entry->ai_addrlen != sizeof(sockaddr_in))
            throw Exception("jni/cpp/kiv/kiv_socket", __LINE__, "system error", 0);
        length = sizeof(sockaddr_in);
        std::memcpy(&target, entry->ai_addr, length);
        reinterpret_cast<sockaddr_in*>(&target)->sin_port = htons(port);
    } else {
        if (entry->ai_addrlen != sizeof(sockaddr_in6))
            throw Exception("jni/cpp/kiv/kiv_socket", __LINE__, "system error", 0);
        length = sizeof(sockaddr_in6);
        std::memcpy(&target, entry->ai_addr, length);
        reinterpret_cast<sockaddr_in6*>(&target)->sin6_port = htons(port);
    }
    if (::connect(native(), reinterpret_cast<const sockaddr*>(&target), length) != 0) {
        // Taken before GetAddressString, whose calls may overwrite errno.
        int error = errno;
        Log::Error(KIV_TAG, "failed to connect to %s (e:%d)", IPInfo::GetAddressString(entry).c_str(), error);
        return false;
    }
    setConnected(true);
    return true;
}

// ---- free functions

std::string GetStringByIp(uint32_t address) {
    in_addr value{};
    value.s_addr = address;
    char text[INET_ADDRSTRLEN] = {0};
    if (!::inet_ntop(AF_INET, &value, text, sizeof text))
        return "";
    return text;
}

uint32_t GetIpByName(const std::string& name) {
    uint32_t address = 0xFFFFFFFFu;
    return ResolveIPv4(name, address) ? address : 0xFFFFFFFFu;
}

}  // namespace Kiv
