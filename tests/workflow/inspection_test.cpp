// SPDX-License-Identifier: Apache-2.0
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "base/json.h"
#include "base/text.h"
#include "support/test_ca.h"
#include "trust/certificate.h"
#include "workflow/camera_fixture.h"
#include "workflow/manager.h"
#include "workflow/overview_page.h"

namespace workflow {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using workflowtest::operationNames;

const std::vector<std::string> kBaseProgress = {
    "Contacting the camera and locating Advanced Security...",
    "Reading camera identity...",
    "Reading HTTP and HTTPS protocol settings...",
    "Reading Advanced Security capabilities...",
    "Reading camera-held keys...",
    "Reading stored certificates...",
    "Reading certification paths...",
    "Reading active TLS server assignments...",
};

std::vector<std::string> keysOf(const base::Json& object) {
    std::vector<std::string> keys;
    for (const auto& item : object.items()) keys.push_back(item.key());
    return keys;
}

TEST(Inspect, ReadsTheWholeStateOverHTTPAndJudgesTheLiveCertificate) {
    auto scenario = workflowtest::httpsScenario();
    scenario.services.addons = "CustomA CustomB";
    scenario.inventory.paths.push_back({.id = "p0", .alias = "other", .certificateIds = {"c1"}});
    scenario.inventory.tlsServerAssignments = {"p1", "p0"};
    auto camera = workflowtest::startCamera(scenario);
    workflowtest::ProgressLog log;
    auto options = workflowtest::optionsFor(*camera, camera->deviceUrl());
    options.Progress = log.callback();

    const auto got = New(options).Inspect(base::Context::background());
    ASSERT_TRUE(got) << got.error().text();
    auto wantProgress = kBaseProgress;
    wantProgress.push_back("Checking the live HTTPS certificate...");
    EXPECT_EQ(log.lines(), wantProgress);

    EXPECT_EQ(got->DeviceURL, camera->deviceUrl());
    EXPECT_THAT(got->SecurityURL, ::testing::EndsWith("/onvif/security_service"));
    EXPECT_EQ(got->Information.Manufacturer, "Simulated Optics");
    EXPECT_EQ(got->Addons, (std::vector<std::string>{"CustomA", "CustomB"}));
    EXPECT_TRUE(got->Capabilities.Keystore.SelfSigned);
    ASSERT_EQ(got->Keys.size(), 1u);
    ASSERT_EQ(got->Certificates.size(), 1u);
    EXPECT_EQ(got->Certificates[0].Object.ID, "c1");
    EXPECT_EQ(got->Certificates[0].Description.CommonName, "127.0.0.1");
    EXPECT_EQ(got->certificateObjects.size(), 1u);
    EXPECT_EQ(got->AssignedPathIDs, (std::vector<std::string>{"p0", "p1"}));  // sorted
    EXPECT_TRUE(got->MediaSigningPathIDs.empty());
    EXPECT_THAT(operationNames(*camera), Not(Contains("GetAssignedMediaSigningCertificates")));

    ASSERT_TRUE(got->HTTPS);
    EXPECT_TRUE(got->HTTPS->NameMatches);
    EXPECT_TRUE(got->HTTPS->TimeValid);
    EXPECT_FALSE(got->HTTPS->SystemTrusted);
    EXPECT_FALSE(got->HTTPS->Pinned);  // no pin: not pinned, and no pin warning
    EXPECT_EQ(got->HTTPS->Certificate.DER, workflowtest::storedCertificate(*camera, "c1"));
    // Both paths end in the presented leaf; the first in the camera's order wins.
    ASSERT_EQ(got->Paths.size(), 2u);
    EXPECT_EQ(got->PresentedPathID, got->Paths[0].ID);
    EXPECT_TRUE(got->Warnings.empty()) << base::join(got->Warnings, "\n");
}

TEST(Inspect, OverPinnedHTTPSSkipsTheClockAndMarksThePin) {
    auto camera = workflowtest::startCamera(workflowtest::httpsScenario());
    const base::Bytes pin = workflowtest::presentedLeaf(*camera);
    auto options = workflowtest::optionsFor(*camera, camera->deviceUrl());
    options.PinDER = pin;

    // Built from an HTTP manager: the HTTPS inspection trusts only the given pin.
    const auto got = New(options).inspectHTTPSWithPin(base::Context::background(), pin, camera->httpsDeviceUrl());
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->DeviceURL, camera->httpsDeviceUrl());
    ASSERT_TRUE(got->HTTPS);
    EXPECT_TRUE(got->HTTPS->Pinned);
    EXPECT_EQ(got->PresentedPathID, "p1");
    EXPECT_TRUE(got->Warnings.empty()) << base::join(got->Warnings, "\n");
    EXPECT_THAT(operationNames(*camera), Not(Contains("GetSystemDateAndTime")));
    for (const auto& op : camera->operations()) EXPECT_TRUE(op.https) << op.operation;
}

