// SPDX-License-Identifier: Apache-2.0
#include "workflow/media_signing.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/text.h"
#include "trust/certificate.h"
#include "trust/issuance.h"
#include "workflow/manager.h"
#include "workflow/media_signing_assignment.h"

namespace workflow {

namespace {

// Returns an owned copy, so the trimmed ID outlives the caller's view.
std::string trimmed(std::string_view s) {
    return std::string(base::trimSpace(s));
}

// Returns the first path with that exact ID, or nullptr. Unlike mediaSigningPathEvidence, it does
// not detect later duplicates.
const onvif::Path* findPath(const std::vector<onvif::Path>& paths, std::string_view id) {
    const auto it = std::ranges::find(paths, id, &onvif::Path::ID);
    return it == paths.end() ? nullptr : &*it;
}

const onvif::Certificate* findCertificate(const std::vector<onvif::Certificate>& certificates, std::string_view id) {
    const auto it = std::ranges::find(certificates, id, &onvif::Certificate::ID);
    return it == certificates.end() ? nullptr : &*it;
}

// "%w; assignment readback also failed: %v": the camera's own refusal stays the cause.
base::Error withReadbackFailure(base::Error mutation, const base::Error& readback) {
    // Both texts appear in the message, but only the mutation error becomes the cause. The
    // readback error survives as text only.
    std::string text = fmt::format("{}; assignment readback also failed: {}", mutation.text(), readback.text());
    return base::Error::withCause(std::move(text), std::move(mutation));
}

std::optional<std::string> leafWarning(std::string_view role, std::string_view pathID,
                                       const std::vector<onvif::Path>& paths,
                                       const std::vector<onvif::Certificate>& certificates, base::Time now) {
    // Every problem becomes warning text rather than an error, so inspection still succeeds. That
    // includes a missing path, an unreadable DER and a parse failure. nullopt means the leaf is
    // currently valid.
    const onvif::Path* path = findPath(paths, pathID);
    if (!path || path->CertificateIDs.empty()) {
        return fmt::format("{} Media Signing path {} is missing from the certificate inventory", role,
                           base::quote(pathID));
    }
    // The first certificate ID of the path is taken as its leaf.
    const std::string& leafID = path->CertificateIDs.front();
    const onvif::Certificate* leaf = findCertificate(certificates, leafID);
    if (!leaf) {
        return fmt::format("{} Media Signing leaf certificate {} is missing from the inventory", role,
                           base::quote(leafID));
    }
    auto der = leaf->DER();
    // This DER error text is returned without the role prefix that the other warnings carry.
    if (!der) return der.error().text();
    auto description = trust::Describe(*der);
    if (!description) {
        return fmt::format("parse {} Media Signing leaf certificate: {}", role, description.error().text());
    }
    // Checked against the time the caller passes in. Both comparisons are strict, so a time
    // exactly equal to NotBefore or NotAfter counts as valid.
    if (now < description->NotBefore) {
        return fmt::format(
            "{} Media Signing certificate is not valid until {}; verifiers evaluate the claimed "
            "recording time",
            role, base::formatRFC3339(description->NotBefore));
    }
    if (now > description->NotAfter) {
        return fmt::format("{} Media Signing certificate expired at {}; verifiers evaluate the claimed recording time",
                           role, base::formatRFC3339(description->NotAfter));
    }
    return std::nullopt;
}

}  // namespace

// The booleans are always written, while empty lists and empty path IDs are left out. A camera
// without Media Signing yields only the URL, the two flags and, if any, key_algorithms.
base::Json toJson(const MediaSigningInspection& inspection) {
    base::JsonObject o;
    o.set("device_url", inspection.DeviceURL);
    o.set("supported", inspection.Supported);
    o.set("user_key_supported", inspection.UserKeySupported);
    o.setList("key_algorithms", inspection.KeyAlgorithms, base::EmptyList::Omit);
    o.setOmitEmpty("factory_path_id", inspection.FactoryPathID);
    o.setOmitEmpty("user_path_id", inspection.UserPathID);
    o.setList("paths", inspection.Paths, base::EmptyList::Omit);
    o.setList("configurations", inspection.Configurations, base::EmptyList::Omit);
    o.setList("warnings", inspection.Warnings, base::EmptyList::Omit);
    return o.build();
}

base::Result<mediaSigningState> inspectMediaSigning(const base::Context& ctx, const Manager& manager,
                                                    const connection& conn) {
    manager.progress("Reading Media Signing capabilities...");
    // Reads capabilities, assignments, paths, certificates and Media2 signing configurations in
    // that order. Any failed read fails the whole inspection, wrapped with what was being read.
    auto capabilities = conn.security.GetCapabilities(ctx);
    if (!capabilities) return base::wrapFail("read Advanced Security capabilities", capabilities.error());

    mediaSigningState state;
    state.Capabilities = std::move(*capabilities);
    MediaSigningInspection& out = state.Inspection;
    out.DeviceURL = conn.deviceURL;
    out.Supported = state.Capabilities.MediaSigning.Supported;
    out.UserKeySupported = state.Capabilities.MediaSigning.UserKeySupported;
    // Computed from capabilities alone, so it is filled even when Media Signing itself is
    // unsupported.
    out.KeyAlgorithms = supportedMediaSigningKeyAlgorithms(state.Capabilities);
    // A camera without Media Signing returns here with only the capabilities and flags filled.
    // Paths, configurations, certificates and warnings stay empty, and no further requests are
    // made.
    if (!out.Supported) return state;

    manager.progress("Reading assigned Media Signing certificates...");
    auto assigned = conn.security.AssignedMediaSigningPaths(ctx);
    if (!assigned) return base::wrapFail("read Media Signing assignments", assigned.error());
    // The assignment list is split into factory and user IDs before anything else is read. A list
    // this rejects ends the inspection.
    auto ids = mediaSigningAssignmentIDs(*assigned);
    if (!ids) return base::fail(ids.error());

    manager.progress("Reading certification paths available for Media Signing...");
    auto paths = conn.security.GetPaths(ctx);
    if (!paths) return base::wrapFail("read certification paths", paths.error());
    auto certificates = conn.security.GetCertificates(ctx);
    if (!certificates) return base::wrapFail("read certificates for Media Signing assignments", certificates.error());

    auto media = onvif::NewMediaClient(conn.client, conn.deviceURL, conn.services);
    if (!media) return base::wrapFail("locate Media2 service", media.error());
    auto configurations = media->SigningConfigurations(ctx);
    if (!configurations) return base::wrapFail("read Media2 signing configurations", configurations.error());

    // Sorted by ID and by token, so the output does not depend on the order of the camera's
    // replies.
    std::ranges::sort(*paths, {}, &onvif::Path::ID);
    std::ranges::sort(*configurations, {}, &onvif::SigningConfiguration::Token);
    out.FactoryPathID = ids->factoryPathID;
    out.UserPathID = ids->userPathID;
    out.Paths = std::move(*paths);
    out.Configurations = std::move(*configurations);
    // Warnings are computed from the certificate list before it is moved into state on the next
    // line. Swapping the two lines would hand a moved-from vector to the warning check.
    out.Warnings = mediaSigningCertificateWarnings(out.FactoryPathID, out.UserPathID, out.Paths, *certificates,
                                                   manager.clock().now());
    state.Certificates = std::move(*certificates);
    return state;
}

base::Result<void> securityAssignmentClient::AddMediaSigningAssignment(const base::Context& ctx,
                                                                       std::string_view pathID) const {
    // Each of these three methods forwards unchanged to the wrapped security client, so
    // addMediaSigningAssignment can work through the mediaSigningAssignmentClient interface.
    return m_security.AddMediaSigningAssignment(ctx, pathID);
}

base::Result<std::vector<std::string>> securityAssignmentClient::AssignedMediaSigningPaths(
    const base::Context& ctx) const {
    return m_security.AssignedMediaSigningPaths(ctx);
}

base::Result<void> securityAssignmentClient::RemoveMediaSigningAssignment(const base::Context& ctx,
                                                                          std::string_view pathID) const {
    return m_security.RemoveMediaSigningAssignment(ctx, pathID);
}

mediaSigningAssignmentResult addMediaSigningAssignment(const base::Context& ctx,
                                                       const mediaSigningAssignmentClient& client,
                                                       std::string_view expectedFactoryPathID,
                                                       std::string_view userPathID) {
    using enum mediaSigningAssignmentOutcome;
    const std::string action = "assign Media Signing path " + std::string(userPathID);
    const auto added = client.AddMediaSigningAssignment(ctx, userPathID);
    // Note: the reply does not decide; a faulted add may have been made and an acknowledged one not.
    const auto assigned = client.AssignedMediaSigningPaths(ctx);
    // When the readback fails the outcome is NotVerified either way. If the add also failed, the
    // mutation error leads and the readback error is attached.
    if (!assigned) {
        if (!added)
            return {NotVerified,
                    withReadbackFailure(mediaSigningMutationError(action, added.error()), assigned.error())};
        return {NotVerified, base::Error::wrap("verify Media Signing assignment", assigned.error())};
    }
    const auto ids = mediaSigningAssignmentIDs(*assigned);
    if (!ids) return {NotVerified, base::Error::wrap("verify Media Signing assignment", ids.error())};
    // A changed factory ID means the camera's assignments moved during this call, so the user
    // result is not trusted.
    if (ids->factoryPathID != expectedFactoryPathID) {
        return {NotVerified,
                base::Error(fmt::format("factory Media Signing assignment changed while assigning user path {}",
                                        base::quote(userPathID)))};
    }
    // The user path being present means Retained with no error, even if the add reported a fault.
    // Otherwise the outcome is NotRetained, carrying the add's error when there was one and a
    // plain not-retained message when there was none.
    if (ids->userPathID == userPathID) return {Retained, std::nullopt};
    if (!added) return {NotRetained, mediaSigningMutationError(action, added.error())};
    return {NotRetained, base::Error(fmt::format("camera did not retain Media Signing user assignment {}",
                                                 base::quote(userPathID)))};
}

// The original error stays the cause, so the operator gets the ReferenceExists hint without losing
// the camera's own error.
base::Error mediaSigningMutationError(std::string_view action, base::Error err) {
    std::string text = fmt::format(
        "{}: {}; if the camera reports ReferenceExists, stop every active signed reader and retry because this "
        "client does not stop streams automatically",
        action, err.text());
    return base::Error::withCause(std::move(text), std::move(err));
}

base::Result<void> requireUserMediaSigning(const MediaSigningInspection& inspection) {
    // Media Signing support is checked before user-key support, so a camera lacking both reports
    // the first.
    if (!inspection.Supported) return base::fail("camera does not advertise Media Signing");
    if (!inspection.UserKeySupported) return base::fail("camera does not advertise user Media Signing keys");
    return {};
}

std::vector<std::string> mediaSigningCertificateWarnings(std::string_view factoryPathID, std::string_view userPathID,
                                                         const std::vector<onvif::Path>& paths,
                                                         const std::vector<onvif::Certificate>& certificates,
                                                         base::Time now) {
    std::vector<std::string> warnings;
    // The factory path is checked before the user path, so warnings come in that order. An empty
    // ID means no assignment in that role and gives no warning.
    const std::pair<std::string_view, std::string_view> roles[] = {{"factory", factoryPathID}, {"user", userPathID}};
    for (const auto& [role, id] : roles) {
        if (id.empty()) continue;
        if (auto warning = leafWarning(role, id, paths, certificates, now)) warnings.push_back(std::move(*warning));
    }
    return warnings;
}

void writeDigestField(base::Bytes& digest, base::ByteView field) {
    const std::uint64_t size = field.size();
    // Each field is an 8-byte big-endian length followed by its bytes, which keeps field
    // boundaries unambiguous: ("ab","c") and ("a","bc") give different input. A 3-byte field is
    // prefixed by seven 0x00 bytes and 0x03.
    for (int shift = 56; shift >= 0; shift -= 8) digest.push_back(static_cast<std::uint8_t>(size >> shift));
    digest.insert(digest.end(), field.begin(), field.end());
}

base::Result<mediaSigningEvidence> mediaSigningPathEvidence(std::string_view pathID,
                                                            const std::vector<onvif::Path>& paths,
                                                            const std::vector<onvif::Certificate>& certificates) {
    const onvif::Path* path = nullptr;
    // The whole path list is scanned, so a duplicate ID fails instead of the first one being used
    // silently.
    for (const auto& p : paths) {
        if (p.ID != pathID) continue;
        if (path) return base::fail(fmt::format("duplicate certification path ID {}", base::quote(pathID)));
        path = &p;
    }
    if (!path) return base::fail(fmt::format("certification path {} is missing", base::quote(pathID)));

    // Every certificate in the inventory must have a unique ID, including those outside this path.
    // Keys are views into the certificates vector and stay valid for this call.
    std::map<std::string_view, const onvif::Certificate*> byID;
    for (const auto& c : certificates) {
        if (!byID.emplace(c.ID, &c).second)
            return base::fail(fmt::format("duplicate certificate ID {}", base::quote(c.ID)));
    }

    mediaSigningEvidence out;
    base::Bytes digest;
    // The digest input is the label and the path ID, then the ID, DER and KeyID of each
    // certificate in path order. Reordering the path or changing any of these values changes the
    // Digest.
    writeDigestField(digest, base::asBytes(kMediaSigningPathEvidenceLabel));
    writeDigestField(digest, base::asBytes(pathID));
    std::set<std::string_view> seenKeys;
    for (const auto& certificateID : path->CertificateIDs) {
        const auto it = byID.find(certificateID);
        if (it == byID.end()) {
            return base::fail(
                fmt::format("path {} certificate {} is missing", base::quote(pathID), base::quote(certificateID)));
        }
        const onvif::Certificate& certificate = *it->second;
        auto der = certificate.DER();
        if (!der) return base::fail(der.error());
        writeDigestField(digest, base::asBytes(certificate.ID));
        writeDigestField(digest, *der);
        writeDigestField(digest, base::asBytes(certificate.KeyID));
        // Each certificate is listed, even when it shares a key with an earlier one.
        out.Certificates.push_back({certificate.ID, base::sha256Hex(*der), certificate.KeyID});
        // Key evidence is recorded once per distinct non-empty KeyID, taken from the first
        // certificate that carries it. A certificate with an empty KeyID adds no key entry, and
        // its public key is never parsed.
        if (certificate.KeyID.empty() || seenKeys.contains(certificate.KeyID)) continue;
        auto spki = trust::CertificatePublicKeyDER(*der);
        if (!spki) {
            return base::wrapFail(fmt::format("parse certificate {} for key evidence", base::quote(certificate.ID)),
                                  spki.error());
        }
        out.Keys.push_back({certificate.KeyID, base::sha256Hex(*spki)});
        seenKeys.insert(certificate.KeyID);
    }
    // The Digest is the SHA-256 hex of the whole length-prefixed buffer.
    out.Digest = base::sha256Hex(digest);
    return out;
}

// ---- Manager operations ----

namespace {

// Where a user assignment change starts: a path ID, a connection and a camera that offers user
// Media Signing.
struct userSigningChange {
    connection conn;
    mediaSigningState state;
};

base::Result<userSigningChange> beginUserSigningChange(const base::Context& ctx, const Manager& manager,
                                                       const std::string& id) {
    // The empty-ID check comes before connect, so a missing ID fails without contacting the
    // camera. Errors from each later step are passed on without wrapping.
    if (id.empty()) return base::fail("media signing certification path ID is required");
    auto conn = manager.connect(ctx);
    if (!conn) return base::fail(conn.error());
    auto state = inspectMediaSigning(ctx, manager, *conn);
    if (!state) return base::fail(state.error());
    if (auto ok = requireUserMediaSigning(state->Inspection); !ok) return base::fail(ok.error());
    return userSigningChange{std::move(*conn), std::move(*state)};
}

}  // namespace

base::Result<MediaSigningInspection> Manager::InspectMediaSigning(const base::Context& ctx) const {
    auto conn = connect(ctx);
    if (!conn) return base::fail(conn.error());
    // Opens its own connection and returns only the inspection part of the state.
    auto state = inspectMediaSigning(ctx, *this, *conn);
    if (!state) return base::fail(state.error());
    return std::move(state->Inspection);
}

base::Result<void> Manager::AssignMediaSigning(const base::Context& ctx, std::string_view pathID) const {
    const std::string id = trimmed(pathID);
    auto change = beginUserSigningChange(ctx, *this, id);
    if (!change) return base::fail(change.error());
    connection& conn = change->conn;
    const MediaSigningInspection& inspection = change->state.Inspection;
    // The path must exist on the camera and must not be the factory path. Assigning the path that
    // already holds the user role succeeds without a write.
    if (!findPath(inspection.Paths, id))
        return base::fail(fmt::format("certification path {} is not present on this camera", base::quote(id)));
    if (id == inspection.FactoryPathID) {
        return base::fail(
            fmt::format("factory Media Signing path {} cannot be assigned as a user certificate", base::quote(id)));
    }
    if (id == inspection.UserPathID) return {};

    // A different user path stays until the camera itself replaces it: removing it first would leave
    // the camera without a user identity if the add then failed.
    progress("Assigning the Media Signing certificate...");
    const securityAssignmentClient client(conn.security);
    auto result = addMediaSigningAssignment(ctx, client, inspection.FactoryPathID, id);
    // Any error from the helper, whether NotVerified or NotRetained, is returned as it is.
    if (result.Error) return base::fail(std::move(*result.Error));
    if (result.Outcome != mediaSigningAssignmentOutcome::Retained)
        return base::fail(fmt::format("camera did not retain Media Signing user assignment {}", base::quote(id)));
    return {};
}

base::Result<void> Manager::RemoveMediaSigning(const base::Context& ctx, std::string_view pathID) const {
    const std::string id = trimmed(pathID);
    auto change = beginUserSigningChange(ctx, *this, id);
    if (!change) return base::fail(change.error());
    connection& conn = change->conn;
    const MediaSigningInspection& inspection = change->state.Inspection;
    // Only the currently assigned user path can be removed. The factory ID is refused first, and
    // any other unassigned ID after that.
    if (id == inspection.FactoryPathID)
        return base::fail(fmt::format("factory Media Signing assignment {} is immutable", base::quote(id)));
    if (id != inspection.UserPathID)
        return base::fail(fmt::format("media signing user path {} is not assigned", base::quote(id)));

    progress("Removing the Media Signing user certificate...");
    const std::string action = "remove Media Signing path " + id;
    // The same readback rule as for assignment applies, so the reply to the remove call does not
    // decide the result on its own.
    const auto removed = conn.security.RemoveMediaSigningAssignment(ctx, id);
    const auto assigned = conn.security.AssignedMediaSigningPaths(ctx);
    // When the readback fails, a failed remove is reported with the readback error attached.
    // Otherwise only the failed verification is reported.
    if (!assigned) {
        if (!removed) {
            return base::fail(
                withReadbackFailure(mediaSigningMutationError(action, removed.error()), assigned.error()));
        }
        return base::wrapFail("verify Media Signing removal", assigned.error());
    }
    const auto ids = mediaSigningAssignmentIDs(*assigned);
    if (!ids) return base::wrapFail("verify Media Signing removal", ids.error());
    if (ids->factoryPathID != inspection.FactoryPathID) {
        return base::fail(
            fmt::format("factory Media Signing assignment changed while removing user path {}", base::quote(id)));
    }
    // No user path left means success, even if the remove call reported an error. A user path
    // still present, the same one or another, fails, and the remove error is preferred when there
    // was one.
    if (ids->userPathID.empty()) return {};
    if (!removed) return base::fail(mediaSigningMutationError(action, removed.error()));
    return base::fail(fmt::format("camera did not remove Media Signing user assignment {}", base::quote(id)));
}

base::Result<void> Manager::SetMediaSigning(const base::Context& ctx, std::string_view token, bool enabled) const {
    const std::string wanted = trimmed(token);
    // A token that is empty after trimming fails before any connection is opened.
    if (wanted.empty()) return base::fail("video encoder token is required");
    auto conn = connect(ctx);
    if (!conn) return base::fail(conn.error());
    auto state = inspectMediaSigning(ctx, *this, *conn);
    if (!state) return base::fail(state.error());
    const MediaSigningInspection& inspection = state->Inspection;
    // Switching the encoders needs Media Signing, not a user identity.
    if (!inspection.Supported) return base::fail("camera does not advertise Media Signing");
    const auto found = std::ranges::find(inspection.Configurations, wanted, &onvif::SigningConfiguration::Token);
    if (found == inspection.Configurations.end()) {
        return base::fail(
            fmt::format("video encoder configuration {} was not returned by Media2", base::quote(wanted)));
    }
    // Only enabling needs encoder support. Disabling an encoder that does not support signing is
    // allowed.
    if (enabled && !found->Supported) {
        return base::fail(fmt::format("video encoder configuration {} does not support Media Signing for {}",
                                      base::quote(wanted), found->Encoding));
    }
    // If the encoder is already in the wanted state, this succeeds without a write.
    if (found->Signed == enabled) return {};

    // A fresh Media2 client is built on the same connection, because inspectMediaSigning does not
    // keep its own.
    auto media = onvif::NewMediaClient(conn->client, conn->deviceURL, conn->services);
    if (!media) return base::wrapFail("locate Media2 service", media.error());
    progress(enabled ? "Enabling Media Signing on the video encoder..."
                     : "Disabling Media Signing on the video encoder...");
    const auto set = media->SetSigning(ctx, wanted, enabled);
    // Note: a failed Set may still have been made, so the read-back runs either way and decides.
    auto after = media->SigningConfigurations(ctx);
    // Builds the set error only when called, which happens only on paths where set failed.
    const auto setError = [&] {
        return base::wrapFail(fmt::format("set Media Signing on encoder {}", base::quote(wanted)), set.error());
    };
    // When the read-back fails, the set error wins if there was one; otherwise the verification
    // error is returned.
    if (!after) {
        if (!set) return setError();
        return base::wrapFail(fmt::format("verify Media Signing on encoder {}", base::quote(wanted)), after.error());
    }
    // An encoder missing from the read-back counts as not retained.
    const auto now = std::ranges::find(*after, wanted, &onvif::SigningConfiguration::Token);
    if (now != after->end() && now->Signed == enabled) return {};
    if (!set) return setError();
    return base::fail(
        fmt::format("camera did not retain Media Signing enabled={} on encoder {}", enabled, base::quote(wanted)));
    return {};
}

}  // namespace workflow
