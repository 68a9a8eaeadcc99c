// SPDX-License-Identifier: Apache-2.0
#include "trust/openssl.h"

#include <openssl/err.h>

#include <climits>

namespace trust::detail {

std::string drainErrors(std::string_view fallback) {
    std::string text;
    const char* data = nullptr;
    int flags = 0;
    while (const unsigned long e = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) {
        if (!text.empty()) text += "; ";
        const char* lib = ERR_lib_error_string(e);
        const char* reason = ERR_reason_error_string(e);
        if (lib) text.append(lib).append(": ");
        if (reason)
            text += reason;
        else
            text += "error " + std::to_string(ERR_GET_REASON(e));
        if ((flags & ERR_TXT_STRING) && data && *data) text.append(" (").append(data).append(")");
    }
    return text.empty() ? std::string(fallback) : text;
}

base::Result<UniqueX509> parseX509(base::ByteView der) {
    if (der.size() > static_cast<std::size_t>(LONG_MAX)) return base::fail("certificate too large");
    ERR_clear_error();
    const unsigned char* p = der.data();
    UniqueX509 cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert) return base::fail(drainErrors("malformed certificate"));
    if (p != der.data() + der.size()) return base::fail("trailing data after certificate");
    return cert;
}

base::Result<base::Bytes> encodeX509(const X509& cert) {
    ERR_clear_error();
    unsigned char* out = nullptr;
    const int n = i2d_X509(&cert, &out);
    if (n <= 0) return base::fail(drainErrors("encode certificate"));
    base::Bytes der(out, out + n);
    OPENSSL_free(out);
    return der;
}

}  // namespace trust::detail
