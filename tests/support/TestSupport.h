// Shared helpers of the test programs.
#pragma once

#include <string>

namespace testing_support {

// A fresh folder under the system's temporary folder, removed with its contents at destruction.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    // Ends in "/".
    const std::string& path() const { return path_; }
    // Writes a file below the folder (creating its folders); returns its full path.
    std::string write(const std::string& relative, const std::string& content) const;
    std::string read(const std::string& relative) const;

  private:
    std::string path_;
};

// The whole file at `path`, or "" when it cannot be read.
std::string ReadFile(const std::string& path);

// The source and build folders, from the environment CTest sets (or the compile-time values).
std::string SourceDir();
std::string BinaryDir();

}  // namespace testing_support