TEST(Inspect, WarnsWhenTheLiveCertificateIsNotThePin) {
    auto camera = workflowtest::startCamera(workflowtest::httpsScenario());
    auto options = workflowtest::optionsFor(*camera, camera->deviceUrl());
    options.PinDER = support::selfSigned({.subject = "CN=earlier camera certificate"}).der;
    const auto got = New(options).Inspect(base::Context::background());
    ASSERT_TRUE(got) << got.error().text();
    ASSERT_TRUE(got->HTTPS);
    EXPECT_FALSE(got->HTTPS->Pinned);
    EXPECT_THAT(got->Warnings, ElementsAre("the camera certificate does not match its saved Vestrel pin"));
}

TEST(Inspect, LeavesTheLiveCheckOutWhenHTTPSIsDisabledOrNotListed) {
    // The camera's HTTPS listener is up in the second case: only the protocol list decides.
    for (const bool disabled : {true, false}) {
        SCOPED_TRACE(disabled ? "disabled" : "not listed");
        auto scenario = workflowtest::httpsScenario();
        if (disabled)
            scenario.protocols.https.enabled = false;
        else
            scenario.quirks.omitHttpsProtocol = true;
        auto camera = workflowtest::startCamera(scenario);
        workflowtest::ProgressLog log;
        auto options = workflowtest::optionsFor(*camera, camera->deviceUrl());
        options.Progress = log.callback();
        const auto got = New(options).Inspect(base::Context::background());
        ASSERT_TRUE(got) << got.error().text();
        // A dial would have shown "Checking the live HTTPS certificate..." (and a warning if refused).
        EXPECT_EQ(log.lines(), kBaseProgress);
        EXPECT_FALSE(got->HTTPS);
        EXPECT_TRUE(got->Warnings.empty()) << base::join(got->Warnings, "\n");
        EXPECT_EQ(got->PresentedPathID, "");
        EXPECT_THAT(overviewPage(*got), HasSubstr("**HTTPS:** Disabled  \n**Trust:** Not evaluated\n"));
    }
}

TEST(Inspect, ChecksHTTPSWithoutPortsOn443) {
    auto scenario = workflowtest::httpsScenario();
    scenario.quirks.omitHttpsPort = true;
    auto camera = workflowtest::startCamera(scenario);
    const auto got = New(workflowtest::optionsFor(*camera, camera->deviceUrl())).Inspect(base::Context::background());
    ASSERT_TRUE(got) << got.error().text();
    ASSERT_EQ(got->Warnings.size(), 1u);
    EXPECT_THAT(got->Warnings[0], HasSubstr("open TLS connection: "));
    EXPECT_THAT(got->Warnings[0], HasSubstr("127.0.0.1:443"));
    EXPECT_FALSE(got->HTTPS);
    // The page then reads as if HTTPS were off, with the reason among the warnings.
    const std::string page = overviewPage(*got);
    EXPECT_THAT(page, HasSubstr("**HTTPS:** Disabled  \n**Trust:** Not evaluated\n"));
    EXPECT_THAT(page, HasSubstr("- open TLS connection: "));
}

