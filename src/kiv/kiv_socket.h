// Blocking stream sockets and name resolution over the POSIX calls. Nothing here throws on an
// ordinary failure: each operation returns false, 0 or an empty text and logs the cause with
// Kiv::Log::Error. Every operation blocks the calling thread as long as its system call does.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

struct addrinfo;

namespace Kiv {

// The values are the system's own numbers and go to the system calls unchanged.
enum AddressFamily : int32_t { AF_Unspecified = 0, AF_IPv4 = 2, AF_IPv6 = 10 };
enum SocketType : int32_t { ST_Stream = 1 };
enum IPProtocolType : int32_t { IPP_Default = 0 };
enum SocketHowTo : int32_t { SHT_Read = 0, SHT_Write = 1, SHT_Both = 2 };
enum MsgWay : int32_t { MW_None = 0 };

// One IPv4 address and port, both kept in network byte order. Any thread; not locked.
class IPv4 {
  public:
    // Resolves `host` (a name first, then dotted text); an address of all ones means none.
    IPv4(const std::string& host, unsigned short port);
    void setHostAddress(const std::string& host);
    // The address a.b.c.d, `a` being the first byte in memory.
    void setAddress(unsigned char a, unsigned char b, unsigned char c, unsigned char d);
    void setPortLocalValue(unsigned short port);
    unsigned short getPortLocalValue() const;
    bool isValidAddress() const { return address_ != 0xFFFFFFFFu; }
    std::string getAddressString() const;
    uint32_t address() const { return address_; }
    uint16_t port() const { return port_; }

  private:
    uint32_t address_ = 0xFFFFFFFFu;
    uint16_t port_ = 0;
};

// Owns one getaddrinfo result list and frees it when replaced, cleaned or destroyed.
class IPInfo {
  public:
    IPInfo() = default;
    ~IPInfo();
    IPInfo(const IPInfo&) = delete;
    IPInfo& operator=(const IPInfo&) = delete;

    // Resolves again (an empty service goes to the resolver as none; hints may be null) and
    // returns the resolver's result code, 0 on success. On failure no list is held.
    int setHostAddress(const std::string& host, const std::string& service, const addrinfo* hints);
    void cleanAddress();
    bool isValidAddress() const { return list_ != nullptr; }
    // Family of the first entry; 0 without a list.
    int getDefaultAF() const;
    bool isIPv4() const { return getDefaultAF() == AF_IPv4; }
    bool isIPv6() const { return getDefaultAF() == AF_IPv6; }
    const addrinfo* list() const { return list_; }

    // Numeric text of an IPv4 or IPv6 entry's address; empty for null or another family.
    static std::string GetAddressString(const addrinfo* entry);

  private:
    addrinfo* list_ = nullptr;
};

// One owned descriptor plus what it was opened with. Not locked: one thread may receive while
// another sends; the connected flag is atomic for that case and only ends their loops.
class Socket {
  public:
    Socket();
    // Wraps a descriptor that is already connected.
    Socket(int descriptor, AddressFamily family, SocketType type, IPProtocolType protocol);
    ~Socket();
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // Closes a held descriptor first, then creates a new one. Logs "error when create socket".
    bool open(AddressFamily family, SocketType type, IPProtocolType protocol);
    // On success the descriptor becomes -1 and connected is cleared; on failure it is kept.
    bool close();
    bool shutdown(SocketHowTo how);
    // Direction 0 sets the receive time-out, 1 the send time-out, anything else both.
    bool setTimeout(float seconds, SocketHowTo how);
    bool setReuseable(bool on);
    bool setNonBlock(bool on);
    // Bytes readable without blocking; 0 when the query fails.
    int couldReadBytes();

    // One recv or send call through the stream-result rule: > 0 unchanged; otherwise 0, and
    // isConnect() tells "nothing moved this time" (still connected) from "gone".
    long receive(void* buffer, size_t size, MsgWay way);
    long send(const void* data, size_t size, MsgWay way);
    // One send that waits at most `seconds` for room in the send buffer (whatever the socket's
    // send time-out) and then writes what fits; same result rule as send. Its wait is bounded
    // even when only part of the data fits, which a blocking send with a time-out is not.
    long sendWithin(const void* data, size_t size, double seconds, MsgWay way);
    long checkStreamResult(long result);
    bool send_oob(char byte);
    bool recv_oob(char& byte);

    AddressFamily getAddrType() const { return family_; }
    SocketType getSocketType() const { return type_; }
    IPProtocolType getProtocolType() const { return protocol_; }
    int native() const { return descriptor_; }
    bool isValid() const { return descriptor_ != -1; }
    bool isConnect() const { return connected_.load(); }

    // Any thread. Descriptors that sockets of this process hold right now.
    static int OpenCount();

  protected:
    void setConnected(bool on) { connected_.store(on); }

  private:
    void hold(int descriptor);

    int descriptor_ = -1;
    AddressFamily family_ = AF_Unspecified;
    SocketType type_ = ST_Stream;
    IPProtocolType protocol_ = IPP_Default;
    std::atomic<bool> connected_{false};
};

// A socket that connects to a resolved address. Same threading as Socket.
class Connector : public Socket {
  public:
    Connector() = default;
    // IPv4 sockets only.
    bool connect(const IPv4& address);
    // Tries only the first entry of this socket's family, with `port` in host byte order.
    // Throws Kiv::Exception("system error") for an entry whose address size does not fit it.
    bool connect(const IPInfo& info, unsigned short port);
};

// Dotted text of an address in network byte order.
std::string GetStringByIp(uint32_t address);
// First IPv4 address of the name in network byte order, or all ones when it does not resolve.
uint32_t GetIpByName(const std::string& name);

}  // namespace Kiv
