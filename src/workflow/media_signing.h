// SPDX-License-Identifier: Apache-2.0
// Media Signing: the signing identities the camera keeps in its keystore (factory first, an optional
// user one second) and the per-encoder switch. Every change is read back and the read-back alone
// decides; nothing ever stops a stream or removes an assignment on the operator's behalf.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "onvif/media.h"
#include "onvif/security.h"
#include "workflow/connection.h"
#include "workflow/journal.h"
#include "workflow/key_profile.h"

namespace workflow {

class Manager;

// Domain separation of the path evidence digest. Journals store digests made with it and compare
// them later, so it never changes; a new evidence format takes a new label.
inline constexpr std::string_view kMediaSigningPathEvidenceLabel = "Orbelin Vestrel media-signing path evidence v1";

// The camera's whole media-signing state. Paths are sorted by ID, configurations by token.
struct MediaSigningInspection {
    std::string DeviceURL;
    bool Supported = false;
    bool UserKeySupported = false;
    std::vector<KeyAlgorithm> KeyAlgorithms;
    std::string FactoryPathID;
    std::string UserPathID;  // empty when the camera has no user identity
    std::vector<onvif::Path> Paths;
    std::vector<onvif::SigningConfiguration> Configurations;
    std::vector<std::string> Warnings;

    friend bool operator==(const MediaSigningInspection&, const MediaSigningInspection&) = default;
};

// Keys "device_url", "supported", "user_key_supported", "key_algorithms", "factory_path_id",
// "user_path_id", "paths", "configurations", "warnings"; empty lists and IDs left out.
[[nodiscard]] base::Json toJson(const MediaSigningInspection& inspection);

// What the inspection step read besides the inspection, for the enrollment steps. Capabilities
// is always set; Certificates stays empty when the camera has no Media Signing.
struct mediaSigningState {
    MediaSigningInspection Inspection;
    onvif::Capabilities Capabilities;
    std::vector<onvif::Certificate> Certificates;
};

// The inspection on an open connection. Reads nothing beyond the capabilities when the camera does
// not advertise Media Signing. Warnings use the manager's clock.
[[nodiscard]] base::Result<mediaSigningState> inspectMediaSigning(const base::Context& ctx, const Manager& manager,
                                                                  const connection& conn);

// The three assignment operations the assignment steps need; SecurityClient's in production, a
// fake in tests.
class mediaSigningAssignmentClient {
  public:
    virtual ~mediaSigningAssignmentClient() = default;
    [[nodiscard]] virtual base::Result<void> AddMediaSigningAssignment(const base::Context& ctx,
                                                                       std::string_view pathID) const = 0;
    // The assigned path IDs in the camera's order.
    [[nodiscard]] virtual base::Result<std::vector<std::string>> AssignedMediaSigningPaths(
        const base::Context& ctx) const = 0;
    [[nodiscard]] virtual base::Result<void> RemoveMediaSigningAssignment(const base::Context& ctx,
                                                                          std::string_view pathID) const = 0;
};

// The connection's Advanced Security client as an assignment client; borrows `security`.
class securityAssignmentClient final : public mediaSigningAssignmentClient {
  public:
    explicit securityAssignmentClient(const onvif::SecurityClient& security) : m_security(security) {}
    [[nodiscard]] base::Result<void> AddMediaSigningAssignment(const base::Context& ctx,
                                                               std::string_view pathID) const override;
    [[nodiscard]] base::Result<std::vector<std::string>> AssignedMediaSigningPaths(
        const base::Context& ctx) const override;
    [[nodiscard]] base::Result<void> RemoveMediaSigningAssignment(const base::Context& ctx,
                                                                  std::string_view pathID) const override;

  private:
    const onvif::SecurityClient& m_security;
};

// How far an add got, by the read-back. The values are fixed: callers compare and record them.
enum class mediaSigningAssignmentOutcome : int {
    NotVerified = 0,  // the read-back failed, did not interpret, or the factory identity changed
    NotRetained = 1,  // consistent read-back without the requested user path
    Retained = 2,     // the requested path is the user path, whatever the add answered
};

struct mediaSigningAssignmentResult {
    mediaSigningAssignmentOutcome Outcome = mediaSigningAssignmentOutcome::NotVerified;
    std::optional<base::Error> Error;  // always set unless Retained
};

// Adds `userPathID` and reads the assignments back; never removes anything first.
[[nodiscard]] mediaSigningAssignmentResult addMediaSigningAssignment(const base::Context& ctx,
                                                                     const mediaSigningAssignmentClient& client,
                                                                     std::string_view expectedFactoryPathID,
                                                                     std::string_view userPathID);

// "<action>: <cause>; if the camera reports ReferenceExists, stop every active signed reader and ...".
[[nodiscard]] base::Error mediaSigningMutationError(std::string_view action, base::Error err);

// Fails when the camera cannot take a user signing identity.
[[nodiscard]] base::Result<void> requireUserMediaSigning(const MediaSigningInspection& inspection);

// Problems with the assigned leaves (missing, unreadable, outside their validity at `now`), factory
// first. An empty path ID is skipped.
[[nodiscard]] std::vector<std::string> mediaSigningCertificateWarnings(
    std::string_view factoryPathID, std::string_view userPathID, const std::vector<onvif::Path>& paths,
    const std::vector<onvif::Certificate>& certificates, base::Time now);

// What pins down a path's exact content: certificate IDs, order, DER and key IDs, not its alias.
struct mediaSigningEvidence {
    std::string Digest;  // SHA-256, 64 lower-case hexadecimal digits
    std::vector<RetirementCertificate> Certificates;
    std::vector<RetirementKey> Keys;  // one per distinct non-empty key ID, in path order

    friend bool operator==(const mediaSigningEvidence&, const mediaSigningEvidence&) = default;
};

[[nodiscard]] base::Result<mediaSigningEvidence> mediaSigningPathEvidence(
    std::string_view pathID, const std::vector<onvif::Path>& paths,
    const std::vector<onvif::Certificate>& certificates);

// Appends one framed field to the bytes the evidence digest is taken over: the field's length as an
// 8-byte big-endian number, then the field. Framing keeps ("ab","c") apart from ("a","bc").
void writeDigestField(base::Bytes& digest, base::ByteView field);

}  // namespace workflow