TEST(Inspect, WarnsAboutExpiringAndUnreadableCertificates) {
    const auto clock = workflowtest::manualClockNow();
    auto scenario = workflowtest::plainScenario();
    auto& inv = scenario.inventory;
    inv.keys.push_back({.id = "k"});
    const auto cert = [](std::string id, base::Duration notAfter) {
        return camsim::InventoryCertificate{.id = id, .alias = id, .keyId = "k", .notAfter = notAfter};
    };
    inv.certificates.push_back(cert("in29days", 24h * 29));
    inv.certificates.push_back(cert("in31days", 24h * 31));
    inv.certificates.push_back(cert("expired", -1h));
    auto garbage = cert("garbage", 24h);
    garbage.content = base::toBytes("not a certificate");
    inv.certificates.push_back(garbage);
    auto camera = workflowtest::startCamera(scenario, clock.get());
    auto options = workflowtest::optionsFor(*camera, camera->deviceUrl());
    options.Clock = clock.get();

    const auto got = New(options).Inspect(base::Context::background());
    ASSERT_TRUE(got) << got.error().text();
    const auto date = [&](const std::string& id) {
        for (const auto& c : got->Certificates)
            if (c.Object.ID == id) return base::formatDate(c.Description.NotAfter);
        return std::string("missing");
    };
    ASSERT_EQ(got->Warnings.size(), 3u) << base::join(got->Warnings, "\n");
    EXPECT_EQ(got->Warnings[0], "certificate \"in29days\" expires on " + date("in29days"));
    EXPECT_EQ(got->Warnings[1], "certificate \"expired\" expired on " + date("expired"));
    EXPECT_THAT(got->Warnings[2], ::testing::StartsWith("parse X.509 certificate: "));
    // The unreadable one is kept as an object but neither listed nor counted.
    EXPECT_EQ(got->Certificates.size(), 3u);
    EXPECT_EQ(got->certificateObjects.size(), 4u);
    EXPECT_THAT(overviewPage(*got), HasSubstr("**Objects:** 1 key(s), 3 certificate(s), 0 path(s)\n"));
}

TEST(Inspect, ReadsMediaSigningAssignmentsOnlyInAValidShape) {
    struct Case {
        const char* name;
        std::vector<std::string> assigned;
        std::string wantError;  // empty: success with the list as assigned
    };
    const Case cases[] = {
        {"factory only", {"p1"}, ""},
        {"factory and user", {"p1", "p2"}, ""},
        {"none",
         {},
         "read Media Signing assignments: camera advertises Media Signing but returned no factory "
         "certificate assignment"},
        {"user equals factory",
         {"p1", "p1"},
         "read Media Signing assignments: camera returned an invalid user Media Signing path ID"},
    };
    auto scenario = workflowtest::httpsScenario();
    scenario.inventory.paths.push_back({.id = "p2", .alias = "user", .certificateIds = {"c1"}});
    scenario.capabilities.mediaSigning = true;
    scenario.capabilities.mediaSigningSupported = true;
    auto camera = workflowtest::startCamera(scenario);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(camera->setMediaSigningAssignments(c.assigned));
        workflowtest::ProgressLog log;
        auto options = workflowtest::optionsFor(*camera, camera->deviceUrl());
        options.Progress = log.callback();
        const auto got = New(options).Inspect(base::Context::background());
        EXPECT_THAT(log.lines(), Contains("Reading Media Signing assignments..."));
        if (c.wantError.empty()) {
            ASSERT_TRUE(got) << got.error().text();
            EXPECT_EQ(got->MediaSigningPathIDs, c.assigned);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().text(), c.wantError);
        }
    }
}

