// The command "game-server": runs a GameServer until interrupted. Options: --host, --port and
// the misbehaviour modes (see --help). Returns 0 after a clean stop, 1 when the address cannot
// be served, 2 on bad usage.
#pragma once

int GameServerMain(int argc, char** argv);
