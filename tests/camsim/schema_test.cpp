// SPDX-License-Identifier: Apache-2.0
// The camera's answers checked against the official ONVIF schemas, Envelope and header included.
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "camsim/fixture.h"
#include "support/onvif_schema.h"

namespace camsimtest {
namespace {

// Wraps the children in an element that carries the advanced security namespace attribute, and dev
// below does the same with the device namespace. Empty children still produce an explicit start
// and end tag.
std::string sec(std::string_view name, std::string_view children = {}) {
    return fmt::format("<{} {}>{}</{}>", name, kSecurity, children, name);
}
std::string dev(std::string_view name, std::string_view children = {}) {
    return fmt::format("<{} {}>{}</{}>", name, kDevice, children, name);
}

TEST(CamsimSchema, EveryAnswerValidates) {
    // Media signing is enabled so that its assignment operations answer, p1 starts out as a media
    // signing assignment, and AdvancedSecurity is listed as an addon.
    auto s = httpsScenario();
    s.capabilities.mediaSigning = true;
    s.capabilities.mediaSigningSupported = true;
    s.capabilities.userMediaSigningKeySupported = true;
    s.capabilities.autoDeleteKey = false;
    s.inventory.mediaSigningAssignments = {"p1"};
    s.services.addons = "AdvancedSecurity";
    auto cam = startCamera(s);
    Soap soap(*cam);

    // A sequence that exercises every operation; later steps use IDs the earlier ones returned.
    std::vector<std::pair<std::string, std::string>> answers;
    // Records each answer body under a name, in call order, for the two checks at the end; https
    // selects the camera's HTTPS port.
    auto run = [&](const std::string& name, const std::string& request, bool https = false) {
        auto r = soap.call(request, https);
        answers.emplace_back(name, r.body);
        return r;
    };
    run("GetSystemDateAndTime", dev("GetSystemDateAndTime"));
    run("GetServices", dev("GetServices", "<IncludeCapability>true</IncludeCapability>"));
    // The same request sent over HTTPS, which httpsScenario makes available.
    run("GetServices-https", dev("GetServices", "<IncludeCapability>false</IncludeCapability>"), true);
    run("GetDeviceInformation", dev("GetDeviceInformation"));
    run("GetNetworkProtocols", dev("GetNetworkProtocols"));
    run("SetNetworkProtocols",
        dev("SetNetworkProtocols", fmt::format("<NetworkProtocols><Name {0}>RTSP</Name><Enabled {0}>false</Enabled>"
                                               "<Port {0}>554</Port></NetworkProtocols>",
                                               kSchema)));
    run("GetServiceCapabilities", sec("GetServiceCapabilities"));
    const auto key =
        run("CreateECCKeyPair", sec("CreateECCKeyPair", "<EllipticCurve>secp256r1</EllipticCurve><Alias>a</Alias>"));
    // Later steps reuse this key ID. An empty ID would make them fault, which the fault check at
    // the end reports.
    const std::string keyId = text(key.body, "KeyID");
    // Key creation finishes in the background, so GetKeyStatus is polled until it reports ok
    // before the key is used for a CSR or a certificate.
    ASSERT_TRUE(eventually([&] {
        return text(soap.call(sec("GetKeyStatus", "<KeyID>" + keyId + "</KeyID>")).body, "KeyStatus") == "ok";
    }));
    run("GetKeyStatus", sec("GetKeyStatus", "<KeyID>" + keyId + "</KeyID>"));
    run("GetAllKeys", sec("GetAllKeys"));
    const std::string subjectAndAlg = "<Subject><CommonName>x</CommonName></Subject><KeyID>" + keyId + "</KeyID>";
    const std::string alg = "<SignatureAlgorithm><algorithm>1.2.840.10045.4.3.2</algorithm></SignatureAlgorithm>";
    run("CreatePKCS10CSR", sec("CreatePKCS10CSR", subjectAndAlg + alg));
    const auto self = run("CreateSelfSignedCertificate",
                          sec("CreateSelfSignedCertificate", subjectAndAlg + "<Alias>s</Alias>" + alg));
    const std::string certId = text(self.body, "CertificateID");
    const auto state = cam->state();
    // Re-uploads the DER of c1, a certificate already in the inventory, as read back from the
    // camera's state.
    run("UploadCertificate",
        sec("UploadCertificate",
            "<Certificate>" + base::base64Encode(state.certificate("c1")->der) + "</Certificate>"));
    run("GetCertificate", sec("GetCertificate", "<CertificateID>" + certId + "</CertificateID>"));
    run("GetAllCertificates", sec("GetAllCertificates"));
    const auto path = run("CreateCertificationPath",
                          sec("CreateCertificationPath", "<CertificateIDs><CertificateID>" + certId +
                                                             "</CertificateID></CertificateIDs><Alias>p</Alias>"));
    const std::string pathId = text(path.body, "CertificationPathID");
    const std::string pathArg = "<CertificationPathID>" + pathId + "</CertificationPathID>";
    run("GetCertificationPath", sec("GetCertificationPath", pathArg));
    run("GetAllCertificationPaths", sec("GetAllCertificationPaths"));
    // Moves the TLS server assignment from the existing path p1 to the new path.
    run("ReplaceServerCertificateAssignment",
        sec("ReplaceServerCertificateAssignment",
            "<OldCertificationPathID>p1</OldCertificationPathID><NewCertificationPathID>" + pathId +
                "</NewCertificationPathID>"));
    run("GetAssignedServerCertificates", sec("GetAssignedServerCertificates"));
    // The new path is removed as a server assignment, added back, then added and removed as a
    // media signing assignment, so it ends up still assigned as a server certificate.
    run("RemoveServerCertificateAssignment", sec("RemoveServerCertificateAssignment", pathArg));
    run("AddServerCertificateAssignment", sec("AddServerCertificateAssignment", pathArg));
    run("AddMediaSigningCertificateAssignment", sec("AddMediaSigningCertificateAssignment", pathArg));
    run("GetAssignedMediaSigningCertificates", sec("GetAssignedMediaSigningCertificates"));
    run("RemoveMediaSigningCertificateAssignment", sec("RemoveMediaSigningCertificateAssignment", pathArg));
    // Deleting the path while it is still a server assignment must fault; only after the second
    // removal does the delete succeed.
    run("ReferenceExists-fault", sec("DeleteCertificationPath", pathArg));
    run("RemoveServerCertificateAssignment-2", sec("RemoveServerCertificateAssignment", pathArg));
    run("DeleteCertificationPath", sec("DeleteCertificationPath", pathArg));
    // Teardown runs path, then certificate, then key, so each item is removed only after whatever
    // refers to it.
    run("DeleteCertificate", sec("DeleteCertificate", "<CertificateID>" + certId + "</CertificateID>"));
    run("DeleteKey", sec("DeleteKey", "<KeyID>" + keyId + "</KeyID>"));
    // With no token the SOAP Header is empty, so the camera must reject the request as
    // unauthenticated.
    auto unauthenticated = send({cam->httpPort()}, envelope(sec("GetAllKeys"), std::nullopt));
    ASSERT_TRUE(unauthenticated);
    answers.emplace_back("NotAuthorized-fault", unauthenticated->body);

    // Every step must have succeeded except the two deliberate faults.
    for (const auto& [name, body] : answers) {
        // An answer counts as a fault when faultCodes finds any code in it.
        const bool isFault = !faultCodes(body).empty();
        EXPECT_EQ(isFault, name.ends_with("-fault")) << name << ": " << body;
    }

    for (const auto& [name, body] : answers) {
        const auto v = support::validateOnvifMessage(body, true);
        EXPECT_TRUE(v.valid) << name << ":\n" << v.errors << "\n" << body;
    }
}

TEST(CamsimSchema, SetupDurationIsTheOneKnownDeviation) {
    auto s = plainScenario();
    s.capabilities.setupDuration = "PT45S";
    auto cam = startCamera(s);
    const auto r = Soap(*cam).call(sec("GetServiceCapabilities"));
    // The nonstandard attribute must actually be emitted, otherwise the failure below would prove
    // nothing.
    EXPECT_NE(r.body.find(R"(SetupDuration="PT45S")"), std::string::npos);
    const auto v = support::validateOnvifMessage(r.body, true);
    EXPECT_FALSE(v.valid);
    // Exactly one newline, and it is the last character, means the validator reported a single
    // line of errors.
    EXPECT_EQ(v.errors.find('\n'), v.errors.size() - 1) << "one complaint only:\n" << v.errors;
    EXPECT_NE(v.errors.find("attribute 'SetupDuration': The attribute 'SetupDuration' is not allowed."),
              std::string::npos)
        << v.errors;
}

}  // namespace
}  // namespace camsimtest
