// The utility service's device operations: plain forwards to the platform bridge.
#include "interface/android/Bundle.h"
#include "update/ExUtil.h"

std::string ExUtil::getDeviceID() {
    return Vop::GetDeviceID();
}

void ExUtil::copyString(const std::string& text) {
    Vop::CopyPasteBoard(text);
}

void ExUtil::exitApp() {
    Vop::ExitGame();
}
