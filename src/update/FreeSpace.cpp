/*
 * Adds the reserve to a body's size, compares the sum with the free space, and logs a shortfall.
 */
#include "update/FreeSpace.h"

#include <cinttypes>

#include "kiv/Log.h"
#include "platform/files/Files.h"

namespace free_space {

Room Check(uint64_t bodyBytes) {
    Room room;
    room.needed = bodyBytes + kReserveBytes;
    host::Files& files = host::Files::Get();
    // When the query fails, enough keeps its default of true; equality also passes.
    if (files.freeSpace(files.writablePath(), &room.free))
        room.enough = room.free >= room.needed;
    return room;
}

void Report(const std::string& path, const Room& room) {
    Kiv::Log::Error(KIV_TAG, "not enough free space for %s: %" PRIu64 " bytes free, %" PRIu64 " needed",
                    path.c_str(), room.free, room.needed);
}

}  // namespace free_space
