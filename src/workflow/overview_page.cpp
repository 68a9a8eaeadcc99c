// SPDX-License-Identifier: Apache-2.0
#include "workflow/overview_page.h"

#include <fmt/format.h>

#include "base/text.h"
#include "base/time.h"

namespace workflow {

namespace {

std::string boolText(bool b) {
    return b ? "true" : "false";
}

std::string orNotAdvertised(std::string_view text) {
    return text.empty() ? std::string("not advertised") : std::string(text);
}

bool presented(const Inspection& inspection, const onvif::Certificate& object) {
    if (inspection.PresentedPathID.empty()) return false;
    for (const auto& path : inspection.Paths) {
        if (path.ID != inspection.PresentedPathID) continue;
        if (!path.CertificateIDs.empty() && path.CertificateIDs.front() == object.ID) return true;
    }
    return false;
}

std::string certificatesBlock(const Inspection& inspection) {
    if (inspection.Certificates.empty()) return "No certificates stored.\n";
    std::string out;
    for (const auto& c : inspection.Certificates) {
        out += fmt::format("- **{}**{}  \n  {}  \n  Expires {}  \n  `{}`\n", c.Object.Alias,
                           presented(inspection, c.Object) ? " (currently presented)" : "", c.Description.Subject,
                           base::formatDate(c.Description.NotAfter), c.Description.Fingerprint);
    }
    return out;
}

}  // namespace

std::string protocolDescription(const std::vector<onvif::NetworkProtocol>& protocols, std::string_view name) {
    for (const auto& p : protocols) {
        if (!base::equalFoldASCII(p.Name, name)) continue;
        if (!p.Enabled) return "Disabled";
        if (p.Ports.empty()) return "Enabled";
        return fmt::format("Enabled on {}", fmt::join(p.Ports, ", "));
    }
    return "Disabled";
}

std::string trustText(const std::optional<trust::Verification>& verdict) {
    if (!verdict) return "Not evaluated";
    if (verdict->SystemTrusted && verdict->Pinned) return "Trusted by this workstation and pinned by Vestrel";
    if (verdict->SystemTrusted) return "Trusted by this workstation";
    if (verdict->Pinned) return "Exact certificate pinned by Vestrel";
    if (verdict->NameMatches && verdict->TimeValid) return "Encrypted, identity requires pin or private CA trust";
    return "Certificate needs attention";
}

std::string overviewPage(const Inspection& inspection) {
    const auto& info = inspection.Information;
    const auto& keystore = inspection.Capabilities.Keystore;
    const std::string warnings = inspection.Warnings.empty() ? "None" : base::join(inspection.Warnings, "\n- ");
    std::string page = fmt::format(
        "## {} {}\n"
        "\n"
        "**Manufacturer:** {}  \n"
        "**Firmware:** {}  \n"
        "**Serial:** {}  \n"
        "**Connected through:** `{}`\n"
        "\n"
        "### Management transport\n"
        "\n"
        "**HTTP recovery route:** {}  \n"
        "**HTTPS:** {}  \n"
        "**Trust:** {}\n"
        "\n"
        "### Advanced Security\n"
        "\n"
        "**RSA key generation:** {}  \n"
        "**RSA lengths:** {}  \n"
        "**ECC key generation:** {}  \n"
        "**ECC curves:** {}  \n"
        "**CSR enrollment:** {}  \n"
        "**CSR signature OIDs:** {}  \n"
        "**Self-signed creation:** {}  \n"
        "**Objects:** {} key(s), {} certificate(s), {} path(s)\n"
        "\n"
        "### Certificates\n"
        "\n"
        "{}\n"
        "### Warnings\n"
        "\n"
        "- {}",
        info.Manufacturer, info.Model, info.Manufacturer, info.FirmwareVersion, info.SerialNumber, inspection.DeviceURL,
        protocolDescription(inspection.Protocols, "HTTP"), inspection.HTTPS ? "Enabled" : "Disabled",
        trustText(inspection.HTTPS), boolText(keystore.RSAKeyGeneration), orNotAdvertised(keystore.RSAKeyLengths),
        boolText(keystore.ECCKeyGeneration), orNotAdvertised(keystore.EllipticCurves), boolText(keystore.PKCS10),
        keystore.SignatureAlgorithms.empty() ? std::string("not advertised")
                                             : base::join(keystore.SignatureAlgorithms, " "),
        boolText(keystore.SelfSigned), inspection.Keys.size(), inspection.Certificates.size(), inspection.Paths.size(),
        certificatesBlock(inspection), warnings);
    if (!inspection.Addons.empty()) page += "\n\n**Advertised Add-ons:** " + base::join(inspection.Addons, ", ");
    return page;
}

}  // namespace workflow
