// Placeholder until its command family lands.
#include "bridge/ExLuaC.h"

std::string ExLuaC::OnLuaResUpCall(const FieldList&) {
    return "";
}
