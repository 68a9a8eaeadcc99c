// SPDX-License-Identifier: Apache-2.0
#include "workflow/adopt.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"
#include "onvif/endpoint.h"
#include "workflow/https_wait.h"
#include "workflow/manager.h"
#include "workflow/self_signed.h"

namespace workflow {

namespace {

// Accepts the certificate a camera already serves over HTTPS, and plans and applies removal of its
// TLS server assignments. AdoptCurrent inspects the camera and requires a single assignment with
// HTTPS enabled. It lets the caller confirm the leaf and waits for the camera to present it, then
// verifies and inspects again over connections pinned to that leaf's DER. Removal has a preview
// step (PlanAssignmentRemoval) and an apply step (ApplyAssignmentRemoval). Both first confirm
// through recoveryConnection that the device and its Advanced Security service use plain HTTP with
// HTTP enabled, because apply switches HTTPS off. Plans travel as JSON with path IDs kept sorted
// so they compare directly.
const onvif::NetworkProtocol* findHTTP(const std::vector<onvif::NetworkProtocol>& protocols) {
    for (const auto& p : protocols) {
        if (base::equalFoldASCII(p.Name, "HTTP")) return &p;
    }
    return nullptr;
}

// Only the scheme counts: a URL that does not parse is treated as not plain HTTP, so removal is
// refused rather than risked.
bool plainHTTP(std::string_view url) {
    auto parsed = onvif::ParseDeviceURL(url);
    return parsed && parsed->scheme == "http";
}

// The connection of a removal, once the recovery route is confirmed.
base::Result<connection> recoveryConnection(const Manager& m, const base::Context& ctx) {
    // The configured URL is checked before connecting, so nothing is sent to a camera that was
    // dialled over HTTPS.
    if (!plainHTTP(m.options().DeviceURL))
        return base::fail("assignment removal must be performed through the camera's HTTP recovery URL");
    auto conn = m.connect(ctx);
    if (!conn) return base::fail(conn.error());
    // Note: with Advanced Security served over HTTPS, disabling HTTPS would cut off every later
    // request, this removal's and any inspection's.
    if (!plainHTTP(conn->securityURL))
        return base::fail(
            fmt::format("camera advertises Advanced Security at {}, not over HTTP, so assignment "
                        "removal would leave no recovery route",
                        base::quote(conn->securityURL)));
    // The route also needs the camera itself to report HTTP as enabled; a camera with no HTTP
    // entry in its protocol list is refused.
    auto protocols = conn->client->GetNetworkProtocols(ctx, conn->deviceURL);
    if (!protocols) return base::wrapFail("confirm HTTP recovery route", protocols.error());
    const auto* http = findHTTP(*protocols);
    if (!http || !http->Enabled) return base::fail("camera does not report an enabled HTTP recovery route");
    return conn;
}

}  // namespace

base::Result<AdoptResult> Manager::AdoptCurrent(const base::Context& ctx, const ConfirmFingerprint& confirm) const {
    auto inspection = Inspect(ctx);
    if (!inspection) return base::fail(inspection.error());
    auto device = onvif::ParseDeviceURL(inspection->DeviceURL);
    if (!device) return base::fail(device.error());
    // Zero or several assignments leave no single certificate to adopt, so both cases fail.
    if (inspection->AssignedPathIDs.size() != 1)
        return base::fail("adoption requires exactly one active TLS server assignment");
    auto identity = findAssignedIdentity(inspection->AssignedPathIDs.front(), *inspection);
    if (!identity) return base::fail(identity.error());
    const auto* https = findHTTPS(inspection->Protocols);
    if (!https || !https->Enabled)
        return base::fail("HTTPS is not enabled, so the assigned certificate cannot be adopted safely");
    // A port that cannot be determined stops adoption before the operator is asked to confirm
    // anything.
    auto port = httpsPort(inspection->Protocols, 0);
    if (!port) return base::fail(port.error());

    const trust::Certificate& leaf = identity->Leaf.Description;
    // A null callback skips confirmation; a callback returning false aborts before any further
    // network step.
    if (confirm && !confirm(leaf, CertificateOrigin::Existing))
        return base::fail("certificate fingerprint was not accepted");

    // Gets the dialled host, the HTTPS port, the leaf DER and the camera's announced activation
    // timeout; a failure here ends adoption before any pinned request is made.
    if (auto presented = waitForCertificate(ctx, device->host, static_cast<std::uint16_t>(*port), leaf.DER,
                                            inspection->Capabilities.ActivationTimeout(), clock());
        !presented)
        return base::fail(presented.error());
    // The ONVIF check and the final inspection both pin the leaf DER, and the inspection uses the
    // HTTPS URL that this pinned check returns.
    auto pinned = verifyPinnedONVIF(ctx, inspection->DeviceURL, m_options.Username, m_options.Password, *port,
                                    m_options.Timeout, leaf.DER, m_options.Clock);
    if (!pinned) return base::fail(pinned.error());
    auto after = inspectHTTPSWithPin(ctx, leaf.DER, pinned->HTTPSURL);
    if (!after) return base::fail(after.error());
    // The returned Certificate is the assigned leaf whose DER served as the pin.
    return AdoptResult{.Inspection = std::move(*after), .HTTPSURL = std::move(pinned->HTTPSURL), .Certificate = leaf};
}

base::Result<void> Manager::requireHTTPRecovery(const base::Context& ctx) const {
    // Only the outcome matters here; the connection is discarded and later steps open their own.
    auto conn = recoveryConnection(*this, ctx);
    if (!conn) return base::fail(conn.error());
    return {};
}

base::Result<AssignmentRemovalPlan> Manager::PlanAssignmentRemoval(const base::Context& ctx) const {
    // The route is checked before inspecting, so a camera without an HTTP recovery route yields no
    // plan at all.
    if (auto route = requireHTTPRecovery(ctx); !route) return base::fail(route.error());
    auto inspection = Inspect(ctx);
    if (!inspection) return base::fail(inspection.error());
    AssignmentRemovalPlan plan{.DeviceURL = inspection->DeviceURL, .PathIDs = inspection->AssignedPathIDs};
    // Sorted so that apply can compare the plan with a freshly sorted live list by plain equality.
    std::ranges::sort(plan.PathIDs);
    return plan;
}

base::Result<void> Manager::ApplyAssignmentRemoval(const base::Context& ctx, const AssignmentRemovalPlan& plan) const {
    // A plan read from a file or kept across a form change must not act on another camera whose
    // path IDs happen to coincide.
    auto device = onvif::ParseDeviceURL(m_options.DeviceURL);
    // The configured URL is parsed and rendered canonically before comparing with the plan's; a
    // URL that does not parse also counts as a different camera.
    if (!device || device->toString() != plan.DeviceURL)
        return base::fail(
            fmt::format("assignment-removal plan was made for {}; preview the removal again", plan.DeviceURL));
    // An empty plan succeeds without connecting, so applying a preview of nothing changes nothing
    // on the camera.
    if (plan.Empty()) return {};

    auto conn = recoveryConnection(*this, ctx);
    if (!conn) return base::fail(conn.error());
    auto live = conn->security.AssignedPaths(ctx);
    if (!live) return base::wrapFail("revalidate TLS assignments", live.error());
    std::vector<std::string> planned = plan.PathIDs;
    // Both sides are sorted, so order is irrelevant, but any added, missing or duplicated ID means
    // the camera no longer matches the preview.
    std::ranges::sort(*live);
    std::ranges::sort(planned);
    if (*live != planned) return base::fail("TLS assignments changed after preview; preview the removal again");

    auto protocols = conn->client->GetNetworkProtocols(ctx, conn->deviceURL);
    if (!protocols) return base::wrapFail("read HTTPS state before assignment removal", protocols.error());
    // HTTPS is switched off before its assignments go, and only when it is currently enabled; if
    // it is already off the removals run directly.
    if (const auto* https = findHTTPS(*protocols); https && https->Enabled) {
        progress("Disabling HTTPS before removing its certificate assignments...");
        // When the camera lists no HTTPS port, 443 is passed with the disable request.
        const int port = https->Ports.empty() ? 443 : https->Ports.front();
        if (auto off = conn->client->SetHTTPS(ctx, conn->deviceURL, false, port); !off)
            return base::wrapFail("disable HTTPS before assignment removal", off.error());
        // Waits within kHTTPSStateBudget for the camera to settle with HTTPS disabled; its failure
        // is returned unchanged.
        if (auto stable = waitForHTTPSStateStable(ctx, *conn, false, kHTTPSStateBudget, clock()); !stable)
            return stable;
    }
    // Removes in ascending ID order and stops at the first failure, leaving the later assignments
    // in place.
    for (const auto& id : planned) {
        progress("Removing TLS server assignment " + id + "...");
        if (auto removed = conn->security.RemoveAssignment(ctx, id); !removed)
            return base::wrapFail(fmt::format("remove TLS server assignment {}", id), removed.error());
    }
    return {};
}

base::Json toJson(const AdoptResult& r) {
    base::JsonObject o;
    o.set("inspection", toJson(r.Inspection)).set("https_url", r.HTTPSURL);
    o.set("certificate", certificateDescriptionJson(r.Certificate));
    return o.build();
}

base::Json toJson(const AssignmentRemovalPlan& p) {
    base::JsonObject o;
    // EmptyList::Array writes an empty plan as [] rather than omitting the key, so a written empty
    // plan still carries the "path_ids" key the parser requires.
    o.set("device_url", p.DeviceURL).setList("path_ids", p.PathIDs, base::EmptyList::Array);
    return o.build();
}

base::Result<AssignmentRemovalPlan> parseAssignmentRemovalPlan(std::string_view text) {
    // Parsing without exceptions yields a discarded value for malformed text, which is reported
    // the same way as valid JSON that is not an object.
    const auto json = base::Json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return base::fail("assignment-removal plan is not a JSON object");
    AssignmentRemovalPlan plan;
    bool sawURL = false;
    bool sawPaths = false;
    // Each key is checked as it comes: an unknown key, or a known key of the wrong type, fails the
    // whole plan.
    for (const auto& [key, value] : json.items()) {
        if (key == "device_url" && value.is_string()) {
            plan.DeviceURL = value.get<std::string>();
            sawURL = true;
        } else if (key == "path_ids" && value.is_array()) {
            for (const auto& id : value) {
                // One non-string element rejects the plan; strings are taken as they are,
                // duplicates included.
                if (!id.is_string()) return base::fail("assignment-removal plan: \"path_ids\" must hold strings");
                plan.PathIDs.push_back(id.get<std::string>());
            }
            sawPaths = true;
        } else if (key == "device_url" || key == "path_ids") {
            return base::fail(fmt::format("assignment-removal plan: {} has the wrong type", base::quote(key)));
        } else {
            return base::fail(fmt::format("assignment-removal plan: unknown key {}", base::quote(key)));
        }
    }
    if (!sawURL || !sawPaths) return base::fail("assignment-removal plan needs \"device_url\" and \"path_ids\"");
    // Sorted so that a hand-edited file compares the same way as one written by toJson.
    std::ranges::sort(plan.PathIDs);
    return plan;
}

}  // namespace workflow