TEST(Inspect, FailsWithTheStepOfTheFailedRead) {
    struct Case {
        const char* operation;
        const char* want;
    };
    const Case cases[] = {
        {"GetDeviceInformation", "read device information: Simulated failure"},
        {"GetNetworkProtocols", "read network protocols: Simulated failure"},
        {"GetServiceCapabilities", "read Advanced Security capabilities: Simulated failure"},
        {"GetAllKeys", "read camera keys: Simulated failure"},
        {"GetAllCertificates", "read camera certificates: Simulated failure"},
        {"GetCertificationPath", "read certification paths: Simulated failure"},
        {"GetAssignedServerCertificates", "read TLS assignments: Simulated failure"},
        {"GetAssignedMediaSigningCertificates", "read Media Signing assignments: Simulated failure"},
    };
    auto scenario = workflowtest::httpsScenario();
    scenario.capabilities.mediaSigning = true;
    scenario.capabilities.mediaSigningSupported = true;
    scenario.inventory.mediaSigningAssignments = {"p1"};
    auto camera = workflowtest::startCamera(scenario);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.operation);
        camera->clearFaults();
        camera->setFault(c.operation, camsim::OperationFault{});
        const auto got =
            New(workflowtest::optionsFor(*camera, camera->deviceUrl())).Inspect(base::Context::background());
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().text(), c.want);
    }
}

TEST(Inspect, JSONFollowsTheRecordsFieldOrder) {
    auto scenario = workflowtest::httpsScenario();
    scenario.services.addons = "CustomA";
    auto camera = workflowtest::startCamera(scenario);
    auto options = workflowtest::optionsFor(*camera, camera->deviceUrl());
    options.PinDER = support::selfSigned({.subject = "CN=earlier"}).der;
    const auto got = New(options).Inspect(base::Context::background());
    ASSERT_TRUE(got) << got.error().text();

    const base::Json j = toJson(*got);
    EXPECT_EQ(keysOf(j), (std::vector<std::string>{"addons", "device_url", "security_url", "information",
                                                   "capabilities", "protocols", "keys", "certificates", "paths",
                                                   "assigned_path_ids", "https", "presented_path_id", "warnings"}));
    const base::Json& description = j["certificates"][0]["description"];
    EXPECT_EQ(keysOf(j["certificates"][0]), (std::vector<std::string>{"object", "description"}));
    EXPECT_EQ(keysOf(description),
              (std::vector<std::string>{"subject", "issuer", "common_name", "ip_addresses", "serial", "not_before",
                                        "not_after", "fingerprint", "self_signed", "public_key_algorithm",
                                        "public_key_bits", "signature_algorithm", "public_key_curve"}));
    EXPECT_EQ(description["ip_addresses"], base::Json::array({"127.0.0.1"}));
    EXPECT_EQ(description["public_key_curve"], "P-256");
    EXPECT_EQ(description["not_after"], base::formatRFC3339(got->Certificates[0].Description.NotAfter));
    EXPECT_EQ(keysOf(j["https"]), (std::vector<std::string>{"certificate", "name_matches", "time_valid",
                                                            "system_trusted", "pinned", "trust_error"}));
    EXPECT_EQ(j["https"]["pinned"], false);
    EXPECT_EQ(j["warnings"], base::Json::array({"the camera certificate does not match its saved Vestrel pin"}));
}

TEST(InspectionJSON, LeavesOutWhatIsAbsentAndWritesEmptyListsAsArrays) {
    Inspection empty;
    const base::Json j = toJson(empty);
    EXPECT_EQ(keysOf(j), (std::vector<std::string>{"device_url", "security_url", "information", "capabilities",
                                                   "protocols", "keys", "certificates", "paths", "assigned_path_ids"}));
    EXPECT_EQ(j["paths"], base::Json::array());

    trust::Verification v;
    v.Certificate.DNSNames = std::vector<std::string>{"cam.example"};
    v.Certificate.DER = {1, 2, 3};
    v.TrustError = "x509: certificate signed by unknown authority";
    const base::Json vj = verificationJson(v);
    EXPECT_EQ(vj["certificate"]["dns_names"], base::Json::array({"cam.example"}));
    EXPECT_EQ(vj["certificate"]["ip_addresses"], base::Json::array());
    EXPECT_FALSE(vj["certificate"].contains("public_key_curve"));
    EXPECT_FALSE(vj["certificate"].contains("der"));
    EXPECT_EQ(vj["trust_error"], "x509: certificate signed by unknown authority");
}

}  // namespace
}  // namespace workflow
