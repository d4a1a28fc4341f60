// Small helpers the commands share for what they print and compare. Pure; any thread.
#pragma once

#include <string>

namespace exshell {

// `text` in double quotes, as the commands name keys and file names in their findings.
std::string Quoted(const std::string& text);

// The MD5 of `bytes` as 32 lower-case hex digits: the digest a device compares.
std::string Md5(const std::string& bytes);

}  // namespace exshell
