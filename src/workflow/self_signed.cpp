// SPDX-License-Identifier: Apache-2.0
#include "workflow/self_signed.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <set>

#include <fmt/format.h>

#include "base/text.h"
#include "workflow/adopt.h"
#include "workflow/https_wait.h"
#include "workflow/manager.h"

namespace workflow {

namespace {

// Alias given to every key, certificate and path a run creates. Recovery after a lost answer looks
// for new objects carrying it.
constexpr std::string_view kAlias = "Orbelin Vestrel";
constexpr int kDefaultValidDays = 365;
constexpr int kDefaultRenewBeforeDays = 30;
constexpr int kMaxDays = 3650;
// NotBefore is set this far before the start, so a camera clock slightly behind the workstation
// still finds the certificate valid.
constexpr auto kBackdate = std::chrono::seconds(300);
// How far each validity bound the camera returns may differ from the requested one, in either
// direction.
constexpr auto kValiditySlack = std::chrono::seconds(300);
// The longest HTTPS activation Capabilities::ActivationTimeout gives.
constexpr auto kLongestActivation = std::chrono::seconds(600);
constexpr std::string_view kKeepSuffix = "; the new assignment was preserved and HTTP remains enabled";

// An IPv4 address becomes its IPv4-mapped IPv6 form, so both spellings compare equal.
std::optional<std::array<unsigned char, 16>> parseIP(std::string_view text) {
    const std::string s(text);
    std::array<unsigned char, 16> out{};
    unsigned char v4[4];
    if (inet_pton(AF_INET, s.c_str(), v4) == 1) {
        out[10] = 0xff;
        out[11] = 0xff;
        std::memcpy(out.data() + 12, v4, 4);
        return out;
    }
    if (inet_pton(AF_INET6, s.c_str(), out.data()) == 1) return out;
    return std::nullopt;
}

// Only one trailing dot is removed, so "host." matches "host" but "host.." does not.
std::string_view withoutTrailingDot(std::string_view s) {
    if (!s.empty() && s.back() == '.') s.remove_suffix(1);
    return s;
}

// The original error stays as the cause while its text is extended.
base::Error withSuffix(const base::Error& err, std::string_view suffix) {
    return base::Error::withCause(err.text() + std::string(suffix), err);
}

base::Error keepError(const base::Error& err) {
    return withSuffix(err, kKeepSuffix);
}

std::set<std::string> idsOf(const auto& objects) {
    std::set<std::string> ids;
    for (const auto& o : objects) ids.insert(o.ID);
    return ids;
}

// What this run made on the camera, for the undo step.
struct created {
    std::string keyID;
    std::string certificateID;
    std::string pathID;
    // Objects whose creation may have taken effect without an answer: named after "; ".
    std::vector<std::string> unknown;
};

// Tracks the objects one self-signed run has created, so a failure can delete them or name what is
// left. `made` is filled as each create succeeds or is recovered, and `undo` reads it.
class selfSignedRun {
  public:
    selfSignedRun(const connection& conn, const Inspection& before) : m_conn(conn), m_before(before) {}

    created made;

    // Deletes what this run made, path first, even after the operation's deadline or cancellation;
    // returns the stopping error with anything that may remain named.
    base::Error undo(const base::Error& err) {
        // A background context lets cleanup run even after the operation's own context has expired
        // or been cancelled.
        const auto bg = base::Context::background();
        const auto& security = m_conn.security;
        // Deletion runs in reverse order of creation: the path refers to the certificate, which
        // was made from the key.
        if (!made.pathID.empty() && !security.DeletePath(bg, made.pathID))
            left("certification path", made.pathID, security.GetPaths(bg));
        if (!made.certificateID.empty() && !security.DeleteCertificate(bg, made.certificateID))
            left("certificate", made.certificateID, security.GetCertificates(bg));
        if (!made.keyID.empty() && !security.DeleteKey(bg, made.keyID)) left("key", made.keyID, security.GetKeys(bg));
        // With nothing uncertain, the original error is returned unchanged.
        if (made.unknown.empty()) return err;
        std::string text = err.text();
        for (const auto& u : made.unknown) text += "; " + u;
        return base::Error::withCause(std::move(text), err);
    }

