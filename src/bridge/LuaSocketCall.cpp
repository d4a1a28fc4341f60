// Placeholder until its command family lands.
#include "bridge/ExLuaC.h"

std::string ExLuaC::OnLuaSocketCall(const FieldList&) {
    return "";
}
