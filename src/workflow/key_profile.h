// SPDX-License-Identifier: Apache-2.0
// The four key profiles a camera may be asked for, the checks that a key, request or certificate
// carries one, and the X.509 extensions every TLS request or self-signed certificate asks for.
// Stateless; only `create` changes anything on the camera.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "onvif/security.h"
#include "trust/certificate.h"
#include "trust/csr.h"
#include "workflow/journal.h"

namespace workflow {

// Stored in journals and the media-signing inspection: the texts are data.
using KeyAlgorithm = std::string;
inline constexpr std::string_view kKeyAuto = "auto";
inline constexpr std::string_view kKeyRSA2048 = "rsa-2048";
inline constexpr std::string_view kKeyRSA3072 = "rsa-3072";
inline constexpr std::string_view kKeyECCP256 = "ecc-p256";
inline constexpr std::string_view kKeyECCP384 = "ecc-p384";

struct deviceKeyProfile {
    KeyAlgorithm Algorithm;
    std::string DisplayName;         // "2048-bit RSA", "P-256 ECC", ...
    std::string SignatureOID;        // dotted, asked of the camera for the request or certificate
    int RSABits = 0;                 // 0 for an elliptic-curve profile
    std::string Curve;               // the camera's curve name; empty for RSA
    std::string SignatureAlgorithm;  // what a request signed with the key carries: "SHA256-RSA", "ECDSA-SHA256", ...

    [[nodiscard]] bool isRSA() const { return RSABits != 0; }

    // Asks the camera to generate the key; returns its ID. The key may still be generating.
    [[nodiscard]] base::Result<std::string> create(const base::Context& ctx, const onvif::SecurityClient& security,
                                                   std::string_view alias) const;

    friend bool operator==(const deviceKeyProfile&, const deviceKeyProfile&) = default;
};

// The profile named exactly (case matters); nullptr for "auto" and anything unknown. The pointee
// is a constant that lives as long as the program.
[[nodiscard]] const deviceKeyProfile* keyProfile(std::string_view algorithm);

// Whether the camera advertises what the profile needs, for a self-signed certificate (true) or a
// PKCS#10 request (false).
[[nodiscard]] bool supportsProfile(bool selfSigned, const onvif::Capabilities& capabilities,
                                   const deviceKeyProfile& profile);

// The profile for a PKCS#10 enrollment; never replaces an explicit choice by another.
[[nodiscard]] base::Result<deviceKeyProfile> resolveKeyProfile(std::string_view algorithm, bool mediaSigning,
                                                               const onvif::Capabilities& capabilities);

// The profile for the self-signed identity.
[[nodiscard]] base::Result<deviceKeyProfile> resolveSelfSignedProfile(std::string_view algorithm,
                                                                      const onvif::Capabilities& capabilities);

// "ecc-p256" and/or "rsa-2048", in that order, as far as the camera can enroll them; may be empty.
[[nodiscard]] std::vector<KeyAlgorithm> supportedMediaSigningKeyAlgorithms(const onvif::Capabilities& capabilities);

// The profile an enrollment journal commits to.
[[nodiscard]] base::Result<deviceKeyProfile> profileForJournal(const Journal& journal);

// The profile of the key inside an existing certificate (nullptr: absent); only RSA-2048 and P-256.
[[nodiscard]] base::Result<deviceKeyProfile> profileForCertificate(const trust::Certificate* certificate);

// Polls the key status at once, then every second of `clock`, until "ok". A timeout <= 0 fails
// without asking the camera. A failure leaves the half-made key on the camera.
[[nodiscard]] base::Result<void> waitForKey(const base::Context& ctx, const base::Clock& clock,
                                            const onvif::SecurityClient& security, std::string_view keyID,
                                            base::Duration timeout);

[[nodiscard]] base::Result<void> validatePublicKeyProfile(const trust::PublicKeyInfo& key,
                                                          const deviceKeyProfile& profile);
// nullptr: the request is absent.
[[nodiscard]] base::Result<void> validateCSRKeyProfile(const trust::CSR* csr, const deviceKeyProfile& profile);
// nullptr: the certificate is absent.
[[nodiscard]] base::Result<void> validateLeafKeyProfile(const trust::Certificate* leaf,
                                                        const deviceKeyProfile& profile);

// Key usage, extended key usage and subject alternative names, in that order, with the names as
// they go into the certificate (trimmed, IP addresses canonical, duplicates removed).
struct CertificateExtensions {
    std::vector<onvif::Extension> Extensions;
    std::vector<std::string> Names;
};

// Checks the names (in the caller's order) and builds the three extensions for an RSA key.
[[nodiscard]] base::Result<CertificateExtensions> certificateExtensions(const std::vector<std::string>& names);

// The same, with the key usage an ECC profile's key can honour (digitalSignature only).
[[nodiscard]] base::Result<CertificateExtensions> tlsCertificateExtensions(const std::vector<std::string>& names,
                                                                           const deviceKeyProfile& profile);

}  // namespace workflow
