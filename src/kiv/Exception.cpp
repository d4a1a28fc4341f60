/*
 * Logs the failure during construction, so even an exception that nothing catches leaves a line.
 */
#include "kiv/Exception.h"

#include "kiv/Log.h"

namespace Kiv {

Exception::Exception(const char* file, int line, const char* message, int code)
    : file_(file), line_(line), message_(message), code_(code) {
    Log::Error(KIV_TAG, "throw %s %d %s", file_, line_, message_);
}

}  // namespace Kiv
