// The one framed TCP connection between the game and its game server (wire format: Frame.h).
// connect, send, close, handleRecved and the callback run on the engine's main thread; the
// receive thread runs onRecv only and hands payloads over through the frame queue.
#pragma once

#include <atomic>
#include <condition_variable>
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

    // The default bound on the time one send() may block before it gives up on the frame.
    static constexpr double kDefaultSendStallSeconds = 9.0;

    // The most the frame queue holds, counted as payload bytes plus kQueuedPayloadCost for each
    // payload. A full queue makes the receive thread stop reading until the main thread has
    // drained it to half, so a server that sends faster than the script handles is slowed by
    // TCP's flow control instead of growing the device's memory.
    static constexpr size_t kMaxQueuedBytes = 4 * 1024 * 1024;
    // What one queued payload costs beside its bytes (its buffer and its place in the queue), so
    // a flood of tiny payloads is bounded too.
    static constexpr size_t kQueuedPayloadCost = 64;
    // The default real time one delivery pass may take: once it has passed, the rest of the
    // pass's payloads wait for the next tick, so a slow script under a flood still gets frames.
    static constexpr double kDefaultPassBudgetSeconds = 0.05;

    ExSocket();
    // Ends a receive thread that still runs, drops the queue and closes the descriptor.
    ~ExSocket();

    // "host:port". Closes any earlier connection, connects, starts the receive thread and the
    // "SOCKET_SCH" delivery tick. False when no connection was made; the callback is then never
    // called.
    bool connect(const std::string& address, const Callback& callback);
    // Frames, encodes and writes one payload, blocking until all of it is written or the send
    // limit has passed. False when the connection is not usable (the next tick reports "send
    // error"), when the frame could not be written whole within the limit (likewise), or when
    // the payload is longer than one frame can carry (nothing is written and the connection
    // stays usable).
    bool send(size_t length, const void* bytes);
    // Ends the connection without a report: unschedules the tick and the "IS_SENT" watchdog,
    // stops the receive thread, closes the descriptor, drops undelivered payloads. Safe when
    // nothing is open, and from inside the callback.
    void close();
    bool isConnected() const { return active_.load() == 1; }
    // Stores the value in the receive-failure flag; 1 makes the next tick report "recv error".
    void setmSendError(int value) { recvFailure_.store(value); }

    // One delivery pass of the tick: delivers the payloads that were queued when the pass began
    // (later ones wait for the next pass, and so do the rest once the pass budget is spent).
    // Once the connection failed and every payload queued before the failure was seen has been
    // delivered, it ends the connection (as close does) and reports the failure once. Returns -1
    // right after the report, else 0.
    int handleRecved(Callback callback);

    // Payloads received and waiting for the next tick, and what they count against
    // kMaxQueuedBytes (any thread; tests and diagnostics).
    size_t queuedCount();
    size_t queuedBytes();
    // True while the receive thread waits for the main thread to drain a full queue (any
    // thread; tests and diagnostics).
    bool receivePaused() const { return receivePaused_.load(); }
    // True once the receive thread has stopped on the connection's end, with every payload it
    // received queued (any thread; tests and diagnostics).
    bool receiveEnded() const { return recvFailure_.load() != 0; }

    // The real time after which a delivery pass stops early; every pass delivers at least one
    // payload, so 0 delivers one a tick.
    void setPassBudget(double seconds) { passBudget_ = seconds; }
    double passBudget() const { return passBudget_; }

    // The longest one send() blocks on a frame that does not go out whole before it gives up
    // (real seconds; the main thread is blocked meanwhile).
    void setSendStallLimit(double seconds) { stallLimit_ = seconds; }
    double sendStallLimit() const { return stallLimit_; }

  private:
    // The body of the receive thread.
    void onRecv();
    // Stops a running receive thread (waking it from a receive or from waiting for room) and
    // joins it.
    void stopReceiving();

    std::atomic<int> active_{0};
    std::atomic<int> recvFailure_{0};
    std::atomic<int> sendFailure_{0};
    std::atomic<bool> receivePaused_{false};
    std::unique_ptr<std::thread> thread_;
    host::Mutex queueLock_;
    std::condition_variable queueDrained_;
    std::deque<std::vector<uint8_t>> queue_ GUARDED_BY(queueLock_);
    size_t queuedBytes_ GUARDED_BY(queueLock_) = 0;
    // Main thread: once a failure has been seen, the payloads still to deliver before its report.
    bool failureSeen_ = false;
    size_t beforeReport_ = 0;
    double stallLimit_ = kDefaultSendStallSeconds;
    double passBudget_ = kDefaultPassBudgetSeconds;
};
