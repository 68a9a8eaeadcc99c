// SPDX-License-Identifier: Apache-2.0
#include "net/openssl_error.h"

#include <openssl/err.h>

namespace net::detail {

// Each ERR_get_error_all call removes the oldest queued entry and returns 0 once the queue is
// empty. The loop therefore leaves no error behind for a later, unrelated call.
std::string drainOpenSslErrors(std::string_view fallback) {
    std::string text;
    const char* data = nullptr;
    int flags = 0;
    while (const unsigned long e = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) {
        if (!text.empty()) text += "; ";
        if (const char* lib = ERR_lib_error_string(e)) text.append(lib).append(": ");
        if (const char* reason = ERR_reason_error_string(e))
            text += reason;
        else
            text += "error " + std::to_string(ERR_GET_REASON(e));
        // The extra data is text only when ERR_TXT_STRING is set, and an empty text adds nothing.
        if ((flags & ERR_TXT_STRING) && data && *data) text.append(" (").append(data).append(")");
    }
    return text.empty() ? std::string(fallback) : text;
}

}  // namespace net::detail
