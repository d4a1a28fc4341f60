#include "net/ExSocket.h"

#include <sys/socket.h>

#include <chrono>

#include "kiv/Log.h"
#include "kiv/TimerTarget.h"
#include "kiv/ToString.h"
#include "net/Frame.h"
#include "platform/core/Scheduler.h"
#include "platform/log/LogSink.h"

namespace {

constexpr size_t kChunkSize = 1024;
constexpr float kConnectTimeoutSeconds = 3.0f;
constexpr float kTickSeconds = 0.1f;

}  // namespace

ExSocket::ExSocket() = default;

ExSocket::~ExSocket() {
    stopReceiving();
    host::MutexLock guard(queueLock_);
    queue_.clear();
    queuedBytes_ = 0;
}

void ExSocket::stopReceiving() {
    if (!thread_) {
        active_.store(0);
        return;
    }
    // The shutdown wakes a receive that is waiting; the flag, set under the queue lock, wakes
    // a thread that waits for room without a wake-up slipping between its check and its wait.
    ::shutdown(native(), SHUT_RDWR);
    {
        host::MutexLock guard(queueLock_);
        active_.store(0);
    }
    queueDrained_.notify_all();
    thread_->join();
    thread_.reset();
}

bool ExSocket::connect(const std::string& address, const Callback& callback) {
    close();
    recvFailure_.store(0);
    sendFailure_.store(0);
    failureSeen_ = false;
    beforeReport_ = 0;

    std::string host = address;
    unsigned short port = 0;
    size_t colon = address.find(':');
    if (colon != std::string::npos) {
        host = address.substr(0, colon);
        port = static_cast<unsigned short>(Kiv::ReadInt(address.substr(colon + 1)) & 0xFFFF);
    }

    Kiv::IPInfo info;
    if (info.setHostAddress(host, "", nullptr) != 0 || !info.isValidAddress())
        return false;
    if (!open(info.isIPv6() ? Kiv::AF_IPv6 : Kiv::AF_IPv4, Kiv::ST_Stream, Kiv::IPP_Default))
        return false;
    setReuseable(true);
    setTimeout(kConnectTimeoutSeconds, Kiv::SHT_Both);
    host::EngineLog("connect socket..");
    if (!Kiv::Connector::connect(info, port))
        return false;
    host::EngineLog("connect socket ok");

    active_.store(1);
    thread_.reset(new std::thread(&ExSocket::onRecv, this));

    Callback tickCallback = callback;
    host::Scheduler::Get().schedule([this, tickCallback](float) { handleRecved(tickCallback); },
                                    Kiv::AlwaysRunningTarget(), kTickSeconds, host::Scheduler::kRepeatForever,
                                    0.0f, false, kTickKey);
    return true;
}

void ExSocket::onRecv() {
    wire_frame::Cutter cutter(wire_frame::kMinClientLength);
    auto enqueue = [this](std::vector<uint8_t>&& payload) {
        host::MutexLock guard(queueLock_);
        queuedBytes_ += payload.size() + kQueuedPayloadCost;
        queue_.push_back(std::move(payload));
    };
    char chunk[kChunkSize];
    while (active_.load() == 1) {
        {
            host::UniqueLock guard(queueLock_);
            if (queuedBytes_ >= kMaxQueuedBytes) {
                receivePaused_.store(true);
                while (queuedBytes_ > kMaxQueuedBytes / 2 && active_.load() == 1)
                    queueDrained_.wait(guard.native());
                receivePaused_.store(false);
            }
        }
        if (active_.load() != 1)
            break;
        long n = receive(chunk, sizeof chunk, Kiv::MW_None);
        if (!cutter.feed(chunk, static_cast<size_t>(n), enqueue))
            break;
        if (!isConnect())
            break;
    }
    // Set after the last payload went into the queue, so a tick that sees the flag also finds
    // every payload that came before the end.
    recvFailure_.store(1);
    cutter.clear();
}

