// The exception for broken preconditions (a Java method native code needs is missing, an
// address record of the wrong size). Nothing in the system catches it.
#pragma once

#include <exception>

namespace Kiv {

class Exception : public std::exception {
  public:
    // Logs "throw <file> <line> <message>" at error priority at once. file and message must be
    // string literals: they are kept, not copied.
    Exception(const char* file, int line, const char* message, int code);
    const char* what() const noexcept override { return message_; }
    const char* file() const { return file_; }
    int line() const { return line_; }
    int code() const { return code_; }

  private:
    const char* file_;
    int line_;
    const char* message_;
    int code_;
};

}  // namespace Kiv
