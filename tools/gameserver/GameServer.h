// A game server of our own for tests, benchmarks and script authors: it speaks the game's wire
// frame (net/Frame.h) over TCP with the same substitution tables, echoes every non-empty payload
// and can be told to misbehave. All work runs on its own threads; the public operations may be
// called from any thread. It serves loopback addresses only in the tests and the host program.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace gameserver {

struct Options {
    std::string host = "127.0.0.1";
    // 0 lets the system pick a free port (see GameServer::port()).
    unsigned short port = 0;
    // Close a connection right after it has handled this many frames; 0 never.
    int closeAfter = 0;
    // 0, 1 or 2: after every echo, also send a frame whose length field is this (no payload),
    // which the game client must treat as a broken stream; -1 never.
    int badLength = -1;
    // Write every reply in pieces of this many bytes, pausing between them; 0 in one write.
    size_t splitSize = 0;
    int splitPauseMs = 20;
    // Echo every payload this many times in one write.
    int copies = 1;
    // Read and log frames but never answer.
    bool silent = false;
    // Accept connections but never read from them (the client's sends back up).
    bool noRead = false;
    // Keep every received payload for received() (benchmarks switch it off).
    bool keepPayloads = true;
};

class GameServer {
  public:
    // `log` receives one line per frame and per connection event, on a server thread. Without
    // one, lines are kept for logLines().
    explicit GameServer(Options options, std::function<void(const std::string&)> log = {});
    // Stops the server.
    ~GameServer();
    GameServer(const GameServer&) = delete;
    GameServer& operator=(const GameServer&) = delete;

    // Binds, listens and starts accepting. False with the reason in `why` (which may be null) when
    // the address does not resolve or cannot be bound.
    bool start(std::string* why = nullptr);
    // Closes every connection and the listener and joins all server threads.
    void stop();

    unsigned short port() const;
    // "host:port" as the game client's connect reads it.
    std::string address() const;

    // Writes raw bytes to every open connection, one write each (hand-made frames for tests).
    void pushRaw(const std::vector<uint8_t>& bytes);
    // Frames, encodes and writes one payload to every open connection.
    void pushPayload(const std::string& payload);
    // Closes every open connection from the server's side; the listener stays open.
    void closeConnections();

    // Payloads received so far over all connections, decoded, oldest first.
    std::vector<std::string> received() const;
    std::vector<std::string> logLines() const;
    int connectionsAccepted() const;
    int openConnections() const;

  private:
    struct State;
    Options options_;
    std::unique_ptr<State> state_;
};

}  // namespace gameserver
