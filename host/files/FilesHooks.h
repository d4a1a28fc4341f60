// The file utilities' switch of disk for tests; host only, beside the implementation (Files.cpp).
#pragma once

namespace host {

class FileSystem;

namespace hooks {

// Every later file operation of Files goes to `fileSystem` (not owned; it must outlive its use),
// or back to the real disk with nullptr. Swap it only while no other thread uses Files.
void UseFileSystem(FileSystem* fileSystem);

}  // namespace hooks

}  // namespace host
