// SPDX-License-Identifier: Apache-2.0
// The camera's answers checked against the official ONVIF schemas with the shared validator.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/encoding.h"
#include "camsim/fixture.h"

namespace camsimtest {
namespace {

struct Verdict {
    int exitCode = -1;
    std::string output;
};

Verdict validate(const std::string& xml, const std::string& name) {
    const auto dir = std::filesystem::temp_directory_path() / ("camsim-schema-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto file = dir / (name + ".xml");
    std::ofstream(file, std::ios::binary) << xml;
    const std::string cmd = std::string(OV_ONVIF_VALIDATOR) + " --envelope '" + file.string() + "' 2>&1";
    Verdict v;
    FILE* pipe = ::popen(cmd.c_str(), "r");
    if (!pipe) return v;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) v.output.append(buf, n);
    const int status = ::pclose(pipe);
    v.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::filesystem::remove(file);
    return v;
}

std::string sec(std::string_view name, std::string_view children = {}) {
    return fmt::format("<{} {}>{}</{}>", name, kSecurity, children, name);
}
std::string dev(std::string_view name, std::string_view children = {}) {
    return fmt::format("<{} {}>{}</{}>", name, kDevice, children, name);
}

TEST(CamsimSchema, EveryAnswerValidates) {
    ASSERT_TRUE(std::filesystem::exists(OV_ONVIF_VALIDATOR)) << "validator missing: " << OV_ONVIF_VALIDATOR;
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
    auto run = [&](const std::string& name, const std::string& request, bool https = false) {
        auto r = soap.call(request, https);
        answers.emplace_back(name, r.body);
        return r;
    };
    run("GetSystemDateAndTime", dev("GetSystemDateAndTime"));
    run("GetServices", dev("GetServices", "<IncludeCapability>true</IncludeCapability>"));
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
    const std::string keyId = text(key.body, "KeyID");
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
    run("ReplaceServerCertificateAssignment",
        sec("ReplaceServerCertificateAssignment",
            "<OldCertificationPathID>p1</OldCertificationPathID><NewCertificationPathID>" + pathId +
                "</NewCertificationPathID>"));
    run("GetAssignedServerCertificates", sec("GetAssignedServerCertificates"));
    run("RemoveServerCertificateAssignment", sec("RemoveServerCertificateAssignment", pathArg));
    run("AddServerCertificateAssignment", sec("AddServerCertificateAssignment", pathArg));
    run("AddMediaSigningCertificateAssignment", sec("AddMediaSigningCertificateAssignment", pathArg));
    run("GetAssignedMediaSigningCertificates", sec("GetAssignedMediaSigningCertificates"));
    run("RemoveMediaSigningCertificateAssignment", sec("RemoveMediaSigningCertificateAssignment", pathArg));
    run("ReferenceExists-fault", sec("DeleteCertificationPath", pathArg));
    run("RemoveServerCertificateAssignment-2", sec("RemoveServerCertificateAssignment", pathArg));
    run("DeleteCertificationPath", sec("DeleteCertificationPath", pathArg));
    run("DeleteCertificate", sec("DeleteCertificate", "<CertificateID>" + certId + "</CertificateID>"));
    run("DeleteKey", sec("DeleteKey", "<KeyID>" + keyId + "</KeyID>"));
    auto unauthenticated = send({cam->httpPort()}, envelope(sec("GetAllKeys"), std::nullopt));
    ASSERT_TRUE(unauthenticated);
    answers.emplace_back("NotAuthorized-fault", unauthenticated->body);

    // Every step must have succeeded except the two deliberate faults.
    for (const auto& [name, body] : answers) {
        const bool isFault = !faultCodes(body).empty();
        EXPECT_EQ(isFault, name.ends_with("-fault")) << name << ": " << body;
    }

    // The validator is slow to start; a few run side by side.
    for (std::size_t first = 0; first < answers.size(); first += 4) {
        std::vector<std::future<Verdict>> batch;
        for (std::size_t i = first; i < std::min(first + 4, answers.size()); ++i) {
            batch.push_back(std::async(std::launch::async, validate, answers[i].second, answers[i].first));
        }
        for (std::size_t i = 0; i < batch.size(); ++i) {
            const auto v = batch[i].get();
            const auto& [name, body] = answers[first + i];
            EXPECT_EQ(v.exitCode, 0) << name << ":\n" << v.output << "\n" << body;
        }
    }
}

TEST(CamsimSchema, SetupDurationIsTheOneKnownDeviation) {
    ASSERT_TRUE(std::filesystem::exists(OV_ONVIF_VALIDATOR)) << "validator missing: " << OV_ONVIF_VALIDATOR;
    auto s = plainScenario();
    s.capabilities.setupDuration = "PT45S";
    auto cam = startCamera(s);
    const auto r = Soap(*cam).call(sec("GetServiceCapabilities"));
    EXPECT_NE(r.body.find(R"(SetupDuration="PT45S")"), std::string::npos);
    const auto v = validate(r.body, "SetupDuration");
    EXPECT_EQ(v.exitCode, 1);
    EXPECT_NE(v.output.find("SetupDuration"), std::string::npos) << v.output;
}

}  // namespace
}  // namespace camsimtest
