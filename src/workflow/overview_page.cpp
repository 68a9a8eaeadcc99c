// SPDX-License-Identifier: Apache-2.0
#include "workflow/overview_page.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"
#include "base/time.h"

namespace workflow {

namespace {

// Line breaks (CR LF counts as one), other control characters and the Unicode line and paragraph
// separators: each would end the camera's text line and let it start blocks of its own.
bool breaksLine(char32_t c) {
    // Covers C0 controls (tab included, being below 0x20), DEL, the C1 range and U+2028/U+2029.
    return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029;
}

// Walks the text rune by rune. Bytes that do not decode are copied unchanged, and each breaking
// character becomes one space. Example: "a\r\nb" gives "a b", while "a\n\nb" gives "a  b".
std::string oneLine(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto r = base::decodeRune(text.substr(i));
        if (r.valid && breaksLine(r.rune)) {
            // Advancing past the LF here, then by the CR's own size below, consumes both bytes, so
            // CR LF yields a single space.
            if (r.rune == U'\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            out += ' ';
        } else {
            out.append(text.substr(i, r.size));
        }
        i += r.size;
    }
    return out;
}

bool alwaysEscaped(char c) {
    switch (c) {
        case '\\':  // escapes
        case '`':   // code
        case '*':
        case '_':  // emphasis, thematic breaks
        case '~':  // strikethrough
        case '[':
        case ']':  // links and images
        case '<':
        case '>':  // HTML, comments, autolinks, block quotes
        case '&':  // entities
        case '#':  // headings, also a heading's closing sequence
        case '|':  // tables
        case '@':  // bare e-mail addresses become links
            return true;
        default:
            return false;
    }
}

std::string boolText(bool b) {
    return b ? "true" : "false";
}

std::string orNotAdvertised(std::string_view text) {
    return text.empty() ? std::string("not advertised") : std::string(text);
}

// An object counts as presented only when it is the first certificate, the leaf, of the path the
// camera reports presenting.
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
        // Two trailing spaces end each line with a Markdown hard break. This keeps alias, subject,
        // expiry and fingerprint on separate lines inside one list item.
        out += fmt::format("- **{}**{}  \n  {}  \n  Expires {}  \n  {}\n", markdownText(c.Object.Alias),
                           presented(inspection, c.Object) ? " (currently presented)" : "",
                           markdownText(c.Description.Subject), base::formatDate(c.Description.NotAfter),
                           markdownCode(c.Description.Fingerprint));
    }
    return out;
}

std::vector<std::string> markdownTexts(const std::vector<std::string>& texts) {
    std::vector<std::string> out;
    out.reserve(texts.size());
    for (const auto& t : texts) out.push_back(markdownText(t));
    return out;
}

}  // namespace

// Works on the one-line form, so the line-start rules need to look only at the first non-space
// character.
std::string markdownText(std::string_view text) {
    const std::string line = oneLine(text);
    // Block markers only act at the start of a line, which a field may be (a list item's next line).
    const std::size_t first = std::min(line.find_first_not_of(' '), line.size());
    std::size_t digitsEnd = first;
    while (digitsEnd < line.size() && line[digitsEnd] >= '0' && line[digitsEnd] <= '9') ++digitsEnd;
    // Ordered-list markers take one to nine digits. So "123. x" is escaped at the dot, while a run
    // of ten digits is left alone.
    const bool orderedMarker = digitsEnd > first && digitsEnd - first <= 9;

    std::string out;
    out.reserve(line.size() + line.size() / 8);
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        const char next = i + 1 < line.size() ? line[i + 1] : ' ';
        bool escape = alwaysEscaped(c);
        // Bare "http://..." and "www...." become links too.
        if (c == ':' && line.compare(i + 1, 2, "//") == 0) escape = true;
        if (c == '.' && i >= 3 && base::equalFoldASCII(std::string_view(line).substr(i - 3, 3), "www")) escape = true;
        // "- x", "+ x", "---" and "===" (list items, thematic breaks, heading underlines).
        if (i == first && (c == '-' || c == '+' || c == '=') && (next == ' ' || next == c)) escape = true;
        // "1. x" and "1) x".
        if (orderedMarker && i == digitsEnd && (c == '.' || c == ')') && next == ' ') escape = true;
        if (escape) out += '\\';
        out += c;
    }
    return out;
}

std::string markdownCode(std::string_view text) {
    const std::string line = oneLine(text);
    std::size_t longest = 0;
    // Finds the longest run of backticks. Example: "a``b" has a run of two, so it is fenced with
    // three backticks.
    for (std::size_t i = 0; i < line.size();) {
        std::size_t run = 0;
        while (i + run < line.size() && line[i + run] == '`') ++run;
        longest = std::max(longest, run);
        i += run == 0 ? 1 : run;
    }
    if (longest == 0) return "`" + line + "`";
    // A longer fence; the spaces keep a backtick at either end off the fence and are not shown.
    const std::string fence(longest + 1, '`');
    return fence + " " + line + " " + fence;
}

// Only the first protocol whose name matches decides; later entries with the same name are never
// read. An enabled entry with no ports is just "Enabled".
std::string protocolDescription(const std::vector<onvif::NetworkProtocol>& protocols, std::string_view name) {
    for (const auto& p : protocols) {
        if (!base::equalFoldASCII(p.Name, name)) continue;
        if (!p.Enabled) return "Disabled";
        if (p.Ports.empty()) return "Enabled";
        return fmt::format("Enabled on {}", fmt::join(p.Ports, ", "));
    }
    return "Disabled";
}

// The checks run from strongest to weakest. A certificate that is both system-trusted and pinned
// gets the combined text; one with neither is judged by its name and time checks alone.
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
    // Joined with "\n- " because the template supplies the first "- ", so each warning becomes its
    // own list item.
    const std::string warnings =
        inspection.Warnings.empty() ? "None" : base::join(markdownTexts(inspection.Warnings), "\n- ");
    std::string page = fmt::format(
        "## {} {}\n"
        "\n"
        "**Manufacturer:** {}  \n"
        "**Firmware:** {}  \n"
        "**Serial:** {}  \n"
        "**Connected through:** {}\n"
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
        markdownText(info.Manufacturer), markdownText(info.Model), markdownText(info.Manufacturer),
        markdownText(info.FirmwareVersion), markdownText(info.SerialNumber), markdownCode(inspection.DeviceURL),
        protocolDescription(inspection.Protocols, "HTTP"), inspection.HTTPS ? "Enabled" : "Disabled",
        trustText(inspection.HTTPS), boolText(keystore.RSAKeyGeneration),
        orNotAdvertised(markdownText(keystore.RSAKeyLengths)), boolText(keystore.ECCKeyGeneration),
        orNotAdvertised(markdownText(keystore.EllipticCurves)), boolText(keystore.PKCS10),
        keystore.SignatureAlgorithms.empty() ? std::string("not advertised")
                                             : base::join(markdownTexts(keystore.SignatureAlgorithms), " "),
        boolText(keystore.SelfSigned), inspection.Keys.size(), inspection.Certificates.size(), inspection.Paths.size(),
        certificatesBlock(inspection), warnings);
    // The add-ons line is appended only when the camera lists any.
    if (!inspection.Addons.empty())
        page += "\n\n**Advertised Add-ons:** " + base::join(markdownTexts(inspection.Addons), ", ");
    return page;
}

}  // namespace workflow
