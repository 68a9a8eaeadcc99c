// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "onvif/device.h"
#include "onvif/security.h"
#include "trust/certificate.h"
#include "trust/verification.h"

namespace workflow {

// A stored certificate that could be decoded, with its description.
struct InventoryCertificate {
    onvif::Certificate Object;
    trust::Certificate Description;
};

// One camera's TLS state as read by Manager::Inspect.
struct Inspection {
    std::vector<std::string> Addons;  // every service's add-ons, in service order
    std::string DeviceURL;            // canonical
    std::string SecurityURL;          // the accepted Advanced Security address
    onvif::DeviceInformation Information;
    onvif::Capabilities Capabilities;
    std::vector<onvif::NetworkProtocol> Protocols;
    std::vector<onvif::Key> Keys;
    std::vector<InventoryCertificate> Certificates;  // only those that decoded and described
    std::vector<onvif::Path> Paths;
    std::vector<std::string> AssignedPathIDs;      // TLS server assignments, sorted
    std::vector<std::string> MediaSigningPathIDs;  // camera order; empty without Media Signing
    std::optional<trust::Verification> HTTPS;      // the live verdict, Pinned set against the saved pin
    std::string PresentedPathID;                   // the path whose leaf HTTPS presents
    std::vector<std::string> Warnings;             // in the order they arose
    // Every certificate object as GetCertificates returned it, also those that did not describe.
    // Not written to JSON.
    std::vector<onvif::Certificate> certificateObjects;
};

[[nodiscard]] base::Json toJson(const InventoryCertificate& c);
[[nodiscard]] base::Json toJson(const Inspection& i);
// The trust records as they appear inside an inspection; the DER is never written.
[[nodiscard]] base::Json certificateDescriptionJson(const trust::Certificate& c);
[[nodiscard]] base::Json verificationJson(const trust::Verification& v);

}  // namespace workflow
