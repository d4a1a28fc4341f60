#include "exshell/ToolText.h"

#include "kiv/MD5Util.h"

namespace exshell {

std::string Quoted(const std::string& text) {
    return "\"" + text + "\"";
}

std::string Md5(const std::string& bytes) {
    return Kiv::MD5Util::Encode(bytes.data(), bytes.size());
}

}  // namespace exshell
