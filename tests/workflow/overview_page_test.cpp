// SPDX-License-Identifier: Apache-2.0
#include "workflow/overview_page.h"

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.h"

namespace workflow {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

// Builds a certificate description with only subject, expiry and fingerprint set, the three values
// the certificate list prints.
trust::Certificate described(std::string subject, base::Time notAfter, std::string fingerprint) {
    trust::Certificate c;
    c.Subject = std::move(subject);
    c.NotAfter = notAfter;
    c.Fingerprint = std::move(fingerprint);
    return c;
}

// A camera with two stored certificates, the second of which HTTPS presents through path "p2".
Inspection sampleInspection() {
    Inspection i;
    i.Addons = {"CustomA", "CustomB"};
    i.DeviceURL = "http://cam1/onvif/device_service";
    // Heading and fields come from these values: "Acme Cam 5" joins the first two, then firmware
    // and serial. "HW" never appears on the page.
    i.Information = {"Acme", "Cam 5", "5.1.0", "SN42", "HW"};
    // Each protocol is a name, an enabled flag and its ports. HTTP with two ports gives "Enabled
    // on 80, 8080".
    i.Protocols = {{"HTTP", true, {80, 8080}}, {"HTTPS", true, {443}}};
    auto& ks = i.Capabilities.Keystore;
    ks.RSAKeyGeneration = true;
    ks.RSAKeyLengths = "2048 3072";
    ks.ECCKeyGeneration = false;
    // An empty curve string renders as "not advertised".
    ks.EllipticCurves = "";
    ks.PKCS10 = true;
    ks.SignatureAlgorithms = {"1.2.840.113549.1.1.11", "1.2.840.10045.4.3.2"};
    ks.SelfSigned = false;
    // Keys appear only as the count in the Objects line.
    i.Keys = {{.ID = "k1"}, {.ID = "k2"}};
    i.Certificates = {
        {{.ID = "c1", .Alias = "Old"}, described("CN=old", base::Time::fromCivil(2025, 1, 31, 23, 59, 59), "AA:01")},
        {{.ID = "c2", .Alias = ""}, described("CN=cam1,O=Acme", base::Time::fromCivil(2027, 6, 1), "BB:02")},
    };
    // Each path is an ID, an alias and certificate IDs with the leaf first. p2's leaf is c2, and
    // c1 is its issuer.
    i.Paths = {{"p1", "old", {"c1"}}, {"p2", "new", {"c2", "c1"}}};
    trust::Verification v;
    // Only Pinned is set, which gives the wording "Exact certificate pinned by Vestrel".
    v.Pinned = true;
    i.HTTPS = v;
    i.PresentedPathID = "p2";
    i.Warnings = {"first warning", "second warning"};
    return i;
}

// The expected page uses "  \n" (a Markdown hard break) inside a section and a bare "\n" on each
// section's last line. Sections are separated by an empty line, and the page has no trailing
// newline.
TEST(OverviewPage, RendersEverySectionInOrder) {
    const std::string want =
        "## Acme Cam 5\n"
        "\n"
        "**Manufacturer:** Acme  \n"
        "**Firmware:** 5.1.0  \n"
        "**Serial:** SN42  \n"
        "**Connected through:** `http://cam1/onvif/device_service`\n"
        "\n"
        "### Management transport\n"
        "\n"
        "**HTTP recovery route:** Enabled on 80, 8080  \n"
        "**HTTPS:** Enabled  \n"
        "**Trust:** Exact certificate pinned by Vestrel\n"
        "\n"
        "### Advanced Security\n"
        "\n"
        "**RSA key generation:** true  \n"
        "**RSA lengths:** 2048 3072  \n"
        "**ECC key generation:** false  \n"
        "**ECC curves:** not advertised  \n"
        "**CSR enrollment:** true  \n"
        "**CSR signature OIDs:** 1.2.840.113549.1.1.11 1.2.840.10045.4.3.2  \n"
        "**Self-signed creation:** false  \n"
        "**Objects:** 2 key(s), 2 certificate(s), 2 path(s)\n"
        "\n"
        "### Certificates\n"
        "\n"
        "- **Old**  \n  CN=old  \n  Expires 2025-01-31  \n  `AA:01`\n"
        "- **** (currently presented)  \n  CN=cam1,O=Acme  \n  Expires 2027-06-01  \n  `BB:02`\n"
        "\n"
        "### Warnings\n"
        "\n"
        "- first warning\n"
        "- second warning\n"
        "\n"
        "**Advertised Add-ons:** CustomA, CustomB";
    // An empty alias gives an empty bold run.
    EXPECT_EQ(overviewPage(sampleInspection()), want);
}

// The HTTPS line follows the HTTPS verification, not the Protocols list. Resetting it gives
// "Disabled" and "Not evaluated" although HTTPS is still listed as enabled. With no add-ons, the
// add-ons line is left out, so the page ends at "- None".
TEST(OverviewPage, EmptyInventoryNoWarningsAndNoAddons) {
    Inspection i = sampleInspection();
    i.Certificates.clear();
    i.Warnings.clear();
    i.Addons.clear();
    i.HTTPS.reset();
    i.Capabilities.Keystore.SignatureAlgorithms.clear();
    const std::string page = overviewPage(i);
    EXPECT_THAT(page, HasSubstr("**HTTPS:** Disabled  \n**Trust:** Not evaluated\n"));
    EXPECT_THAT(page, HasSubstr("**CSR signature OIDs:** not advertised  \n"));
    EXPECT_THAT(page, HasSubstr("### Certificates\n\nNo certificates stored.\n\n### Warnings\n"));
    EXPECT_THAT(page, EndsWith("### Warnings\n\n- None"));
    EXPECT_THAT(page, Not(HasSubstr("Add-ons")));
}

// Only the first certificate of the presented path is marked. c1 is also the issuer in p2, but
// with p1 presented, c2 loses its mark, and its empty alias renders "- ****".
TEST(OverviewPage, MarksOnlyTheLeafOfThePresentedPath) {
    Inspection i = sampleInspection();
    i.PresentedPathID = "p1";  // c1 is the leaf of p1 (and only the issuer in p2)
    std::string page = overviewPage(i);
    EXPECT_THAT(page, HasSubstr("- **Old** (currently presented)  \n"));
    EXPECT_THAT(page, HasSubstr("- ****  \n"));

    // An empty presented path ID marks no certificate.
    i.PresentedPathID = "";
    page = overviewPage(i);
    EXPECT_THAT(page, Not(HasSubstr("currently presented")));
}

// The protocol is matched by name without regard to case, and the first match wins. Missing or
// disabled gives "Disabled" even with ports, and enabled with no ports gives plain "Enabled".
TEST(OverviewPage, ProtocolDescription) {
    using P = onvif::NetworkProtocol;
    struct Case {
        const char* name;
        std::vector<P> protocols;
        const char* want;
    };
    const Case cases[] = {
        {"not listed", {P{"RTSP", true, {554}}}, "Disabled"},
        {"disabled with ports", {P{"HTTP", false, {80}}}, "Disabled"},
        {"enabled without ports", {P{"HTTP", true, {}}}, "Enabled"},
        {"two ports", {P{"HTTP", true, {80, 8080}}}, "Enabled on 80, 8080"},
        {"first of that name, any case", {P{"http", true, {81}}, P{"HTTP", true, {82}}}, "Enabled on 81"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(protocolDescription(c.protocols, "HTTP"), c.want);
    }
}

// SystemTrusted wins, with the pin appended when both are set. Otherwise Pinned alone suffices,
// regardless of name and time. Otherwise both NameMatches and TimeValid are needed for the
// "Encrypted" wording, and any other mix needs attention.
TEST(OverviewPage, TrustWording) {
    struct Case {
        bool systemTrusted, pinned, nameMatches, timeValid;
        const char* want;
    };
    const Case cases[] = {
        {true, true, true, true, "Trusted by this workstation and pinned by Vestrel"},
        {true, false, false, false, "Trusted by this workstation"},
        {false, true, false, false, "Exact certificate pinned by Vestrel"},
        {false, false, true, true, "Encrypted, identity requires pin or private CA trust"},
        {false, false, true, false, "Certificate needs attention"},  // for example expired
        {false, false, false, true, "Certificate needs attention"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        trust::Verification v;
        v.SystemTrusted = c.systemTrusted;
        v.Pinned = c.pinned;
        v.NameMatches = c.nameMatches;
        v.TimeValid = c.timeValid;
        EXPECT_EQ(trustText(v), c.want);
    }
    EXPECT_EQ(trustText(std::nullopt), "Not evaluated");
}

TEST(OverviewPage, CameraTextIsInertMarkdown) {
    struct Case {
        const char* name;
        std::string_view in;
        const char* want;
    };
    const Case cases[] = {
        // Ordinary text keeps every byte.
        {"words", "Simulated Optics SIM-2100 Dome", "Simulated Optics SIM-2100 Dome"},
        {"version", "5.1.0-rc1 (build 7)", "5.1.0-rc1 (build 7)"},
        {"subject", "CN=cam1,O=Acme, L=Paris", "CN=cam1,O=Acme, L=Paris"},
        {"OID and hex", "1.2.840.10045.4.3.2 AA:01:FF", "1.2.840.10045.4.3.2 AA:01:FF"},
        {"beyond ASCII", "Caméra 東京 + - = 3.5", "Caméra 東京 + - = 3.5"},
        // Line breaks of every kind become one space each.
        {"line breaks",
         "a\r\nb\rc\nd\te\u2028f\xC2\x85"
         "g",
         "a b c d e f g"},
        {"forged line", "Acme\n\n**Trust:** Trusted", "Acme  \\*\\*Trust:\\*\\* Trusted"},
        {"HTML", "<a href=\"x\">y</a> <!-- z --> &lt;", "\\<a href=\"x\"\\>y\\</a\\> \\<!-- z --\\> \\&lt;"},
        {"code and links", "`c` [x](y) ![i](j)", "\\`c\\` \\[x\\](y) !\\[i\\](j)"},
        {"emphasis, tables", "_u_ ~s~ a|b \\", "\\_u\\_ \\~s\\~ a\\|b \\\\"},
        {"autolinks", "http://evil.test www.evil.test me@evil.test",
         "http\\://evil.test www\\.evil.test me\\@evil.test"},
        // Where a field starts a line, block markers would start blocks.
        {"heading", "# Trust", "\\# Trust"},
        {"bullet", "- Trust", "\\- Trust"},
        {"plus bullet", "  + x", "  \\+ x"},
        {"ordered", "1. x", "1\\. x"},
        {"ordered paren", "12) x", "12\\) x"},
        {"underline", "===", "\\==="},
        {"rule", "---", "\\---"},
        {"quote", "> x", "\\> x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(markdownText(c.in), c.want);
    }

    // With backticks in the content, the fence is one longer than the longest run. Here a run of
    // two gives a three-backtick fence, padded with spaces. The newline becomes a space, and empty
    // input gives two backticks.
    EXPECT_EQ(markdownCode("http://cam1/onvif/device_service"), "`http://cam1/onvif/device_service`");
    EXPECT_EQ(markdownCode(""), "``");
    EXPECT_EQ(markdownCode("a``b`\nc"), "``` a``b` c ```");
}

// The same hostile string goes into every field the camera supplies. The page must keep the
// ordinary page's line count and its number of lines starting with each structural prefix.
TEST(OverviewPage, HostileCameraCannotAddStructure) {
    const std::string hostile =
        "Acme\r\n**Trust:** Trusted by this workstation\n## Pwned\n- forged <a href=\"http://evil.test\">x</a> "
        "<!-- hidden --> `code` *em* [x](y)\n1. one";
    Inspection i = sampleInspection();
    i.Information = {hostile, hostile, hostile, hostile, hostile};
    for (auto& c : i.Certificates) {
        c.Object.Alias = hostile;
        c.Description.Subject = hostile;
    }
    i.Warnings = {hostile, hostile};
    i.Addons = {hostile};
    i.Capabilities.Keystore.RSAKeyLengths = hostile;
    i.Capabilities.Keystore.EllipticCurves = hostile;
    i.Capabilities.Keystore.SignatureAlgorithms = {hostile};

    // The baseline is the unmodified sample, rendered and split the same way.
    const auto ordinary = base::split(overviewPage(sampleInspection()), "\n");
    const std::string page = overviewPage(i);
    const auto lines = base::split(page, "\n");
    // The same lines: no heading, list item or trust line more, and no unescaped markup.
    EXPECT_EQ(lines.size(), ordinary.size());
    // "  " counts the indented certificate continuation lines, and "1" counts ordered-list items.
    for (const std::string_view start : {"#", "- ", "  ", "**Trust:**", "1"}) {
        SCOPED_TRACE(start);
        auto starting = [start](const std::vector<std::string>& ls) {
            return std::ranges::count_if(ls, [start](const std::string& l) { return l.starts_with(start); });
        };
        EXPECT_EQ(starting(lines), starting(ordinary));
    }
    // Each probe is active markup as it would appear unescaped. The escaped page contains "\`code"
    // and "http\:", so none of them may occur.
    for (const char* active : {" <!--", " <a", " [x](y)", " `code`", " *em*", "http://evil"})
        EXPECT_THAT(page, Not(HasSubstr(active)));
}

}  // namespace
}  // namespace workflow
