// SPDX-License-Identifier: Apache-2.0
// The self-signed HTTPS identity made on the camera, and the checks it shares with adoption.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "onvif/device.h"
#include "onvif/security.h"
#include "trust/certificate.h"
#include "workflow/inspection.h"
#include "workflow/key_profile.h"
#include "workflow/options.h"

namespace workflow {

// What Manager::SelfSigned is asked to do; zero values take the defaults noted.
struct SelfSignedRequest {
    KeyAlgorithm Algorithm;              // empty: "auto"; only for a new identity
    std::string CommonName;              // trimmed; empty: the current one, else the host
    std::vector<std::string> SANs;       // empty: the current ones, or the host alone
    int ValidDays = 0;                   // 0: 365; then 1..3650
    std::optional<int> RenewBeforeDays;  // absent: 30; 0..3650
    int HTTPSPort = 0;                   // 0: the camera's advertised HTTPS port
    bool ForceRenewal = false;           // replace a healthy identity anyway
    bool RequireSANs = false;            // refuse, not warn about, a certificate that omits them
};

// The identity in use after a self-signed run or a completed TLS enrollment.
struct SetupResult {
    workflow::Inspection Inspection;  // read over HTTPS pinned to Certificate
    std::string KeyID;
    std::string CertificateID;
    std::string PathID;
    std::string HTTPSURL;
    trust::Certificate Certificate;
    bool CreatedNewIdentity = false;
    std::string Action;  // "created", "rotated" or "verified"
    std::vector<std::string> Warnings;
};

[[nodiscard]] base::Json toJson(const SetupResult& r);

// How long a self-signed run or an adoption may take: the usual operation deadline plus the key
// wait (`keyTimeout`) and the longest HTTPS activation a camera may announce.
[[nodiscard]] base::Duration selfSignedDeadline(base::Duration keyTimeout);

// The assigned path and the inventory entry of its leaf.
struct AssignedIdentity {
    onvif::Path Path;
    InventoryCertificate Leaf;
};

[[nodiscard]] base::Result<AssignedIdentity> findAssignedIdentity(std::string_view pathID,
                                                                  const Inspection& inspection);

// The named protocol "HTTPS" is enabled and serves `port` (443 when it lists no port).
[[nodiscard]] bool httpsEnabledOnPort(const std::vector<onvif::NetworkProtocol>& protocols, int port);

// SHA-2 with RSA (PKCS #1 v1.5 or PSS) or ECDSA.
[[nodiscard]] bool supportedSelfSignedSignature(const trust::Certificate& c);
// RSA of at least 2048 bits, or ECDSA on P-256 or P-384.
[[nodiscard]] bool supportedSelfSignedKey(const trust::Certificate& c);

// `name` is one of the certificate's IP addresses (IPv4 equal to its mapped IPv6 form) or DNS
// names (letter case and one trailing dot ignored).
[[nodiscard]] bool certificateHasIdentity(std::string_view name, const trust::Certificate& c);

struct IdentityIssues {
    std::vector<std::string> Issues;
    std::vector<std::string> Notes;
};

[[nodiscard]] IdentityIssues certificateIdentityIssues(std::string_view commonName,
                                                       const std::vector<std::string>& names, std::string_view host,
                                                       bool requireSANs, const trust::Certificate& c);

struct RenewalReasons {
    std::vector<std::string> Reasons;
    std::vector<std::string> Notes;
};

[[nodiscard]] RenewalReasons selfSignedRenewalReasons(std::string_view commonName,
                                                      const std::vector<std::string>& names, std::string_view host,
                                                      bool requireSANs, int renewBeforeDays,
                                                      const trust::Certificate& current, base::Time now);

struct CreatedSelfSigned {
    trust::Certificate Description;
    std::vector<std::string> Notes;
};

// Checks the certificate the camera made against what was sent: `notBefore` and `notAfter` are the
// times as the request carried them.
[[nodiscard]] base::Result<CreatedSelfSigned> validateCreatedSelfSigned(base::ByteView der, std::string_view commonName,
                                                                        const std::vector<std::string>& names,
                                                                        bool requireSANs, std::string_view host,
                                                                        base::Time notBefore, base::Time notAfter,
                                                                        base::Time now);

}  // namespace workflow
