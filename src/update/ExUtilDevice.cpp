// Stand-ins until the device services land: no device identifier, no clipboard, no leaving.
#include "update/ExUtil.h"

std::string ExUtil::getDeviceID() {
    return "";
}

void ExUtil::copyString(const std::string&) {}

void ExUtil::exitApp() {}
