// SPDX-License-Identifier: Apache-2.0
#include "trust/openssl.h"

#include <openssl/err.h>

#include <climits>

namespace trust::detail {

base::Result<UniqueX509> parseX509(base::ByteView der) {
    if (der.size() > static_cast<std::size_t>(LONG_MAX)) return base::fail("certificate too large");
    ERR_clear_error();
    const unsigned char* p = der.data();
    UniqueX509 cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert) return base::fail(drainOpenSslErrors("malformed certificate"));
    if (p != der.data() + der.size()) return base::fail("trailing data after certificate");
    return cert;
}

base::Result<base::Bytes> encodeX509(const X509& cert) {
    ERR_clear_error();
    unsigned char* out = nullptr;
    const int n = i2d_X509(&cert, &out);
    if (n <= 0) return base::fail(drainOpenSslErrors("encode certificate"));
    base::Bytes der(out, out + n);
    OPENSSL_free(out);
    return der;
}

}  // namespace trust::detail
