// Placeholder until its command family lands.
#include "bridge/ExLuaC.h"

std::string ExLuaC::OnLuaUtilCall(const FieldList&) {
    return "";
}
