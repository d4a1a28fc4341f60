// The "@S" commands: the scripts' access to the game server connection, and the send watchdog
// that declares the connection dead when sends stay unanswered.
#include "bridge/LuaSocketCall.h"

#include "bridge/ExLuaC.h"
#include "kiv/Log.h"
#include "kiv/TimerTarget.h"
#include "net/ExSocket.h"
#include "platform/core/Clock.h"
#include "platform/core/Scheduler.h"

namespace {

// Sends unanswered for this many whole seconds mean the connection is dead.
constexpr int64_t kAnswerTimeoutSeconds = 11;

// Belongs to the handler, not to one connection: the pending count and the last send time carry
// over from one connection to the next.
struct SocketCommands {
    ExSocket connection;
    int pending = 0;
    int64_t lastSend = host::Clock::Get().wallSeconds();
};

SocketCommands& State() {
    static SocketCommands state;
    return state;
}

void OnSocketEvent(const int& code, const std::string& data) {
    SocketCommands& s = State();
    if (code == 0) {
        if (s.pending > 0)
            --s.pending;
        ExLuaC::Get()->callLua({"@S", "recv", data});
        return;
    }
    Kiv::Log::Verbose(KIV_TAG, "socket:disconnect");
    ExLuaC::Get()->callLua({"@S", "break", data});
}

void Watchdog(float) {
    SocketCommands& s = State();
    if (s.pending < 1)
        return;
    if (host::Clock::Get().wallSeconds() - s.lastSend < kAnswerTimeoutSeconds)
        return;
    host::Scheduler::Get().unschedule(ExSocket::kWatchdogKey, Kiv::AlwaysRunningTarget());
    s.connection.setmSendError(1);
}

}  // namespace

namespace socket_commands {

ExSocket& Connection() {
    return State().connection;
}

int PendingCount() {
    return State().pending;
}

int64_t LastSendTime() {
    return State().lastSend;
}

void Hooks::resetForTests() {
    State().pending = 0;
    State().lastSend = host::Clock::Get().wallSeconds();
}

}  // namespace socket_commands

std::string ExLuaC::OnLuaSocketCall(const FieldList& fields) {
    SocketCommands& s = State();
    const std::string& command = fields.size() > 1 ? fields[1] : std::string();
    if (command == "connect") {
        if (fields.size() < 3)
            return "invalid ip";
        if (!s.connection.connect(fields[2], OnSocketEvent))
            return "failed connect";
        host::Scheduler::Get().schedule(Watchdog, Kiv::AlwaysRunningTarget(), 1.0f,
                                        host::Scheduler::kRepeatForever, 0.0f, false, ExSocket::kWatchdogKey);
        return "";
    }
    if (command == "send") {
        // Without a payload field there is nothing to send: the state stays as it is.
        if (fields.size() < 3)
            return "send failed";
        ++s.pending;
        s.lastSend = host::Clock::Get().wallSeconds();
        return s.connection.send(fields[2].size(), fields[2].data()) ? "" : "send failed";
    }
    if (command == "close") {
        s.connection.close();
        return "";
    }
    return "error socket operation";
}
