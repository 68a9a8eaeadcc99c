// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

#include "base/bytes.h"
#include "base/error.h"

namespace trust {

// The public key of a certificate or request, as key-profile checks need it.
struct PublicKeyInfo {
    std::string Algorithm;  // "RSA", "DSA", "ECDSA", "Ed25519", or the key type's number
    int Bits = 0;           // RSA: the exact modulus length (2047 stays 2047); ECDSA: curve size; otherwise 0
    std::string Curve;      // ECDSA: "P-256" and the like; empty otherwise
};

// A parsed PKCS#10 certificate request. A plain value; no OpenSSL inside.
struct CSR {
    base::Bytes DER;
    std::string Subject;  // RFC 2253 form
    PublicKeyInfo PublicKey;
    std::string SignatureAlgorithm;  // "SHA256-RSA", "ECDSA-SHA256", ..., or the algorithm's number

    // Whether the request's own key verifies its signature; the error names OpenSSL's reason.
    [[nodiscard]] base::Result<void> verifySignature() const;
};

// Parses one DER request; trailing bytes are an error. Fails with "parse PKCS#10 request: <reason>".
// The signature is not checked here.
[[nodiscard]] base::Result<CSR> ParseCSR(base::ByteView der);

}  // namespace trust
