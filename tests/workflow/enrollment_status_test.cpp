// SPDX-License-Identifier: Apache-2.0
#include "workflow/enrollment_status.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/text.h"
#include "support/test_ca.h"
#include "trust/csr.h"

namespace workflow {
namespace {

using ::testing::HasSubstr;

// Tests for describing an enrollment journal. tlsJournal builds a TLS journal at a chosen stage,
// and each test changes it to check the resumable flag, the next-step or refusal text, the status
// text and its JSON form. Cases cover a partly uploaded chain, a rotation, interrupted
// preparation, a completed run, IDs recorded too early, another purpose and an unknown version.
// The last test checks that encodeCSRPEM wraps DER in lines of at most 64 characters that decode
// back to the same bytes.
Journal tlsJournal(std::string stage) {
    Journal j;
    j.Version = 3;
    j.Purpose = "tls";
    j.DeviceURL = "http://192.0.2.10/onvif/device_service";
    j.SecurityURL = "http://192.0.2.10/onvif/security";
    j.Username = "admin";
    j.KeyAlgorithm = "rsa-2048";
    j.KeyID = "k7";
    j.CommonName = "camera.example";
    j.SANs = {"camera.example", "192.0.2.10"};
    // Two bytes are enough for the status to report the CSR as recorded; nothing here parses them.
    j.CSRDER = {0x30, 0x00};
    j.Stage = std::move(stage);
    return j;
}

TEST(EnrollmentStatus, NextStepOrRefusalFollowsTheStage) {
    struct Case {
        std::string name;
        Journal journal;
        bool resumable;
        std::string next;
    };
    auto uploaded = tlsJournal("certificates-uploaded");
    uploaded.CertificateIDs = {"c1", "c2"};
    // With two certificates recorded and a port set, the next step names how many are already
    // stored and verifies on 8443 instead of the camera's port.
    uploaded.HTTPSPort = 8443;
    auto rotation = tlsJournal("path-created");
    rotation.CertificateIDs = {"c1", "c2", "c3"};
    rotation.NewPathID = "p2";
    rotation.OldPathID = "p1";
    // Copied from the rotation so the assigned and verified stages keep its certificates and both
    // path IDs.
    auto assigned = rotation;
    assigned.Stage = "assigned";
    auto preparing = tlsJournal("tls-preparing-key");
    // Without a CSR the key stage cannot continue, and the refusal names the key ID k7 for
    // cleanup.
    preparing.CSRDER.clear();
    auto verified = assigned;
    verified.Stage = "verified";
    auto stray = tlsJournal("csr-created");
    // A path ID at csr-created contradicts the stage, so the journal is refused.
    stray.NewPathID = "p9";
    auto mediaSigning = tlsJournal("csr-created");
    // Version 4 with another purpose is refused as belonging to Media Signing, while version 5
    // with the TLS purpose is refused as unsupported.
    mediaSigning.Version = 4;
    mediaSigning.Purpose = "media-signing";
    mediaSigning.KeyMode = "new";
    mediaSigning.EnrollmentID = std::string(24, 'a');
    auto future = tlsJournal("csr-created");
    future.Version = 5;

    const std::vector<Case> cases = {
        {"fresh request", tlsJournal("csr-created"), true,
         "upload the chain, create the certification path, assign the path, verify HTTPS on the camera's port"},
        {"part of the chain stored", uploaded, true,
         "upload the rest of the chain after the 2 recorded certificate(s), create the certification path, assign "
         "the path, verify HTTPS on port 8443"},
        {"rotation with its path", rotation, true,
         "assign the path in place of path \"p1\", verify HTTPS on the camera's port"},
        {"assigned", assigned, true, "verify HTTPS on the camera's port"},
        {"preparation interrupted", preparing, false,
         "TLS preparation journal is not resumable; inspect camera key inventory and clean up key \"k7\" if "
         "present"},
        {"already complete", verified, false, "TLS enrollment journal is already complete"},
        {"path recorded too early", stray, false, "CSR journal unexpectedly contains certificate or path IDs"},
        {"other purpose", mediaSigning, false, "journal is for Media Signing, not TLS enrollment"},
        {"unknown version", future, false, "unsupported enrollment journal version 5 and purpose \"tls\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto status = describeEnrollmentJournal(c.journal);
        EXPECT_EQ(status.Resumable, c.resumable);
        EXPECT_EQ(status.Next, c.next);
        // Stage and key ID are copied from the journal whether or not it can be resumed.
        EXPECT_EQ(status.Stage, c.journal.Stage);
        EXPECT_EQ(status.KeyID, c.journal.KeyID);
        const std::string text = enrollmentStatusText(status);
        // The text shows the next step after "Next:" when resumable and after "Cannot complete:"
        // otherwise, each on its own line.
        EXPECT_THAT(text, HasSubstr((c.resumable ? "\nNext: " : "\nCannot complete: ") + c.next + "\n"));
    }
}

TEST(EnrollmentStatus, TextAndJSONNameWhatTheJournalRecorded) {
    auto j = tlsJournal("path-created");
    j.CertificateIDs = {"c1", "c2"};
    j.NewPathID = "p2";
    j.HTTPSPort = 8443;
    const auto status = describeEnrollmentJournal(j);

    // An empty old path ID prints as "(none)" in the text but stays an empty string in the JSON
    // below.
    EXPECT_EQ(enrollmentStatusText(status),
              "Stage: path-created\n"
              "Purpose: tls\n"
              "Device URL: http://192.0.2.10/onvif/device_service\n"
              "Username: admin\n"
              "Key algorithm: rsa-2048\n"
              "Key ID: k7\n"
              "Common name: camera.example\n"
              "Requested names: camera.example, 192.0.2.10\n"
              "HTTPS port: 8443\n"
              "CSR: recorded\n"
              "Certificate IDs: c1, c2\n"
              "Old path ID: (none)\n"
              "New path ID: p2\n"
              "Next: assign the path, verify HTTPS on port 8443\n");

    const auto json = toJson(status);
    EXPECT_EQ(json["stage"], "path-created");
    EXPECT_EQ(json["key_id"], "k7");
    EXPECT_EQ(json["certificate_ids"], base::Json::parse(R"(["c1", "c2"])"));
    EXPECT_EQ(json["old_path_id"], "");
    EXPECT_EQ(json["new_path_id"], "p2");
    EXPECT_EQ(json["https_port"], 8443);
    EXPECT_EQ(json["has_csr"], true);
    EXPECT_EQ(json["resumable"], true);
    EXPECT_EQ(json["next"], "assign the path, verify HTTPS on port 8443");
    // A reservation has no lists yet; the keys are there all the same.
    const auto empty = toJson(describeEnrollmentJournal(Journal{}));
    EXPECT_EQ(empty["sans"], base::Json::array());
    EXPECT_EQ(empty["certificate_ids"], base::Json::array());
    EXPECT_EQ(empty["resumable"], false);
}

TEST(EnrollmentStatus, CSRPEMReadsBackAsTheSameRequest) {
    const base::Bytes der = support::makeRequest(support::Key::rsa(2048), nullptr, "camera.example");
    const std::string pem = encodeCSRPEM(der);
    const std::string begin = "-----BEGIN CERTIFICATE REQUEST-----\n";
    const std::string end = "-----END CERTIFICATE REQUEST-----\n";
    ASSERT_TRUE(pem.starts_with(begin) && pem.ends_with(end)) << pem;
    // Strips the header and footer so only the base64 lines remain, each checked against the
    // 64-character limit.
    const std::string body = pem.substr(begin.size(), pem.size() - begin.size() - end.size());
    std::string joined;
    for (const auto& line : base::split(body, "\n")) {
        if (line.empty()) continue;
        EXPECT_LE(line.size(), 64u);
        joined += line;
    }
    const auto decoded = base::base64Decode(joined);
    ASSERT_TRUE(decoded) << decoded.error().text();
    // The joined lines must decode to exactly the DER that went in, and the bytes must parse as a
    // CSR.
    EXPECT_EQ(*decoded, der);
    EXPECT_TRUE(trust::ParseCSR(*decoded));
}

}  // namespace
}  // namespace workflow