    // After a create whose answer did not arrive, the object may exist anyway. One new object with
    // our alias is the one this run asked for; anything else is named.
    void recoverKey() {
        auto keys = m_conn.security.GetKeys(base::Context::background());
        // Each recover call reads the camera's list again. If that read fails, it records that a
        // new object with the alias may remain.
        if (!keys) return unreadable("key", keys.error());
        adopt("key", newIDs(*keys, idsOf(m_before.Keys)), made.keyID);
    }
    void recoverCertificate() {
        auto certificates = m_conn.security.GetCertificates(base::Context::background());
        if (!certificates) return unreadable("certificate", certificates.error());
        adopt("certificate", newIDs(*certificates, idsOf(m_before.certificateObjects)), made.certificateID);
    }
    void recoverPath() {
        auto paths = m_conn.security.GetPaths(base::Context::background());
        if (!paths) return unreadable("certification path", paths.error());
        adopt("certification path", newIDs(*paths, idsOf(m_before.Paths)), made.pathID);
    }

  private:
    // A deletion failed: a camera that is restarting or forgot the object answers alike, so its
    // list says whether the object is still there.
    void left(std::string_view kind, const std::string& id, const auto& objects) {
        // An unreadable list leaves the outcome open ("may remain"), and an ID still listed
        // "remains". An ID no longer listed means the deletion took effect after all, so nothing
        // is added.
        if (!objects) {
            made.unknown.push_back(fmt::format("the {} {} may remain", kind, base::quote(id)));
        } else if (std::ranges::find(*objects, id, [](const auto& o) { return o.ID; }) != objects->end()) {
            made.unknown.push_back(fmt::format("the {} {} remains", kind, base::quote(id)));
        }
    }
    std::vector<std::string> newIDs(const auto& objects, const std::set<std::string>& old) const {
        std::vector<std::string> ids;
        for (const auto& o : objects) {
            // An object is new when it carries the alias, was absent from the inspection taken
            // before the run, and is not already recorded in `made`.
            if (o.Alias == kAlias && !old.contains(o.ID) && o.ID != made.keyID && o.ID != made.certificateID &&
                o.ID != made.pathID)
                ids.push_back(o.ID);
        }
        return ids;
    }
    void adopt(std::string_view kind, const std::vector<std::string>& ids, std::string& slot) {
        // Exactly one candidate is taken as this run's and recorded, so undo deletes it. With two
        // or more, none is deleted and each is only named. With none, nothing is recorded.
        if (ids.size() == 1) {
            slot = ids.front();
            return;
        }
        for (const auto& id : ids)
            made.unknown.push_back(
                fmt::format("the {} {} may have been made by this run and remains", kind, base::quote(id)));
    }
    void unreadable(std::string_view kind, const base::Error& err) {
        made.unknown.push_back(
            fmt::format("a new {} {} may remain (could not read them again: {})", kind, base::quote(kAlias), err));
    }

