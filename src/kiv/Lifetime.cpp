/*
 * Liveness is ownership of one shared char: replacing or destroying it expires the tokens' weak
 * pointers.
 */
#include "kiv/Lifetime.h"

namespace Kiv {

Lifetime::Lifetime() : alive_(std::make_shared<const char>('\0')) {}

Lifetime::~Lifetime() = default;

void Lifetime::reset() {
    alive_ = std::make_shared<const char>('\0');
}

}  // namespace Kiv
