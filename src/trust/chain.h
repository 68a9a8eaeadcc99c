// SPDX-License-Identifier: Apache-2.0
// The pieces a signing identity's stricter rules are built from: what one certificate, request or
// PEM block holds, and verification of a chain against its own last certificate as the only anchor.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "trust/certificate.h"

namespace trust {

// One certificate as the chain rules see it.
struct CertificateFacts {
    Certificate Description;
    // Bytes the DER certificate takes at the start of the input; less than the input when data follows.
    std::size_t Length = 0;
    bool CA = false;               // basic constraints carrying the CA flag
    bool ValidExtensions = false;  // no malformed or contradictory extension (basic constraints included)
    bool HasKeyUsage = false;
    bool DigitalSignature = false;  // with HasKeyUsage: the digitalSignature bit is set
    // SHA-256/384/512 with RSA (PKCS #1 v1.5 or PSS), ECDSA with SHA-256/384/512, or Ed25519.
    bool StrongSignature = false;
    base::Bytes SubjectDER;
    base::Bytes PublicKeyDER;  // SubjectPublicKeyInfo
};

// Parses the DER certificate at the start of `der` and describes it; what follows it is left for
// the caller to judge through Length.
[[nodiscard]] base::Result<CertificateFacts> ExamineCertificate(base::ByteView der);

struct RequestExtension {
    std::string OID;  // dotted
    bool Critical = false;
    base::Bytes Value;  // the extension value's DER
};

// One DER PKCS#10 request as the request rules see it.
struct RequestFacts {
    std::string CommonName;  // the subject's last common name; empty when absent
    base::Bytes SubjectDER;
    base::Bytes PublicKeyDER;                  // SubjectPublicKeyInfo
    std::vector<RequestExtension> Extensions;  // in request order, duplicates kept
};

// Fails with "parse PKCS#10 request: <reason>"; trailing bytes are an error.
[[nodiscard]] base::Result<RequestFacts> ExamineRequest(base::ByteView der);

// The bits of one DER BIT STRING, most significant first, without the unused ones. Fails when the
// input is not exactly one BIT STRING.
[[nodiscard]] base::Result<std::vector<bool>> DecodeBitString(base::ByteView der);

struct PEMBlock {
    std::string Type;  // "CERTIFICATE", "PRIVATE KEY", ...
    bool HasHeaders = false;
    base::Bytes Body;
    std::size_t Length = 0;  // input bytes the block took, its END line included
};

// The PEM block that starts at the first byte of `input`; fails when none does or it does not decode.
[[nodiscard]] base::Result<PEMBlock> ReadPEMBlock(base::ByteView input);

// Verifies chain.front() with chain.back() as the only trust anchor and the certificates between as
// intermediates, for any purpose and no host name. Path length, name and the other chain constraints
// apply; validity periods do not: OpenSSL counts a certificate as expired at its notAfter instant,
// so callers check the times themselves. Returns the chains the verification built, leaf first; the
// error carries OpenSSL's reason.
[[nodiscard]] base::Result<std::vector<std::vector<base::Bytes>>> VerifyChainConstraints(
    const std::vector<base::Bytes>& chain);

}  // namespace trust
