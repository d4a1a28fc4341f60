// The byte substitution of game server payloads. The sender encodes every payload byte through
// map_encode, the receiver decodes through map_decode, its inverse. The client, the game server
// tool and the tests all use these two tables; a team whose own game server substitutes
// differently replaces them in ExCoder.cpp and nowhere else. No state; any thread.
#pragma once

#include <cstddef>

extern const unsigned char map_encode[256];
extern const unsigned char map_decode[256];

class ExCoder {
  public:
    // Every byte b of the buffer becomes map_encode[b] (resp. map_decode[b]), in place.
    static void place_encode(void* buffer, size_t length);
    static void place_decode(void* buffer, size_t length);
};
