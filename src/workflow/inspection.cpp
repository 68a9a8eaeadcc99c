// SPDX-License-Identifier: Apache-2.0
#include "workflow/inspection.h"

#include <algorithm>
#include <chrono>
#include <map>

#include <fmt/format.h>

#include "base/text.h"
#include "trust/fetch_peer.h"
#include "workflow/https_wait.h"
#include "workflow/manager.h"
#include "workflow/media_signing_assignment.h"

namespace workflow {

namespace {

// A certificate whose NotAfter falls within 30 days of now gets an "expires on" warning instead of
// an "expired on" one.
constexpr auto kExpiryWarningWindow = std::chrono::days(30);

// Step 11 of an inspection: describe every stored certificate, warn about the ones that do not
// decode or are close to expiry, and remember the DER of each described one by its ID.
void describeCertificates(Inspection& out, std::map<std::string, base::Bytes>& derByID, base::Time now) {
    for (const auto& object : out.certificateObjects) {
        // A certificate that yields no DER, or cannot be described, adds a warning and is left out
        // of both Certificates and derByID, so it can never be matched to the live leaf.
        auto der = object.DER();
        if (!der) {
            out.Warnings.push_back(der.error().text());
            continue;
        }
        auto description = trust::Describe(*der);
        if (!description) {
            out.Warnings.push_back(description.error().text());
            continue;
        }
        // With insert_or_assign, a repeated ID keeps the DER of the last object carrying it.
        derByID.insert_or_assign(object.ID, std::move(*der));
        const base::Time notAfter = description->NotAfter;
        out.Certificates.push_back(InventoryCertificate{object, std::move(*description)});
        // NotAfter yesterday gives "expired on", 10 days ahead gives "expires on", and 40 days
        // ahead gives no warning.
        if (now > notAfter) {
            out.Warnings.push_back(
                fmt::format("certificate {} expired on {}", base::quote(object.Alias), base::formatDate(notAfter)));
        } else if (now + kExpiryWarningWindow > notAfter) {
            out.Warnings.push_back(
                fmt::format("certificate {} expires on {}", base::quote(object.Alias), base::formatDate(notAfter)));
        }
    }
}

}  // namespace

// Each read before the live HTTPS check aborts the whole inspection on failure; from that check
// on, problems only become warnings.
base::Result<Inspection> Manager::Inspect(const base::Context& ctx) const {
    progress("Contacting the camera and locating Advanced Security...");
    // The warnings gathered while connecting open the result's Warnings list.
    auto conn = connect(ctx);
    if (!conn) return base::fail(conn.error());
    const onvif::Client& client = *conn->client;

    progress("Reading camera identity...");
    auto information = client.GetDeviceInformation(ctx, conn->deviceURL);
    if (!information) return base::wrapFail("read device information", information.error());

    progress("Reading HTTP and HTTPS protocol settings...");
    auto protocols = client.GetNetworkProtocols(ctx, conn->deviceURL);
    if (!protocols) return base::wrapFail("read network protocols", protocols.error());

    progress("Reading Advanced Security capabilities...");
    auto capabilities = conn->security.GetCapabilities(ctx);
    if (!capabilities) return base::wrapFail("read Advanced Security capabilities", capabilities.error());

    progress("Reading camera-held keys...");
    auto keys = conn->security.GetKeys(ctx);
    if (!keys) return base::wrapFail("read camera keys", keys.error());

    progress("Reading stored certificates...");
    auto certificates = conn->security.GetCertificates(ctx);
    if (!certificates) return base::wrapFail("read camera certificates", certificates.error());

    progress("Reading certification paths...");
    auto paths = conn->security.GetPaths(ctx);
    if (!paths) return base::wrapFail("read certification paths", paths.error());

    progress("Reading active TLS server assignments...");
    auto assigned = conn->security.AssignedPaths(ctx);
    if (!assigned) return base::wrapFail("read TLS assignments", assigned.error());

    std::vector<std::string> mediaSigningPaths;
    // Media Signing assignments are read only when the capabilities report support; otherwise the
    // list stays empty and is omitted from JSON.
    if (capabilities->MediaSigning.Supported) {
        progress("Reading Media Signing assignments...");
        auto signing = conn->security.AssignedMediaSigningPaths(ctx);
        if (!signing) return base::wrapFail("read Media Signing assignments", signing.error());
        // The ID list is checked for shape before it is kept, and a failure there also aborts the
        // inspection.
        if (auto shape = mediaSigningAssignmentIDs(*signing); !shape)
            return base::wrapFail("read Media Signing assignments", shape.error());
        mediaSigningPaths = std::move(*signing);
    }

    Inspection out;
    out.Warnings = conn->warnings;
    out.DeviceURL = conn->deviceURL;
    out.SecurityURL = conn->securityURL;
    out.Information = std::move(*information);
    out.Capabilities = std::move(*capabilities);
    out.Protocols = std::move(*protocols);
    out.Keys = std::move(*keys);
    out.Paths = std::move(*paths);
    out.AssignedPathIDs = std::move(*assigned);
    out.MediaSigningPathIDs = std::move(mediaSigningPaths);
    // The raw certificate objects are kept so describeCertificates can fill Certificates from
    // them.
    out.certificateObjects = std::move(*certificates);
    // Add-ons of every service are appended in service order, duplicates included.
    for (const auto& service : conn->services)
        out.Addons.insert(out.Addons.end(), service.Addons.begin(), service.Addons.end());

    // One clock supplies now for both the expiry warnings and the live verification.
    const base::Clock& wallClock = clock();
    std::map<std::string, base::Bytes> derByID;
    describeCertificates(out, derByID, wallClock.now());

    // The live certificate is fetched only when HTTPS is reported enabled; otherwise HTTPS stays
    // unset.
    if (const auto* https = findHTTPS(out.Protocols); https && https->Enabled) {
        progress("Checking the live HTTPS certificate...");
        const std::string& host = conn->device.host;
        // Passing 0 takes the camera's first HTTPS port, or 443 when it lists none.
        const auto port = httpsPort(out.Protocols, 0);
        if (!port) {
            out.Warnings.push_back(port.error().text());
        } else if (auto chain = trust::FetchPeer(ctx, host, static_cast<std::uint16_t>(*port)); !chain) {
            out.Warnings.push_back(chain.error().text());
        } else if (auto verdict = trust::Verify(host, *chain, std::nullopt, wallClock.now()); !verdict) {
            out.Warnings.push_back(verdict.error().text());
        } else {
            const base::Bytes& leaf = chain->front();
            // With no saved pin, Pinned keeps the value Verify gave it; with a pin, it becomes an
            // exact byte comparison against the leaf.
            if (!m_options.PinDER.empty()) {
                verdict->Pinned = leaf == m_options.PinDER;
                if (!verdict->Pinned)
                    out.Warnings.push_back("the camera certificate does not match its saved Vestrel pin");
            }
            out.HTTPS = std::move(*verdict);
            // A path counts as presented when the DER of its first certificate ID equals the live
            // leaf. The first such path wins, and a path whose first certificate failed to decode
            // never matches.
            for (const auto& path : out.Paths) {
                if (path.CertificateIDs.empty()) continue;
                const auto found = derByID.find(path.CertificateIDs.front());
                if (found != derByID.end() && found->second == leaf) {
                    out.PresentedPathID = path.ID;
                    break;
                }
            }
        }
    }

    // Sorting makes the order of the assigned IDs independent of the camera; the other lists keep
    // camera order.
    std::sort(out.AssignedPathIDs.begin(), out.AssignedPathIDs.end());
    return out;
}

// A fresh manager differs only in device URL and pin, so the live leaf is checked against pinDER;
// this manager's options are untouched.
base::Result<Inspection> Manager::inspectHTTPSWithPin(const base::Context& ctx, base::ByteView pinDER,
                                                      std::string_view httpsURL) const {
    Options pinned = m_options;
    pinned.DeviceURL = std::string(httpsURL);
    pinned.PinDER.assign(pinDER.begin(), pinDER.end());
    return New(std::move(pinned)).Inspect(ctx);
}

// dns_names is written whenever the value is set, even when empty, and left out when unset;
// public_key_curve is left out when empty.
base::Json certificateDescriptionJson(const trust::Certificate& c) {
    base::JsonObject o;
    o.set("subject", c.Subject).set("issuer", c.Issuer).set("common_name", c.CommonName);
    if (c.DNSNames) o.setList("dns_names", *c.DNSNames, base::EmptyList::Array);
    o.setList("ip_addresses", c.IPAddresses, base::EmptyList::Array);
    o.set("serial", c.Serial);
    o.set("not_before", base::jsonTime(c.NotBefore)).set("not_after", base::jsonTime(c.NotAfter));
    o.set("fingerprint", c.Fingerprint).set("self_signed", c.SelfSigned);
    o.set("public_key_algorithm", c.PublicKeyAlgorithm).set("public_key_bits", c.PublicKeyBits);
    o.set("signature_algorithm", c.SignatureAlgorithm).setOmitEmpty("public_key_curve", c.PublicKeyCurve);
    return o.build();
}

// trust_error appears only when it is non-empty.
base::Json verificationJson(const trust::Verification& v) {
    base::JsonObject o;
    o.set("certificate", certificateDescriptionJson(v.Certificate));
    o.set("name_matches", v.NameMatches).set("time_valid", v.TimeValid);
    o.set("system_trusted", v.SystemTrusted).set("pinned", v.Pinned);
    o.setOmitEmpty("trust_error", v.TrustError);
    return o.build();
}

base::Json toJson(const InventoryCertificate& c) {
    base::JsonObject o;
    o.set("object", onvif::toJson(c.Object)).set("description", certificateDescriptionJson(c.Description));
    return o.build();
}

// Keys set with EmptyList::Omit (addons, media signing IDs, warnings) disappear when empty, and
// the other lists are always arrays; https is missing when no live check succeeded.
base::Json toJson(const Inspection& i) {
    base::JsonObject o;
    o.setList("addons", i.Addons, base::EmptyList::Omit);
    o.set("device_url", i.DeviceURL).set("security_url", i.SecurityURL);
    o.set("information", toJson(i.Information)).set("capabilities", toJson(i.Capabilities));
    o.setList("protocols", i.Protocols, base::EmptyList::Array);
    o.setList("keys", i.Keys, base::EmptyList::Array);
    o.setList("certificates", i.Certificates, base::EmptyList::Array);
    o.setList("paths", i.Paths, base::EmptyList::Array);
    o.setList("assigned_path_ids", i.AssignedPathIDs, base::EmptyList::Array);
    o.setList("media_signing_path_ids", i.MediaSigningPathIDs, base::EmptyList::Omit);
    if (i.HTTPS) o.set("https", verificationJson(*i.HTTPS));
    o.setOmitEmpty("presented_path_id", i.PresentedPathID);
    o.setList("warnings", i.Warnings, base::EmptyList::Omit);
    return o.build();
}

}  // namespace workflow