    const connection& m_conn;
    const Inspection& m_before;
};

// The keys whose slots the camera may still hold.
std::size_t countedKeys(const std::vector<onvif::Key>& keys) {
    // A key is counted unless the camera says it holds no private key and its status is neither
    // generating nor corrupt. An unknown HasPrivateKey is counted.
    return static_cast<std::size_t>(std::ranges::count_if(keys, [](const onvif::Key& k) {
        const std::string status = base::toLowerASCII(base::trimSpace(k.Status));
        return !k.HasPrivateKey.has_value() || *k.HasPrivateKey || status == "generating" || status == "corrupt";
    }));
}

// A maximum of zero or less means no limit; otherwise there must be room for one more. Example: a
// maximum of 4 with 3 used passes, and with 4 used it fails.
bool hasRoom(int maximum, std::size_t used) {
    return maximum <= 0 || static_cast<std::size_t>(maximum) >= used + 1;
}

base::Result<SetupResult> verifyExistingSelfSigned(const Manager& m, const base::Context& ctx, const connection& conn,
                                                   const Inspection& inspection, const AssignedIdentity& identity,
                                                   int port, std::vector<std::string> warnings,
                                                   const ConfirmFingerprint& confirm) {
    const trust::Certificate& current = identity.Leaf.Description;
    // An existing identity is also shown to the confirmation callback, which may refuse it.
    if (confirm && !confirm(current, CertificateOrigin::Existing))
        return base::fail("certificate fingerprint was not accepted");
    if (!httpsEnabledOnPort(inspection.Protocols, port)) {
        m.progress("Enabling HTTPS while retaining HTTP...");
        if (auto on = conn.client->SetHTTPS(ctx, conn.deviceURL, true, port); !on) return base::fail(on.error());
        if (auto stable = waitForHTTPSStateStable(ctx, conn, true, kHTTPSStateBudget, m.clock()); !stable)
            return base::fail(stable.error());
    }
    // Waits until the port actually presents this certificate, within the camera's activation
    // timeout.
    if (auto presented = waitForCertificate(ctx, conn.device.host, static_cast<std::uint16_t>(port), current.DER,
                                            inspection.Capabilities.ActivationTimeout(), m.clock());
        !presented)
        return base::fail(presented.error());
    const Options& o = m.options();
    // The ONVIF service is then reached over HTTPS pinned to this exact certificate, and the
    // inspection is repeated over that pinned connection.
    auto pinned = verifyPinnedONVIF(ctx, conn.deviceURL, o.Username, o.Password, port, o.Timeout, current.DER, o.Clock);
    if (!pinned) return base::fail(pinned.error());
    auto after = m.inspectHTTPSWithPin(ctx, current.DER, pinned->HTTPSURL);
    if (!after) return base::fail(after.error());
    return SetupResult{
        .Inspection = std::move(*after),
        .KeyID = identity.Leaf.Object.KeyID,
        .CertificateID = identity.Leaf.Object.ID,
        .PathID = identity.Path.ID,
        .HTTPSURL = std::move(pinned->HTTPSURL),
        .Certificate = current,
        .CreatedNewIdentity = false,
        .Action = "verified",
        .Warnings = std::move(warnings),
    };
}

}  // namespace

// Example: a 180 s key timeout gives 300 + 180 + 600 s plus kHTTPSStateBudget. A negative key
// timeout adds nothing.
base::Duration selfSignedDeadline(base::Duration keyTimeout) {
    return kOperationDeadline + std::max(keyTimeout, base::Duration::zero()) + kLongestActivation + kHTTPSStateBudget;
}

base::Duration adoptDeadline() {
    return kOperationDeadline + kLongestActivation;
}

base::Result<AssignedIdentity> findAssignedIdentity(std::string_view pathID, const Inspection& inspection) {
    // The path's first certificate ID is taken as the leaf. A missing path, an empty path, or a
    // leaf absent from the inventory fails.
    const auto path = std::ranges::find(inspection.Paths, pathID, &onvif::Path::ID);
    if (path == inspection.Paths.end() || path->CertificateIDs.empty())
        return base::fail(
            fmt::format("active TLS assignment {} has no readable certification path", base::quote(pathID)));
    const std::string& leafID = path->CertificateIDs.front();
    const auto leaf = std::ranges::find_if(inspection.Certificates,
                                           [&](const InventoryCertificate& c) { return c.Object.ID == leafID; });
    if (leaf == inspection.Certificates.end())
        return base::fail(fmt::format("active TLS path {} references missing leaf certificate {}", base::quote(pathID),
                                      base::quote(leafID)));
    return AssignedIdentity{.Path = *path, .Leaf = *leaf};
}

bool httpsEnabledOnPort(const std::vector<onvif::NetworkProtocol>& protocols, int port) {
    const auto* https = findHTTPS(protocols);
    if (!https || !https->Enabled) return false;
    // An enabled HTTPS entry with no ports listed is taken to listen on 443 only.
    if (https->Ports.empty()) return port == 443;
    return std::ranges::find(https->Ports, port) != https->Ports.end();
}

bool supportedSelfSignedSignature(const trust::Certificate& c) {
    static constexpr std::array<std::string_view, 9> kNames = {
        "SHA256-RSA",    "SHA384-RSA",   "SHA512-RSA",   "SHA256-RSAPSS", "SHA384-RSAPSS",
        "SHA512-RSAPSS", "ECDSA-SHA256", "ECDSA-SHA384", "ECDSA-SHA512",
    };
    return std::ranges::find(kNames, c.SignatureAlgorithm) != kNames.end();
}

bool supportedSelfSignedKey(const trust::Certificate& c) {
    // RSA needs at least 2048 bits, and ECDSA is accepted only on P-256 or P-384. Any other key
    // type is refused.
    if (c.PublicKeyAlgorithm == "RSA") return c.PublicKeyBits >= 2048;
    if (c.PublicKeyAlgorithm == "ECDSA") return c.PublicKeyCurve == "P-256" || c.PublicKeyCurve == "P-384";
    return false;
}

bool certificateHasIdentity(std::string_view name, const trust::Certificate& c) {
    // A name that parses as an address is looked up only among the IP SANs, never the DNS names.
    // Other names are compared with the DNS SANs, ignoring letter case and one trailing dot.
    if (const auto ip = parseIP(name)) {
        return std::ranges::any_of(c.IPAddresses, [&](const std::string& a) { return parseIP(a) == ip; });
    }
    if (!c.DNSNames) return false;
    const std::string_view wanted = withoutTrailingDot(name);
    return std::ranges::any_of(
        *c.DNSNames, [&](const std::string& d) { return base::equalFoldASCII(withoutTrailingDot(d), wanted); });
}

IdentityIssues certificateIdentityIssues(std::string_view commonName, const std::vector<std::string>& names,
                                         std::string_view host, bool requireSANs, const trust::Certificate& c) {
    IdentityIssues out;
    // Once the certificate has any SAN, every requested name must be among them, and the common
    // name is not consulted.
    const bool hasSANs = (c.DNSNames && !c.DNSNames->empty()) || !c.IPAddresses.empty();
    if (hasSANs) {
        for (const auto& name : names) {
            if (!certificateHasIdentity(name, c))
                out.Issues.push_back(
                    fmt::format("the certificate is missing requested subject alternative name {}", base::quote(name)));
        }
        return out;
    }
    // Without SANs, a common name equal to the host or to the requested name is an issue only when
    // SANs are required; otherwise it is a note.
    if (base::equalFoldASCII(c.CommonName, host) || base::equalFoldASCII(c.CommonName, commonName)) {
        if (requireSANs) {
            out.Issues.emplace_back("the certificate is missing required subject alternative names");
        } else {
            out.Notes.emplace_back(
                "The camera omitted the requested subject alternative names. Its common name matches the requested "
                "identity, so exact pinning can still verify it, but some clients may reject hostname validation.");
        }
        return out;
    }
    out.Issues.push_back(
        fmt::format("the certificate has no subject alternative names and its common name matches "
                    "neither target {} nor requested name {}",
                    base::quote(host), base::quote(commonName)));
    return out;
}

RenewalReasons selfSignedRenewalReasons(std::string_view commonName, const std::vector<std::string>& names,
                                        std::string_view host, bool requireSANs, int renewBeforeDays,
                                        const trust::Certificate& current, base::Time now) {
    RenewalReasons out;
    if (!supportedSelfSignedKey(current))
        out.Reasons.emplace_back("the active certificate does not use a supported RSA or NIST ECC key");
    if (!supportedSelfSignedSignature(current))
        out.Reasons.emplace_back("the active certificate does not use a supported SHA-2 signature");
    // Being outside the validity period gives only that reason, since the expiry window is checked
    // only for a currently valid certificate. Example: with renewBeforeDays 30 and NotAfter 20
    // days away, now plus 30 days passes NotAfter, so renewal is due. With 0, only invalidity
    // triggers it.
    if (now < current.NotBefore || now > current.NotAfter) {
        out.Reasons.emplace_back("the active certificate is not currently valid");
    } else if (now + std::chrono::hours(24) * renewBeforeDays > current.NotAfter) {
        out.Reasons.push_back(fmt::format("the active certificate expires within {} day(s)", renewBeforeDays));
    }
    if (!base::equalFoldASCII(current.CommonName, commonName))
        out.Reasons.push_back(fmt::format("the active certificate common name is not {}", base::quote(commonName)));
    // Identity issues become renewal reasons. Identity notes are passed on as warnings without
    // forcing renewal.
    auto identity = certificateIdentityIssues(commonName, names, host, requireSANs, current);
    out.Reasons.insert(out.Reasons.end(), identity.Issues.begin(), identity.Issues.end());
    out.Notes = std::move(identity.Notes);
    return out;
}

base::Result<CreatedSelfSigned> validateCreatedSelfSigned(base::ByteView der, std::string_view commonName,
                                                          const std::vector<std::string>& names, bool requireSANs,
                                                          std::string_view host, base::Time notBefore,
                                                          base::Time notAfter, base::Time now) {
    auto c = trust::Describe(der);
    if (!c) return base::fail(c.error());
    if (!c->SelfSigned) return base::fail("camera returned a certificate that is not self-signed");
    if (!supportedSelfSignedKey(*c))
        return base::fail("camera returned a certificate without a supported RSA or NIST ECC key");
    if (!supportedSelfSignedSignature(*c))
        return base::fail("camera returned a certificate without a supported SHA-2 signature");
    if (now < c->NotBefore || now > c->NotAfter)
        return base::fail("camera returned a certificate that is not currently valid");
    // Example: a NotBefore 200 s away from the requested value passes, and one 400 s away fails.
    const auto within = [](base::Time a, base::Time b) {
        const base::Duration d = a - b;
        return d <= kValiditySlack && d >= -kValiditySlack;
    };
    if (!within(c->NotBefore, notBefore) || !within(c->NotAfter, notAfter))
        return base::fail("camera returned a certificate with a different validity period from the request");
    if (!base::equalFoldASCII(c->CommonName, commonName))
        return base::fail(fmt::format("camera returned common name {} instead of {}", base::quote(c->CommonName),
                                      base::quote(commonName)));
    auto identity = certificateIdentityIssues(commonName, names, host, requireSANs, *c);
    if (!identity.Issues.empty())
        return base::fail(
            fmt::format("camera returned an unacceptable certificate: {}", fmt::join(identity.Issues, "; ")));
    return CreatedSelfSigned{.Description = std::move(*c), .Notes = std::move(identity.Notes)};
}

base::Result<SetupResult> Manager::SelfSigned(const base::Context& ctx, const SelfSignedRequest& request,
                                              const ConfirmFingerprint& confirm) const {
    auto conn = connect(ctx);
    if (!conn) return base::fail(conn.error());
    auto inspection = Inspect(ctx);
    if (!inspection) return base::fail(inspection.error());

    // Only zero or one TLS assignment is handled. With one, its leaf must be self-signed, because
    // this operation replaces that assignment.
    std::optional<AssignedIdentity> identity;
    if (inspection->AssignedPathIDs.size() > 1)
        return base::fail(
            "camera has multiple TLS assignments; remove or consolidate them before managing one "
            "self-signed identity");
    if (inspection->AssignedPathIDs.size() == 1) {
        auto found = findAssignedIdentity(inspection->AssignedPathIDs.front(), *inspection);
        if (!found) return base::fail(found.error());
        if (!found->Leaf.Description.SelfSigned)
            return base::fail("the active certificate is not self-signed; use CA enrollment and rotation instead");
        identity = std::move(*found);
    }

    auto port = httpsPort(inspection->Protocols, request.HTTPSPort);
    if (!port) return base::fail(port.error());
    // ValidDays 0 means the 365-day default. RenewBeforeDays defaults to 30 when absent, and 0 is
    // allowed.
    const int validDays = request.ValidDays == 0 ? kDefaultValidDays : request.ValidDays;
    if (validDays < 1 || validDays > kMaxDays) return base::fail("valid days must be between 1 and 3650");
    const int renewBefore = request.RenewBeforeDays.value_or(kDefaultRenewBeforeDays);
    if (renewBefore < 0 || renewBefore > kMaxDays) return base::fail("renew-before days must be between 0 and 3650");

    const std::string host = conn->device.host;
    std::string commonName(base::trimSpace(request.CommonName));
    // The common name is the trimmed request, else the current leaf's common name, else the host.
    if (commonName.empty() && identity) commonName = identity->Leaf.Description.CommonName;
    if (commonName.empty()) commonName = host;

    // The host is always requested first. Explicit SANs replace the current certificate's names.
    // Without them, a renewal carries over the current DNS and IP SANs, and a first creation asks
    // only for the host.
    std::vector<std::string> requested{host};
    if (!request.SANs.empty() || !identity) {
        requested.insert(requested.end(), request.SANs.begin(), request.SANs.end());
    } else {
        const trust::Certificate& current = identity->Leaf.Description;
        if (current.DNSNames) requested.insert(requested.end(), current.DNSNames->begin(), current.DNSNames->end());
        requested.insert(requested.end(), current.IPAddresses.begin(), current.IPAddresses.end());
    }
    auto checked = certificateExtensions(requested);
    if (!checked) return base::fail(checked.error());
    // From here on, the names returned by certificateExtensions are used, not the raw requested
    // list.
    const std::vector<std::string> names = std::move(checked->Names);

    std::vector<std::string> warnings;
    if (identity) {
        auto renewal = selfSignedRenewalReasons(commonName, names, host, request.RequireSANs, renewBefore,
                                                identity->Leaf.Description, clock().now());
        warnings = std::move(renewal.Notes);
        if (request.ForceRenewal) renewal.Reasons.emplace_back("renewal was explicitly requested");
        // With no reason to renew, the current identity is verified and kept instead of replaced.
        if (renewal.Reasons.empty())
            return verifyExistingSelfSigned(*this, ctx, *conn, *inspection, *identity, *port, std::move(warnings),
                                            confirm);
        for (const auto& reason : renewal.Reasons) progress("Self-signed certificate renewal required: " + reason);
    }

    const KeyAlgorithm algorithm = request.Algorithm.empty() ? KeyAlgorithm(kKeyAuto) : request.Algorithm;
    auto profile = resolveSelfSignedProfile(algorithm, inspection->Capabilities);
    if (!profile) return base::fail(profile.error());
    auto extensions = tlsCertificateExtensions(names, *profile);
    if (!extensions) return base::fail(extensions.error());

    const auto& keystore = inspection->Capabilities.Keystore;
    // Room for one more key, certificate and path is required even on rotation, because the old
    // identity stays on the camera while the new one is made.
    if (!hasRoom(keystore.MaximumKeys, countedKeys(inspection->Keys)) ||
        !hasRoom(keystore.MaximumCertificates, inspection->certificateObjects.size()) ||
        !hasRoom(keystore.MaximumPaths, inspection->Paths.size()))
        return base::fail("camera lacks temporary key, certificate, or path capacity for safe self-signed rotation");
    const int tlsMaximum = inspection->Capabilities.TLSServer.MaximumPaths;
    // Replacing an assignment needs no extra TLS slot; adding the first assignment needs one.
    if (tlsMaximum > 0 &&
        static_cast<std::size_t>(tlsMaximum) < inspection->AssignedPathIDs.size() + (identity ? 0 : 1))
        return base::fail("camera TLS assignment capacity is full");

    const onvif::SecurityClient& security = conn->security;
    selfSignedRun run(*conn, *inspection);

    progress("Creating a device-held " + profile->DisplayName + " key...");
    auto keyID = profile->create(ctx, security, kAlias);
    // The create may have taken effect despite the error, so the list is read back to adopt or
    // name a new key before undo runs.
    if (!keyID) {
        run.recoverKey();
        return base::fail(run.undo(keyID.error()));
    }
    run.made.keyID = *keyID;

    if (auto ready = waitForKey(ctx, clock(), security, *keyID, m_options.KeyTimeout); !ready)
        return base::fail(run.undo(ready.error()));

    // Whole seconds, as the request carries them: the check of the returned validity compares
    // with exactly what the camera was sent.
    const base::Time start = clock().now();
    // Both bounds are truncated to whole seconds. Example: a start 0.7 s past a whole second gives
    // a NotBefore of kBackdate before that whole second, and a NotAfter of exactly validDays days
    // after it.
    const base::Time notBefore = (start - kBackdate).truncateToSecond();
    const base::Time notAfter = (start + std::chrono::hours(24) * validDays).truncateToSecond();

    progress("Creating the self-signed camera certificate...");
    auto certificateID = security.CreateSelfSignedWithAlgorithm(ctx, *keyID, commonName, kAlias, notBefore, notAfter,
                                                                extensions->Extensions, profile->SignatureOID);
    if (!certificateID) {
        run.recoverCertificate();
        return base::fail(run.undo(certificateID.error()));
    }
    run.made.certificateID = *certificateID;

    // The certificate is read back from the camera, and every check below runs on that DER.
    auto object = security.GetCertificate(ctx, *certificateID);
    if (!object) return base::fail(run.undo(object.error()));
    auto der = object->DER();
    if (!der) return base::fail(run.undo(der.error()));

    // The clock is read again here, after key generation, so the validity check uses the moment
    // the certificate is examined.
    auto created = validateCreatedSelfSigned(*der, commonName, names, request.RequireSANs, host, notBefore, notAfter,
                                             clock().now());
    if (!created) return base::fail(run.undo(created.error()));
    warnings.insert(warnings.end(), created->Notes.begin(), created->Notes.end());
    if (auto key = validateLeafKeyProfile(&created->Description, *profile); !key)
        return base::fail(run.undo(key.error()));
    // Confirmation comes after all checks and before any path exists, so a refusal leaves only the
    // certificate and key to delete.
    if (confirm && !confirm(created->Description, CertificateOrigin::CreatedByThisRun))
        return base::fail(run.undo(base::Error("certificate fingerprint was not accepted")));

    // The new path holds only the new self-signed certificate.
    auto pathID = security.CreatePath(ctx, {*certificateID}, kAlias);
    if (!pathID) {
        run.recoverPath();
        return base::fail(run.undo(pathID.error()));
    }
    run.made.pathID = *pathID;

    // An existing identity has its assignment replaced; otherwise a new assignment is added.
    auto assigned =
        identity ? security.ReplaceAssignment(ctx, identity->Path.ID, *pathID) : security.AddAssignment(ctx, *pathID);
    if (!assigned) {
        // Note: the camera may have made the change before its answer was lost; deleting the path
        // then would take HTTPS's certificate away. Only the camera's own list decides.
        auto live = security.AssignedPaths(base::Context::background());
        if (!live) {
            return base::fail(base::Error::withCause(
                fmt::format("{}; the TLS assignment state is unknown (could not read it back: {}), so the new key {}, "
                            "certificate {} and path {} were kept",
                            assigned.error(), live.error(), base::quote(*keyID), base::quote(*certificateID),
                            base::quote(*pathID)),
                assigned.error()));
        }
        // If the new path is listed as assigned, the change took effect, so everything is kept.
        // Otherwise the run is undone.
        if (std::ranges::find(*live, *pathID) != live->end()) return base::fail(keepError(assigned.error()));
        return base::fail(run.undo(assigned.error()));
    }

    // Note: a camera may answer the assignment with success and change nothing. When a later step
    // fails, its own list says whether the new identity is really in use, and so kept, or undone.
    const auto keep = [&](const base::Error& err) {
        auto live = security.AssignedPaths(base::Context::background());
        // An unreadable list keeps everything, since the new path may already be in use.
        if (!live)
            return withSuffix(err, fmt::format("; the camera accepted the new assignment, which could not be read back "
                                               "({}); it was kept and HTTP remains enabled",
                                               live.error()));
        // If the new path is listed, it is in use and all is kept; otherwise undo deletes the key,
        // certificate and path.
        if (std::ranges::find(*live, *pathID) != live->end()) return keepError(err);
        return run.undo(withSuffix(err,
                                   "; the camera did not make the new assignment, so the new key, certificate and "
                                   "path were deleted again and HTTP remains enabled"));
    };
    // HTTPS is switched on only when it is not already enabled on the chosen port; HTTP is left as
    // it is.
    if (!httpsEnabledOnPort(inspection->Protocols, *port)) {
        progress("Certificate assigned. Enabling HTTPS while retaining HTTP...");
        if (auto on = conn->client->SetHTTPS(ctx, conn->deviceURL, true, *port); !on)
            return base::fail(keep(on.error()));
        if (auto stable = waitForHTTPSStateStable(ctx, *conn, true, kHTTPSStateBudget, clock()); !stable)
            return base::fail(keep(stable.error()));
    }
    // Compares against the exact DER read back from the camera, not the create answer.
    if (auto presented = waitForCertificate(ctx, host, static_cast<std::uint16_t>(*port), *der,
                                            inspection->Capabilities.ActivationTimeout(), clock());
        !presented)
        return base::fail(keep(presented.error()));
    auto pinned = verifyPinnedONVIF(ctx, conn->deviceURL, m_options.Username, m_options.Password, *port,
                                    m_options.Timeout, *der, m_options.Clock);
    if (!pinned) return base::fail(keep(pinned.error()));
    auto after = inspectHTTPSWithPin(ctx, *der, pinned->HTTPSURL);
    if (!after) return base::fail(keep(after.error()));

    // Action is "rotated" when an assignment was replaced, and "created" when one was added.
    return SetupResult{
        .Inspection = std::move(*after),
        .KeyID = *keyID,
        .CertificateID = *certificateID,
        .PathID = *pathID,
        .HTTPSURL = std::move(pinned->HTTPSURL),
        .Certificate = std::move(created->Description),
        .CreatedNewIdentity = true,
        .Action = identity ? "rotated" : "created",
        .Warnings = std::move(warnings),
    };
}

base::Json toJson(const SetupResult& r) {
    base::JsonObject o;
    o.set("inspection", toJson(r.Inspection));
    o.set("key_id", r.KeyID).set("certificate_id", r.CertificateID).set("path_id", r.PathID);
    o.set("https_url", r.HTTPSURL).set("certificate", certificateDescriptionJson(r.Certificate));
    o.set("created_new_identity", r.CreatedNewIdentity).set("action", r.Action);
    o.setList("warnings", r.Warnings, base::EmptyList::Omit);
    return o.build();
}

}  // namespace workflow
