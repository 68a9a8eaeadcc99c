// SPDX-License-Identifier: Apache-2.0
#include "workflow/enrollment.h"

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/text.h"
#include "trust/certificate.h"
#include "trust/issuance.h"
#include "workflow/https_wait.h"
#include "workflow/media_signing_certificate.h"
#include "workflow/options.h"

namespace workflow {

namespace {

// Marks every error returned once the journal is kept, so a front end can remember the journal.
const base::Error& journalRetainedSentinel() {
    // A function-local static gives a single object with a stable identity.
    // enrollmentJournalRetained tests errors against it with is(), so every marked error must join
    // this same instance.
    static const base::Error sentinel("enrollment journal retained");
    return sentinel;
}

// The visible message stays the original text. The cause joins the original error with the
// sentinel, so both the original error's kind and the retained mark can be found by is().
base::Error markJournalRetained(const base::Error& err) {
    return base::Error::withCause(err.text(), base::Error::join({err, journalRetainedSentinel()}));
}

// The base64 body is split into 64-character lines; append clamps the count at the end of the
// body, so the last line may be shorter. Example: a 100-character body gives lines of 64 and 36.
// Empty DER yields only the header and footer lines.
std::string encodeCSRPEM(base::ByteView der) {
    const std::string body = base::base64Encode(der);
    std::string out = "-----BEGIN CERTIFICATE REQUEST-----\n";
    for (std::size_t i = 0; i < body.size(); i += 64) {
        out.append(body, i, 64);
        out += '\n';
    }
    out += "-----END CERTIFICATE REQUEST-----\n";
    return out;
}

// A null platform uses the SaveJournal overload without a Platform; a non-null one routes the
// write through that Platform.
base::Result<void> saveJournal(safefile::Platform* platform, std::string_view path, const Journal& journal) {
    return platform != nullptr ? SaveJournal(*platform, path, journal) : SaveJournal(path, journal);
}

// A key made by the camera and the request it signed. `keyCreated` runs as soon as the camera names
// the new key, before the key wait, so the journal holds the ID while an RSA key takes minutes;
// when it fails, the key stays for the journal's reader to find.
struct deviceCSRResult {
    std::string keyID;  // empty when no key was made
    base::Result<DeviceCSR> csr;
};

deviceCSRResult createDeviceCSR(const base::Context& ctx, const Manager& manager, const onvif::SecurityClient& security,
                                std::string_view commonName, const std::vector<onvif::Extension>& extensions,
                                const deviceKeyProfile& profile, std::string_view keyAlias,
                                const std::function<base::Result<void>(const std::string&)>& keyCreated) {
    // The key is created on the camera under keyAlias before anything is recorded about it.
    auto keyID = profile.create(ctx, security, keyAlias);
    if (!keyID) return {.keyID = {}, .csr = base::fail(keyID.error())};
    // The key ID is returned with a failed csr and no delete is attempted, so the key remains on
    // the camera.
    if (auto recorded = keyCreated(*keyID); !recorded) return {.keyID = *keyID, .csr = base::fail(recorded.error())};
    auto csr = createCSRForKey(ctx, manager, security, *keyID, commonName, profile, extensions);
    if (!csr) {
        // Note: the operation's context may be what ended; the key must go anyway. The journal
        // names it in case this delete fails too.
        (void)security.DeleteKey(base::Context::background(), *keyID);
    }
    // The key ID is still returned when the CSR failed, so the caller's error can name it.
    return {.keyID = std::move(*keyID), .csr = std::move(csr)};
}

struct preparedFacts {
    std::vector<onvif::Extension> extensions;
    std::string keyAlias;
};

// Whether the camera says it can sign a request with a key it already holds.
bool supportsExistingKeyCSR(const onvif::Capabilities& capabilities, const deviceKeyProfile& profile) {
    const auto& keystore = capabilities.Keystore;
    const auto advertises = [&](std::string_view oid) {
        return std::ranges::find(keystore.SignatureAlgorithms, oid) != keystore.SignatureAlgorithms.end();
    };
    // Without basic PKCS#10 support, neither profile qualifies.
    if (!keystore.PKCS10) return false;
    // ECC P-256 also needs generic PKCS#10 and its listed signature OID. RSA 2048 is accepted when
    // the camera lists no signature algorithms at all; otherwise its OID must appear in the list.
    // Any other algorithm is refused.
    if (profile.Algorithm == kKeyECCP256) return keystore.GenericPKCS10 && advertises("1.2.840.10045.4.3.2");
    if (profile.Algorithm == kKeyRSA2048)
        return keystore.SignatureAlgorithms.empty() || advertises("1.2.840.113549.1.1.11");
    return false;
}

// The "same" renewal: the key of the assigned user leaf, proven by the evidence already recorded.
base::Result<void> prepareSameKeyRenewal(const mediaSigningState& state, const std::vector<onvif::Key>& keys,
                                         Journal& journal) {
    // Both fields are filled by prepareMediaSigningFacts only when a user path exists, so an empty
    // value here means no user identity was found.
    if (journal.OldPathID.empty() || journal.RetireCertificates.empty())
        return base::fail("same-key renewal requires a currently assigned user Media Signing identity");
    if (state.Capabilities.Keystore.NoPrivateKeySharing)
        return base::fail("camera advertises NoPrivateKeySharing and cannot reuse the assigned Media Signing key");
    // The first retirement certificate is taken as the assigned leaf.
    const std::string& leafID = journal.RetireCertificates.front().ID;
    const auto leaf = std::ranges::find(state.Certificates, leafID, &onvif::Certificate::ID);
    // The leaf must still be in the current certificate inventory and carry a key ID that is not
    // blank.
    if (leaf == state.Certificates.end() || base::trimSpace(leaf->KeyID).empty())
        return base::fail("assigned user Media Signing leaf has no camera key binding");
    auto der = leaf->DER();
    if (!der) return base::fail(der.error());
    auto parsed = trust::Describe(*der);
    if (!parsed) return base::wrapFail("parse assigned user Media Signing leaf", parsed.error());
    // The profile comes from the parsed leaf itself, not from the request's algorithm, so the
    // reused key keeps the algorithm it has.
    auto profile = profileForCertificate(&*parsed);
    if (!profile) return base::fail(profile.error());
    if (!supportsExistingKeyCSR(state.Capabilities, *profile))
        return base::fail(
            fmt::format("camera does not advertise CSR support for the assigned {} key", profile->DisplayName));
    // The key is looked up by ID alone (empty alias, checkAlias false). It must exist and either
    // hold a private key, report that it is generating, or not say.
    if (auto present = requireEnrollmentKey(keys, leaf->KeyID, {}, false); !present)
        return base::wrapFail("reuse assigned Media Signing key", present.error());
    // The journal receives the key ID and algorithm only after every check has passed.
    journal.KeyID = leaf->KeyID;
    journal.KeyAlgorithm = profile->Algorithm;
    return {};
}

// Reads the camera's signing identities and fills the journal with their evidence; changes nothing.
base::Result<preparedFacts> prepareMediaSigningFacts(const base::Context& ctx, const Manager& manager,
                                                     const connection& conn, Journal& journal,
                                                     const EnrollmentRequest& request) {
    auto state = inspectMediaSigning(ctx, manager, conn);
    if (!state) return base::fail(state.error());
    if (auto usable = requireUserMediaSigning(state->Inspection); !usable) return base::fail(usable.error());
    auto keys = conn.security.GetKeys(ctx);
    if (!keys) return base::wrapFail("read camera keys", keys.error());

    const MediaSigningInspection& inspection = state->Inspection;
    // The factory path's evidence is always recorded. The user path's evidence is recorded only
    // when one exists; otherwise OldPathID and RetireCertificates stay empty.
    journal.FactoryPathID = inspection.FactoryPathID;
    auto factory = mediaSigningPathEvidence(inspection.FactoryPathID, inspection.Paths, state->Certificates);
    if (!factory) return base::wrapFail("read factory Media Signing identity", factory.error());
    journal.FactoryPathDigest = factory->Digest;
    if (!inspection.UserPathID.empty()) {
        journal.OldPathID = inspection.UserPathID;
        auto old = mediaSigningPathEvidence(inspection.UserPathID, inspection.Paths, state->Certificates);
        if (!old) return base::wrapFail("read current user Media Signing identity", old.error());
        journal.OldPathDigest = old->Digest;
        journal.RetireCertificates = std::move(old->Certificates);
        journal.RetireKeys = std::move(old->Keys);
    }

    const auto& keystore = state->Capabilities.Keystore;
    // Same-key renewal makes no new key, so only the new-key branch checks key capacity. A new key
    // defaults to the automatic algorithm choice.
    if (journal.KeyMode == kRenewalKeySame) {
        if (auto same = prepareSameKeyRenewal(*state, *keys, journal); !same) return base::fail(same.error());
    } else {
        const KeyAlgorithm algorithm = request.Algorithm.empty() ? KeyAlgorithm(kKeyAuto) : request.Algorithm;
        auto profile = resolveKeyProfile(algorithm, true, state->Capabilities);
        if (!profile) return base::fail(profile.error());
        journal.KeyAlgorithm = profile->Algorithm;
        if (atCapacity(keystore.MaximumKeys, privateKeyCount(*keys)))
            return base::fail("camera lacks temporary key capacity for Media Signing enrollment");
    }
    // Certificate and path capacity are checked in both key modes.
    if (atCapacity(keystore.MaximumCertificates, static_cast<int>(state->Certificates.size())) ||
        atCapacity(keystore.MaximumPaths, static_cast<int>(inspection.Paths.size())))
        return base::fail("camera lacks temporary certificate or path capacity for Media Signing enrollment");

    auto extensions = mediaSigningCertificateExtensions();
    if (!extensions) return base::fail(extensions.error());
    // The key alias is empty unless the journal carries the Media Signing journal version.
    return preparedFacts{.extensions = std::move(*extensions),
                         .keyAlias = enrollmentKeyAlias(kMediaSigningEnrollment, journal)};
}

// Reads the camera and fills the journal with what the request will carry; changes nothing.
base::Result<preparedFacts> prepareCertificateEnrollment(const base::Context& ctx, const Manager& manager,
                                                         const connection& conn, std::string_view commonName,
                                                         Journal& journal, const certificateEnrollmentPurpose& purpose,
                                                         const EnrollmentRequest& request) {
    // A blank common name falls back to the device host.
    std::string cn(base::trimSpace(commonName));
    if (cn.empty()) cn = conn.device.host;
    // These fields are overwritten with the canonical URLs from the connection, replacing the
    // trimmed, typed URL stored when the journal was reserved.
    journal.DeviceURL = conn.deviceURL;
    journal.SecurityURL = conn.securityURL;
    journal.Username = manager.options().Username;
    journal.CommonName = cn;

    if (purpose == kMediaSigningEnrollment) return prepareMediaSigningFacts(ctx, manager, conn, journal, request);

    auto inspection = manager.Inspect(ctx);
    if (!inspection) return base::fail(inspection.error());
    // TLS defaults to RSA 2048, while Media Signing defaults to the automatic choice.
    const KeyAlgorithm algorithm = request.Algorithm.empty() ? KeyAlgorithm(kKeyRSA2048) : request.Algorithm;
    auto profile = resolveKeyProfile(algorithm, false, inspection->Capabilities);
    if (!profile) return base::fail(profile.error());
    journal.KeyAlgorithm = profile->Algorithm;

    const auto& keystore = inspection->Capabilities.Keystore;
    // All three limits must have room. A maximum of zero or less means no limit, per atCapacity.
    if (atCapacity(keystore.MaximumKeys, privateKeyCount(inspection->Keys)) ||
        atCapacity(keystore.MaximumCertificates, static_cast<int>(inspection->certificateObjects.size())) ||
        atCapacity(keystore.MaximumPaths, static_cast<int>(inspection->Paths.size())))
        return base::fail("camera lacks temporary key, certificate, or path capacity for TLS enrollment");
    // Two or more assignments are refused. With none, OldPathID below stays empty.
    if (inspection->AssignedPathIDs.size() >= 2)
        return base::fail("camera has multiple TLS assignments; choose and consolidate them before rotating");

    auto port = httpsPort(inspection->Protocols, request.HTTPSPort);
    if (!port) return base::fail(port.error());
    journal.HTTPSPort = *port;

    // The device host is always the first name, followed by the request's SANs. The journal stores
    // the names the extension builder returns, not this input list.
    std::vector<std::string> names{conn.device.host};
    names.insert(names.end(), request.SANs.begin(), request.SANs.end());
    auto extensions = tlsCertificateExtensions(names, *profile);
    if (!extensions) return base::fail(extensions.error());
    journal.SANs = std::move(extensions->Names);

    // Note: the presented leaf may also sit in an unassigned path listed first; naming that one
    // would make the later Replace fail on every run. Only the assignment itself is replaceable.
    journal.OldPathID = inspection->AssignedPathIDs.size() == 1 ? inspection->AssignedPathIDs.front() : std::string();

    return preparedFacts{.extensions = std::move(extensions->Extensions),
                         .keyAlias = enrollmentKeyAlias(purpose, journal)};
}

// A failed save is reported with the key ID marked as retained, since the camera key already
// exists.
base::Result<void> persistEnrollmentBeginJournal(std::string_view journalPath, std::string_view keyID,
                                                 safefile::Platform* platform, const Journal& journal) {
    if (auto saved = saveJournal(platform, journalPath, journal); !saved)
        return base::fail(retainedEnrollmentObjectError(saved.error(), "key", keyID, journalPath));
    return {};
}

// Takes an untouched reservation back when the camera was never asked to change; once the journal
// is kept, the error says so to callers that remember pending journals.
base::Result<EnrollmentPreparation> finishEnrollmentJournalReservation(std::string_view journalPath,
                                                                       base::ByteView reserved, bool keep,
                                                                       base::Result<EnrollmentPreparation> result) {
    // keep is true once the camera may have changed. Success passes through unchanged; a failure
    // is marked so front ends remember the journal.
    if (keep) {
        if (!result) return base::fail(markJournalRetained(result.error()));
        return result;
    }
    // Otherwise the reservation is removed, and the reserved bytes are passed along with the path.
    auto removed = removeJournalReservation(journalPath, reserved);
    if (removed) return result;
    // When both the preparation and the removal fail, the text joins both messages. The cause
    // stays the preparation's error, so its kind is preserved.
    if (!result)
        return base::fail(
            base::Error::withCause(fmt::format("{}; remove unused journal reservation {}: {}", result.error().text(),
                                               base::quote(journalPath), removed.error().text()),
                                   result.error()));
    // Preparation succeeded but the reservation could not be removed, so the call is still
    // reported as a failure.
    return base::fail(base::Error::wrap(fmt::format("remove unused journal reservation {}", base::quote(journalPath)),
                                        removed.error()));
}

base::Result<EnrollmentPreparation> runPreparation(const base::Context& ctx, const Manager& manager,
                                                   safefile::Platform* platform, std::string_view journalPath,
                                                   Journal& journal, const certificateEnrollmentPurpose& purpose,
                                                   const EnrollmentRequest& request, bool& keep) {
    auto conn = manager.connect(ctx);
    if (!conn) return base::fail(conn.error());
    // journal.CommonName was set from the request when the journal was reserved.
    auto facts = prepareCertificateEnrollment(ctx, manager, *conn, journal.CommonName, journal, purpose, request);
    if (!facts) return base::fail(facts.error());
    auto profile = profileForJournal(journal);
    if (!profile) return base::fail(profile.error());
    // The resolved profile is saved before any camera change, so a later reader of the journal
    // knows the chosen algorithm.
    if (auto saved = saveJournal(platform, journalPath, journal); !saved)
        return base::fail(base::Error::wrap(
            fmt::format("save resolved {} key profile before camera mutation", purpose.displayName), saved.error()));

    if (purpose == kMediaSigningEnrollment) {
        // keep is set before this path runs because it may create a key. allowCreate is true since
        // this is a fresh preparation.
        keep = true;
        return continueMediaSigningPreparation(ctx, manager, platform, *conn, journalPath, facts->extensions, journal,
                                               true);
    }

    manager.progress(fmt::format("Creating a device-held {} {} key...", profile->DisplayName, purpose.displayName));
    // keep is set before createDeviceCSR, the first call that may change the camera.
    keep = true;
    auto made = createDeviceCSR(
        ctx, manager, conn->security, journal.CommonName, facts->extensions, *profile, facts->keyAlias,
        [&](const std::string& keyID) -> base::Result<void> {
            journal.KeyID = keyID;
            if (auto saved = saveJournal(platform, journalPath, journal); !saved)
                return base::fail(retainedEnrollmentObjectError(saved.error(), "key", keyID, journalPath));
            return {};
        });
    // The error says the journal was kept for key cleanup, because a key may already exist.
    if (!made.csr) return base::fail(enrollmentPreparationError(journalPath, made.csr.error(), purpose));

    // The stage moves to CSR-created only after the CSR was parsed and matched to the profile.
    journal.CSRDER = made.csr->DER;
    journal.Stage = std::string(kStageCSRCreated);
    manager.progress(fmt::format("Saving the {} recovery journal...", purpose.displayName));
    if (auto saved = persistEnrollmentBeginJournal(journalPath, made.keyID, platform, journal); !saved)
        return base::fail(enrollmentPreparationError(journalPath, saved.error(), purpose));
    return EnrollmentPreparation{
        .Journal = journal, .CSRPEM = encodeCSRPEM(made.csr->DER), .CSR = std::move(made.csr->CSR)};
}

}  // namespace

std::string enrollmentKeyAlias(const certificateEnrollmentPurpose& purpose, const Journal& journal) {
    // The Media Signing key alias embeds the enrollment ID and is empty for any other journal
    // version. Other purposes use the prefix plus " enrollment".
    if (purpose == kMediaSigningEnrollment) {
        if (journal.Version != kJournalVersionMediaSigning) return {};
        return fmt::format("Orbelin Vestrel Media Signing enrollment {} key", journal.EnrollmentID);
    }
    return std::string(purpose.aliasPrefix) + " enrollment";
}

// Unlike the key alias, a Media Signing journal of another version falls back to the prefix form
// rather than to an empty string.
std::string enrollmentCertificateAlias(const certificateEnrollmentPurpose& purpose, const Journal& journal) {
    if (purpose == kMediaSigningEnrollment && journal.Version == kJournalVersionMediaSigning)
        return fmt::format("Orbelin Vestrel Media Signing enrollment {} certificate", journal.EnrollmentID);
    return std::string(purpose.aliasPrefix) + " certificate";
}

std::string enrollmentPathAlias(const certificateEnrollmentPurpose& purpose, const Journal& journal) {
    if (purpose == kMediaSigningEnrollment && journal.Version == kJournalVersionMediaSigning)
        return fmt::format("Orbelin Vestrel Media Signing enrollment {} path", journal.EnrollmentID);
    return std::string(purpose.aliasPrefix) + " path";
}

int privateKeyCount(const std::vector<onvif::Key>& keys) {
    // Every key is counted except those that explicitly report no private key while their status
    // is neither "generating" nor "corrupt". Example: {false, "ok"} is not counted, while {false,
    // "generating"} and a key with no HasPrivateKey value are counted. Status is compared exactly
    // here, not trimmed or lowercased.
    return static_cast<int>(std::ranges::count_if(keys, [](const onvif::Key& k) {
        return !(k.HasPrivateKey.has_value() && !*k.HasPrivateKey && k.Status != "generating" && k.Status != "corrupt");
    }));
}

bool atCapacity(int maximum, int count) {
    // A maximum of zero or less means no limit. Example: maximum 4 with count 4 gives true;
    // maximum 0 with count 100 gives false.
    return maximum > 0 && count >= maximum;
}

base::Result<std::pair<std::string, bool>> enrollmentKey(const std::vector<onvif::Key>& keys, std::string_view keyID,
                                                         std::string_view alias) {
    std::vector<const onvif::Key*> candidates;
    for (const auto& k : keys)
        if (!keyID.empty() ? k.ID == keyID : k.Alias == alias) candidates.push_back(&k);
    if (candidates.size() > 1)
        return base::fail(fmt::format("multiple camera keys match enrollment alias {}", base::quote(alias)));
    // No match is not an error: it returns an empty ID with false, and callers decide.
    if (candidates.empty()) return std::pair<std::string, bool>{};
    const onvif::Key& k = *candidates.front();
    // A key matched by ID must still carry the alias when one is given. Example: keyID "k1" with
    // alias "A" fails if k1's alias is now "B".
    if (!alias.empty() && k.Alias != alias)
        return base::fail(
            fmt::format("camera key {} no longer has enrollment alias {}", base::quote(k.ID), base::quote(alias)));
    const std::string status = base::toLowerASCII(base::trimSpace(k.Status));
    // Status is trimmed and lowercased. An unknown HasPrivateKey, a present private key, or a
    // generating key all count as usable.
    if (!k.HasPrivateKey.has_value() || *k.HasPrivateKey || status == "generating")
        return std::pair<std::string, bool>{k.ID, true};
    return base::fail(fmt::format("camera key {} no longer has a private key", base::quote(k.ID)));
}

base::Result<void> requireEnrollmentKey(const std::vector<onvif::Key>& keys, std::string_view keyID,
                                        std::string_view alias, bool checkAlias) {
    // The alias is passed on only when checkAlias is set.
    auto found = enrollmentKey(keys, keyID, checkAlias ? alias : std::string_view());
    if (!found) return base::fail(found.error());
    // The found ID must equal keyID, so finding no key, or finding one under a different ID,
    // fails.
    if (!found->second || found->first != keyID)
        return base::fail(fmt::format("camera key {} is missing", base::quote(keyID)));
    return {};
}

base::Result<DeviceCSR> createCSRForKey(const base::Context& ctx, const Manager& manager,
                                        const onvif::SecurityClient& security, std::string_view keyID,
                                        std::string_view commonName, const deviceKeyProfile& profile,
                                        const std::vector<onvif::Extension>& extensions) {
    // Waits until the key is ready, bounded by the KeyTimeout option, before asking for a CSR.
    if (auto ready = waitForKey(ctx, manager.clock(), security, keyID, manager.options().KeyTimeout); !ready)
        return base::fail(ready.error());
    manager.progress("Creating the certificate signing request on the camera...");
    auto der = security.CreateCSR(ctx, keyID, commonName, profile.SignatureOID, extensions);
    if (!der) return base::fail(der.error());
    auto csr = trust::ParseCSR(*der);
    if (!csr) return base::wrapFail("camera returned an invalid CSR", csr.error());
    // The camera's CSR must carry a key that fits the chosen profile, or it is refused.
    if (auto fits = validateCSRKeyProfile(&*csr, profile); !fits)
        return base::wrapFail("camera returned a CSR outside the selected key profile", fits.error());
    return DeviceCSR{.DER = std::move(*der), .CSR = std::move(*csr)};
}

base::Error retainedEnrollmentObjectError(base::Error err, std::string_view kind, std::string_view id,
                                          std::string_view journalPath) {
    std::string text = fmt::format(
        "{}; camera {} {} was retained because the journal checkpoint may have been published; inspect journal {} "
        "and camera inventory before retrying",
        err.text(), kind, base::quote(id), base::quote(journalPath));
    // err stays the cause, so callers can still test its kind.
    return base::Error::withCause(std::move(text), std::move(err));
}

base::Error enrollmentPreparationError(std::string_view journalPath, base::Error err,
                                       const certificateEnrollmentPurpose& purpose) {
    std::string text = fmt::format("{}; {} preparation journal {} was retained for camera key inventory cleanup",
                                   err.text(), purpose.displayName, base::quote(journalPath));
    return base::Error::withCause(std::move(text), std::move(err));
}

bool enrollmentJournalRetained(const base::Error& err) {
    // True only for errors built through markJournalRetained.
    return err.is(journalRetainedSentinel());
}

base::Result<EnrollmentPreparation> beginCertificateEnrollment(
    const base::Context& ctx, const Manager& manager, safefile::Platform* platform, std::string_view journalPath,
    std::string_view commonName, const RenewalKeyMode& keyMode, const certificateEnrollmentPurpose& purpose,
    const EnrollmentRequest& request) {
    // A blank path is refused before anything is written or sent.
    if (base::trimSpace(journalPath).empty())
        return base::fail(fmt::format("{} enrollment journal path is required", purpose.displayName));
    const Options& options = manager.options();
    Journal journal;
    journal.Version = purpose.journalVersion;
    journal.Purpose = purpose.purpose;
    journal.DeviceURL = base::trimSpace(options.DeviceURL);
    journal.Username = options.Username;
    journal.CommonName = base::trimSpace(commonName);
    journal.CreatedAt = manager.clock().now();
    journal.Stage = purpose.preparingStage;
    if (purpose == kMediaSigningEnrollment) {
        // 12 random bytes give a 24-character lower-case hex enrollment ID, which the key,
        // certificate and path aliases embed.
        auto id = base::randomBytes(12);
        if (!id) return base::wrapFail("create Media Signing enrollment identity", id.error());
        journal.EnrollmentID = base::hexLower(*id);
        journal.KeyMode = keyMode;
    }

    // Note: nothing may reach the camera before this file is ours.
    auto reserved =
        platform != nullptr ? saveNewJournal(*platform, journalPath, journal) : saveNewJournal(journalPath, journal);
    if (!reserved) return base::fail(reserved.error());
    // keep starts false; runPreparation sets it just before the first call that may change the
    // camera, and finishEnrollmentJournalReservation uses it to decide whether to remove the
    // reservation.
    bool keep = false;
    auto result = runPreparation(ctx, manager, platform, journalPath, journal, purpose, request, keep);
    return finishEnrollmentJournalReservation(journalPath, *reserved, keep, std::move(result));
}

base::Result<std::string> reconcileOrCreateEnrollmentKey(const base::Context& ctx, const Manager& manager,
                                                         const onvif::SecurityClient& security, bool allowCreate,
                                                         const Journal& journal, const deviceKeyProfile& profile) {
    const std::string alias = enrollmentKeyAlias(kMediaSigningEnrollment, journal);
    auto keys = security.GetKeys(ctx);
    if (!keys) return base::wrapFail("read camera keys before generation", keys.error());
    // Looks up the checkpointed ID if there is one, otherwise the unique alias. A key that is
    // found is returned without creating another, so a rerun resumes.
    auto found = enrollmentKey(*keys, journal.KeyID, alias);
    if (!found) return base::fail(found.error());
    if (found->second) return std::move(found->first);
    // A checkpointed ID that is no longer listed means the journal is stale.
    if (!journal.KeyID.empty())
        return base::fail(
            fmt::format("previously checkpointed Media Signing key {} is missing while the factory "
                        "identity still matches; the journal is stale after reset or external cleanup",
                        base::quote(journal.KeyID)));
    // When creation is not allowed, a missing alias is refused instead of making a key.
    if (!allowCreate)
        return base::fail(
            "media signing preparation key alias is absent; the journal is stale after reset and must "
            "be reviewed for cleanup before starting a new enrollment journal");

    manager.progress(fmt::format("Creating a device-held {} Media Signing key...", profile.DisplayName));
    auto created = profile.create(ctx, security, alias);
    if (created) return created;
    // The camera may have made the key before its answer was lost; the unique alias tells.
    auto again = security.GetKeys(ctx);
    if (!again)
        return base::fail(base::Error::withCause(fmt::format("create Media Signing key: {}; key inventory readback "
                                                             "failed: {}",
                                                             created.error().text(), again.error().text()),
                                                 created.error()));
    // An alias-only lookup after a failed create. An existing key counts as success; if none is
    // found, the original create error is returned.
    auto made = enrollmentKey(*again, {}, alias);
    if (!made) return base::fail(made.error());
    if (made->second) return std::move(made->first);
    return base::wrapFail("create Media Signing key", created.error());
}

base::Result<void> verifyCSRSPKI(const trust::CSR& csr, const std::vector<RetirementKey>& retireKeys,
                                 std::string_view keyID) {
    // The SHA-256 hex of the CSR's public key must equal the digest recorded for that key ID.
    // Missing evidence fails, and an unreadable public key is reported as changed.
    const auto evidence = std::ranges::find(retireKeys, keyID, &RetirementKey::ID);
    if (evidence == retireKeys.end())
        return base::fail(fmt::format("journal has no public-key evidence for key {}", base::quote(keyID)));
    auto spki = trust::RequestPublicKeyDER(csr.DER);
    if (!spki || base::sha256Hex(*spki) != evidence->SPKIDigest)
        return base::fail(fmt::format("key {} public key changed", base::quote(keyID)));
    return {};
}

base::Result<EnrollmentPreparation> continueMediaSigningPreparation(
    const base::Context& ctx, const Manager& manager, safefile::Platform* platform, const connection& conn,
    std::string_view journalPath, const std::vector<onvif::Extension>& extensions, Journal& journal, bool allowCreate) {
    const auto& purpose = kMediaSigningEnrollment;
    const auto retained = [&](const base::Error& err) { return enrollmentPreparationError(journalPath, err, purpose); };
    auto profile = profileForJournal(journal);
    if (!profile) return base::fail(profile.error());

    // Same-key renewal only confirms that the key still exists by ID; no key is created.
    if (journal.KeyMode == kRenewalKeySame) {
        auto keys = conn.security.GetKeys(ctx);
        if (!keys) return base::wrapFail("read existing Media Signing key", keys.error());
        if (auto present = requireEnrollmentKey(*keys, journal.KeyID, {}, false); !present)
            return base::fail(present.error());
    } else {
        // For a new key, an existing one is reconciled or a key is created, and its ID is saved
        // before the CSR is requested.
        auto keyID = reconcileOrCreateEnrollmentKey(ctx, manager, conn.security, allowCreate, journal, *profile);
        if (!keyID) return base::fail(retained(keyID.error()));
        journal.KeyID = *keyID;
        // Note: before the key wait and the request, so an RSA key that takes minutes is already named.
        if (auto saved = saveJournal(platform, journalPath, journal); !saved)
            return base::fail(retained(retainedEnrollmentObjectError(saved.error(), "key", *keyID, journalPath)));
        auto keys = conn.security.GetKeys(ctx);
        if (!keys) return base::wrapFail("read generated Media Signing key", keys.error());
        // The re-read also checks that the key still carries this enrollment's alias.
        if (auto present = requireEnrollmentKey(*keys, *keyID, enrollmentKeyAlias(purpose, journal), true); !present)
            return base::wrapFail("generated Media Signing key identity", present.error());
    }

    auto csr = createCSRForKey(ctx, manager, conn.security, journal.KeyID, journal.CommonName, *profile, extensions);
    if (!csr) return base::fail(retained(csr.error()));
    // The key stays either way; the journal already names it for cleanup.
    if (auto suitable = validateMediaSigningCSR(csr->CSR, journal.CommonName, *profile); !suitable)
        return base::wrapFail("camera returned an unsuitable Media Signing CSR", suitable.error());
    // For same-key renewal, the CSR's public key must match the one recorded from the assigned
    // leaf.
    if (journal.KeyMode == kRenewalKeySame) {
        if (auto same = verifyCSRSPKI(csr->CSR, journal.RetireKeys, journal.KeyID); !same)
            return base::wrapFail("same-key renewal proof does not match the assigned leaf", same.error());
    }

    journal.CSRDER = csr->DER;
    journal.Stage = std::string(kStageCSRCreated);
    manager.progress(fmt::format("Saving the {} recovery journal...", purpose.displayName));
    // Until this save succeeds, the journal on disk still shows the earlier stage, with the key ID
    // already recorded.
    if (auto saved = persistEnrollmentBeginJournal(journalPath, journal.KeyID, platform, journal); !saved)
        return base::fail(retained(saved.error()));
    return EnrollmentPreparation{.Journal = journal, .CSRPEM = encodeCSRPEM(csr->DER), .CSR = std::move(csr->CSR)};
}

base::Result<EnrollmentPreparation> Manager::BeginEnrollment(const base::Context& ctx, std::string_view journalPath,
                                                             const EnrollmentRequest& request) const {
    // TLS enrollment with the default key mode, writing the journal without a Platform.
    return beginCertificateEnrollment(ctx, *this, nullptr, journalPath, request.CommonName, RenewalKeyMode(),
                                      kTLSEnrollment, request);
}

base::Duration enrollmentPrepareDeadline(base::Duration keyTimeout) {
    // A negative key timeout is clamped to zero. Example: keyTimeout -5s gives kOperationDeadline
    // alone.
    return kOperationDeadline + std::max(keyTimeout, base::Duration::zero());
}

}  // namespace workflow
