/*
 * Gives the update its settings in tests, whole from ExInit or with one field replaced, always
 * through update::Configure.
 */
#include "support/BootConfig.h"

#include <utility>

#include "boot/ExInit.h"
#include "update/UpdateSettings.h"

namespace testing_support {

bool ConfigureFromInit() {
    ExInit* init = ExInit::Get();
    const bool read = init->init();
    update::Configure(init->updateSettings());
    return read;
}

void SetContentKey(const std::string& key) {
    // Starts from a copy, so other settings survive.
    update::Settings settings = update::CurrentSettings();
    settings.contentKey = key;
    update::Configure(std::move(settings));
}

}  // namespace testing_support
