// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/time.h"

namespace trust {

// What the operator is shown about one X.509 certificate. A plain value; no OpenSSL inside.
struct Certificate {
    base::Bytes DER;                                   // a private copy of the certificate as given
    std::string Subject;                               // RFC 2253 form, last RDN first: "CN=cam1,O=Example"
    std::string Issuer;                                // same form
    std::string CommonName;                            // the subject's (last) common name; empty when absent
    std::optional<std::vector<std::string>> DNSNames;  // absent when the certificate names none
    std::vector<std::string> IPAddresses;              // dotted IPv4 or compressed IPv6; empty when none
    std::string Serial;                                // decimal
    base::Time NotBefore;
    base::Time NotAfter;
    std::string Fingerprint;
    // Subject and issuer are the same bytes and the certificate's own key verifies its signature.
    bool SelfSigned = false;
    std::string PublicKeyAlgorithm;  // "RSA", "DSA", "ECDSA", "Ed25519", or the key type's number
    int PublicKeyBits = 0;           // RSA: modulus bytes times 8; ECDSA: curve size; otherwise 0
    std::string SignatureAlgorithm;  // "SHA256-RSA", "ECDSA-SHA256", ..., or the algorithm's number
    std::string PublicKeyCurve;      // ECDSA: "P-256" and the like; empty otherwise
    int PublicKeyExactBits = 0;      // RSA: the modulus length in bits (2047 stays 2047); otherwise as PublicKeyBits
};

// Describes one DER certificate; fails with "parse X.509 certificate: <reason>".
[[nodiscard]] base::Result<Certificate> Describe(base::ByteView der);

// SHA-256 of the bytes as 32 upper-case hex pairs joined by ":".
[[nodiscard]] std::string Fingerprint(base::ByteView data);

// One "CERTIFICATE" PEM block: Base64 lines of 64 characters, final line feed.
[[nodiscard]] std::string EncodePEM(base::ByteView der);

// The certificates of a PEM bundle in input order, or the one certificate of a DER input. Refuses
// private keys and text after the last PEM block.
[[nodiscard]] base::Result<std::vector<base::Bytes>> ParseCertificates(base::ByteView input);

}  // namespace trust
