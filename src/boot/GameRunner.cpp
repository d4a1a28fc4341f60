// Placeholder until the boot flow lands.
#include "bridge/ExGame.h"

void ExGameR::run() {}
