// SPDX-License-Identifier: Apache-2.0
// Offline checks on a certificate a CA issued for a camera request: the key it carries, the names and
// usage it grants, and whether the next certificate of the bundle signed it as an issuer must.
#pragma once

#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "trust/certificate.h"

namespace trust {

// The DER SubjectPublicKeyInfo of a DER certificate or of a DER PKCS#10 request.
[[nodiscard]] base::Result<base::Bytes> CertificatePublicKeyDER(base::ByteView certificate);
[[nodiscard]] base::Result<base::Bytes> RequestPublicKeyDER(base::ByteView request);

// False only when the certificate lists extended key usages OpenSSL recognises and none of them is
// server authentication or any-purpose; unknown usages alone, or no extension at all, allow it.
[[nodiscard]] base::Result<bool> AllowsServerAuthentication(base::ByteView certificate);

// Whether the certificate's subject alternative names cover `name` (a DNS name or an IP address):
// an IPv4 address equals its IPv4-mapped IPv6 form; DNS names compare without ASCII case and without
// a trailing dot, and a wildcard is only a whole left-most label standing for exactly one label. The
// common name never counts.
[[nodiscard]] bool NamesIdentity(const Certificate& certificate, std::string_view name);

// Why `issuer` does not count as the signer of `subject`; empty when it does. The issuer must be a
// CA if it is version 3, allow certificate signing if it restricts key usage, and carry a known key
// type that verifies the signature; MD2, MD5 and SHA-1 signatures are refused. Validity periods,
// names and path constraints are not looked at. Fails only when either does not parse, with
// Describe's text.
[[nodiscard]] base::Result<std::string> CheckSignedBy(base::ByteView subject, base::ByteView issuer);

}  // namespace trust
