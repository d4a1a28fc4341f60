/*
 * Gives a test a private folder on disk and finds the source and build trees. The constructor of
 * TempDir creates the folder, write and read resolve relative names below it, and the destructor
 * waits for pending removals before it deletes the folder.
 */
#include "support/TestSupport.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/files/Files.h"

namespace fs = std::filesystem;

namespace testing_support {

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "exshell-test-XXXXXX").string();
    // mkdtemp replaces the six X's in place, so the pattern must be a writable buffer.
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern + "/";
}

TempDir::~TempDir() {
    // A removal the file utilities run on their worker may still be inside the folder.
    host::Files::Get().waitForRemovals();
    // With an error code, a failed removal does not throw out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

std::string TempDir::write(const std::string& relative, const std::string& content) const {
    fs::path p = fs::path(path_) / relative;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
}

std::string TempDir::read(const std::string& relative) const {
    return ReadFile((fs::path(path_) / relative).string());
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string SourceDir() {
    const char* e = std::getenv("EXSHELL_SOURCE_DIR");
    return e ? e : EXSHELL_SOURCE_DIR;
}

std::string BinaryDir() {
    const char* e = std::getenv("EXSHELL_BINARY_DIR");
    return e ? e : EXSHELL_BINARY_DIR;
}

}  // namespace testing_support
