// SPDX-License-Identifier: Apache-2.0
#include "net/openssl_error.h"

#include <array>

#include <openssl/err.h>

namespace net::detail {

std::string drainOpenSslErrors() {
    std::string out;
    while (const unsigned long code = ERR_get_error()) {
        std::array<char, 256> buf{};
        ERR_error_string_n(code, buf.data(), buf.size());
        if (!out.empty()) out += "; ";
        out += buf.data();
    }
    return out;
}

}  // namespace net::detail