int ExSocket::handleRecved(Callback callback) {
    // Delivers at most `count` payloads from the front of the queue; fewer when a callback
    // closed the connection (which empties the queue) or the pass budget ran out. Returns how
    // many were delivered.
    auto deliver = [&](size_t count) {
        const auto start = std::chrono::steady_clock::now();
        size_t delivered = 0;
        while (delivered < count) {
            if (delivered > 0 &&
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >=
                    passBudget_)
                break;
            std::vector<uint8_t> payload;
            bool wake = false;
            {
                host::MutexLock guard(queueLock_);
                if (queue_.empty())
                    break;
                payload = std::move(queue_.front());
                queue_.pop_front();
                size_t before = queuedBytes_;
                queuedBytes_ -= payload.size() + kQueuedPayloadCost;
                wake = before > kMaxQueuedBytes / 2 && queuedBytes_ <= kMaxQueuedBytes / 2;
            }
            if (wake)
                queueDrained_.notify_all();
            ++delivered;
            callback(0, std::string(payload.begin(), payload.end()));
        }
        return delivered;
    };
    // Only what was queued when the pass began: a receive thread that queues faster than the
    // script handles would otherwise keep one pass, and so the whole frame, from ending.
    size_t snapshot = queuedCount();
    if (failureSeen_ && beforeReport_ < snapshot)
        snapshot = beforeReport_;
    size_t delivered = deliver(snapshot);
    if (active_.load() != 1)
        return 0;
    if (failureSeen_) {
        beforeReport_ -= delivered < beforeReport_ ? delivered : beforeReport_;
    } else if (sendFailure_.load() != 0 || recvFailure_.load() != 0) {
        // Every payload queued by now came before the failure: the receive thread sets its flag
        // after its last payload went in. They are delivered before the report, over as many
        // passes as they need; what arrives later belongs to a connection that is ending.
        failureSeen_ = true;
        beforeReport_ = queuedCount();
    } else {
        return 0;
    }
    if (beforeReport_ > 0)
        return 0;
    std::string reason = sendFailure_.load() ? "send error" : "recv error";
    // End the connection before the report, so that a connect made by the receiver of the
    // report (the usual reaction) is not closed again afterwards.
    active_.store(0);
    close();
    callback(1, reason);
    return -1;
}

bool ExSocket::send(size_t length, const void* bytes) {
    if (active_.load() != 1 || sendFailure_.load() != 0) {
        sendFailure_.store(1);
        return false;
    }
    if (length > wire_frame::kMaxPayload) {
        Kiv::Log::Error(KIV_TAG, "payload too long for one frame, len:%zu max:%zu", length,
                        wire_frame::kMaxPayload);
        return false;
    }
    std::vector<uint8_t> frame = wire_frame::Build(bytes, length);
    size_t written = 0;
    // The limit bounds the whole send, not the time since the last byte moved: a peer that
    // takes a few bytes now and then must not keep the main thread blocked without end.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(stallLimit_);
    while (written < frame.size() && isConnect()) {
        double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            Kiv::Log::Error(KIV_TAG, "send made no progress for %.1f s, giving up", stallLimit_);
            break;
        }
        long n = sendWithin(frame.data() + written, frame.size() - written, left, Kiv::MW_None);
        if (n > 0)
            written += static_cast<size_t>(n);
    }
    if (written == frame.size())
        return true;
    sendFailure_.store(1);
    return false;
}

size_t ExSocket::queuedCount() {
    host::MutexLock guard(queueLock_);
    return queue_.size();
}

size_t ExSocket::queuedBytes() {
    host::MutexLock guard(queueLock_);
    return queuedBytes_;
}

void ExSocket::close() {
    host::Scheduler& scheduler = host::Scheduler::Get();
    scheduler.unschedule(kTickKey, Kiv::AlwaysRunningTarget());
    if (scheduler.isScheduled(kWatchdogKey, Kiv::AlwaysRunningTarget()))
        scheduler.unschedule(kWatchdogKey, Kiv::AlwaysRunningTarget());
    // Stop the receive thread before the descriptor goes, so it never reads a descriptor that is
    // being closed or reused.
    stopReceiving();
    if (isValid())
        Kiv::Socket::close();
    host::EngineLog("close socket..");
    host::MutexLock guard(queueLock_);
    queue_.clear();
    queuedBytes_ = 0;
}
