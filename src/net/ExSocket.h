// The one framed TCP connection between the game and its game server (wire format: Frame.h).
// connect, send, close, handleRecved and the callback run on the engine's main thread; the
// receive thread runs onRecv only and hands payloads over through the frame queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kiv/kiv_socket.h"

#include "platform/core/ThreadSafety.h"

class ExSocket : public Kiv::Connector {
  public:
    // Code 0: one received payload in data. Code 1: the connection ended, data is "send error"
    // or "recv error". Always called on the main thread, by the delivery tick.
    using Callback = std::function<void(const int& code, const std::string& data)>;

    // The timer keys of the delivery tick and of the send watchdog that the "@S" commands run,
    // both on Kiv::AlwaysRunningTarget().
    static constexpr char kTickKey[] = "SOCKET_SCH";
    static constexpr char kWatchdogKey[] = "IS_SENT";

    // The default bound on the time send() keeps retrying a frame that makes no progress.
    static constexpr double kDefaultSendStallSeconds = 9.0;

    ExSocket();
    // Ends a receive thread that still runs, drops the queue and closes the descriptor.
    ~ExSocket();

    // "host:port". Closes any earlier connection, connects, starts the receive thread and the
    // "SOCKET_SCH" delivery tick. False when no connection was made; the callback is then never
    // called.
    bool connect(const std::string& address, const Callback& callback);
    // Frames, encodes and writes one payload, blocking until all of it is written. False when
    // the connection is not usable (the next tick reports "send error"), when the frame could
    // not be written whole (likewise), or when the payload is longer than one frame can carry
    // (nothing is written and the connection stays usable).
    bool send(size_t length, const void* bytes);
    // Ends the connection without a report: unschedules the tick and the "IS_SENT" watchdog,
    // stops the receive thread, closes the descriptor, drops undelivered payloads. Safe when
    // nothing is open, and from inside the callback.
    void close();
    bool isConnected() const { return active_.load() == 1; }
    // Stores the value in the receive-failure flag; 1 makes the next tick report "recv error".
    void setmSendError(int value) { recvFailure_.store(value); }

    // One delivery pass of the tick: delivers every queued payload, then, if the connection
    // failed, ends it (as close does) and reports the failure once. Returns -1 right after the
    // report, else 0.
    int handleRecved(Callback callback);

    // Payloads received and waiting for the next tick (any thread; tests and diagnostics).
    size_t queuedCount();

    // How long send() keeps repeating a frame that moves no byte before it gives up (real
    // seconds; the main thread is blocked meanwhile).
    void setSendStallLimit(double seconds) { stallLimit_ = seconds; }
    double sendStallLimit() const { return stallLimit_; }

  private:
    // The body of the receive thread.
    void onRecv();

    std::atomic<int> active_{0};
    std::atomic<int> recvFailure_{0};
    std::atomic<int> sendFailure_{0};
    std::unique_ptr<std::thread> thread_;
    host::Mutex queueLock_;
    std::deque<std::vector<uint8_t>> queue_ GUARDED_BY(queueLock_);
    double stallLimit_ = kDefaultSendStallSeconds;
};
