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
// How often the watchdog judges, in the time it counts.
constexpr double kCheckSeconds = 1.0;
// The most of a send's age one frame can add. A longer frame (a long delivery pass, a main thread
// held up elsewhere) gave the script no chance to see an answer that came meanwhile, so it must
// not count as silence; at ordinary frame rates every frame counts in full.
constexpr double kMostPerFrameSeconds = 0.25;

// Belongs to the handler, not to one connection: the pending count and the last send time carry
// over from one connection to the next.
struct SocketCommands {
    ExSocket connection;
    int pending = 0;
    int64_t lastSend = host::Clock::Get().wallSeconds();
    // Engine seconds of the frames that the watchdog saw beyond kMostPerFrameSeconds, summed, and
    // that sum at the last send: a send's age leaves out what it grew by since.
    double uncounted = 0;
    double uncountedAtSend = 0;
    double sinceCheck = 0;
};

void NoteSend(SocketCommands& s) {
    s.lastSend = host::Clock::Get().wallSeconds();
    s.uncountedAtSend = s.uncounted;
}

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

// Runs every frame to see each frame's length; judges once a second of counted time.
void Watchdog(float elapsed) {
    SocketCommands& s = State();
    double counted = elapsed;
    if (counted > kMostPerFrameSeconds) {
        s.uncounted += counted - kMostPerFrameSeconds;
        counted = kMostPerFrameSeconds;
    }
    s.sinceCheck += counted;
    if (s.sinceCheck + 1e-6 < kCheckSeconds)
        return;
    s.sinceCheck -= kCheckSeconds;
    if (s.sinceCheck < 0 || s.sinceCheck >= kCheckSeconds)
        s.sinceCheck = 0;
    if (s.pending < 1)
        return;
    double age = static_cast<double>(host::Clock::Get().wallSeconds() - s.lastSend) -
                 (s.uncounted - s.uncountedAtSend);
    if (age < kAnswerTimeoutSeconds)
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
    NoteSend(State());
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
        s.sinceCheck = 0;
        host::Scheduler::Get().schedule(Watchdog, Kiv::AlwaysRunningTarget(), 0.0f,
                                        host::Scheduler::kRepeatForever, 0.0f, false, ExSocket::kWatchdogKey);
        return "";
    }
    if (command == "send") {
        // Without a payload field there is nothing to send: the state stays as it is.
        if (fields.size() < 3)
            return "send failed";
        ++s.pending;
        NoteSend(s);
        return s.connection.send(fields[2].size(), fields[2].data()) ? "" : "send failed";
    }
    if (command == "close") {
        s.connection.close();
        return "";
    }
    return "error socket operation";
}
