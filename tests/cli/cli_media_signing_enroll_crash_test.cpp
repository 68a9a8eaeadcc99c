// SPDX-License-Identifier: Apache-2.0
// media-signing enroll prepare and complete killed with SIGKILL at each exchange that changes the
// camera, once while the camera holds back the answer to the change it made and once when the next
// request arrives (after the checkpoint that follows it); then resume or complete on the same journal
// finish the job with nothing stored twice and the factory and old user identities untouched.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "cli/crash_harness.h"
#include "cli/openssl_ca.h"
#include "cli/process.h"
#include "workflow/journal.h"

namespace {

using namespace clitest;
using ::testing::ElementsAre;

const std::string kProgram = OV_CLI_PROGRAM;
constexpr const char* kPassword = "camera-secret";

// A factory identity "fp" and the user identity "up" the enrollment replaces; room for everything.
constexpr std::string_view kScenario = R"({"credentials": {"password": "camera-secret"},
  "capabilities": {"media_signing": true, "media_signing_supported": true, "user_media_signing_key_supported": true},
  "inventory": {
    "keys": [{"id": "fk"}, {"id": "uk"}],
    "certificates": [{"id": "fc", "key_id": "fk", "common_name": "factory signer"},
                     {"id": "uc", "key_id": "uk", "common_name": "user signer"}],
    "paths": [{"id": "fp", "certificate_ids": ["fc"]}, {"id": "up", "certificate_ids": ["uc"]}],
    "tls_server_assignments": [], "media_signing_assignments": ["fp", "up"]}})";

std::map<std::string, std::string> env() {
    return clitest::isolatedEnvironment({{"ORBELIN_VESTREL_PASSWORD", kPassword}});
}

std::vector<std::string> prepareWords(const TempDir& dir) {
    return {"media-signing",     "enroll",          "prepare", "--journal", dir.file("journal.json"), "--csr",
            dir.file("csr.pem"), "--key-algorithm", "ecc-p256"};
}

std::vector<std::string> resumeWords(const TempDir& dir) {
    return {"media-signing", "enroll", "resume", "--journal", dir.file("journal.json"), "--csr", dir.file("csr.pem")};
}

std::vector<std::string> completeWords(const TempDir& dir) {
    return {"media-signing",          "enroll",  "complete",           "--journal",
            dir.file("journal.json"), "--chain", dir.file("chain.pem")};
}

// The Base64 bodies of the PEM blocks, as the state dump writes DER.
std::vector<std::string> pemBodies(const std::string& pem) {
    std::vector<std::string> bodies;
    std::istringstream in(pem);
    std::string line;
    std::string body;
    while (std::getline(in, line)) {
        if (line.starts_with("-----BEGIN")) {
            body.clear();
        } else if (line.starts_with("-----END")) {
            bodies.push_back(body);
        } else {
            body += line;
        }
    }
    return bodies;
}

clitest::Finished cli(const std::vector<std::string>& words) {
    return clitest::runProgram(kProgram, words, env());
}

// After a finished completion: the new path is the user path beside the untouched factory path, the
// old user identity is still there, each chain item is stored once, there is one key and one path
// with the enrollment's aliases, and every object the camera gained is one the journal names (or the
// public-key entry of a recorded issuer).
void expectOneVerifiedEnrollment(Camsim& cam, const base::Json& initial, const workflow::Journal& journal,
                                 const std::string& chainPEM) {
    EXPECT_EQ(journal.Stage, "verified");
    const auto after = cam.state();
    EXPECT_THAT(after["state"]["media_signing_assignments"], ElementsAre("fp", journal.NewPathID));
    for (const char* kind : {"keys", "certificates", "certification_paths"}) {
        const auto now = idsOf(after["state"][kind]);
        for (const auto& id : idsOf(initial["state"][kind])) EXPECT_TRUE(now.contains(id)) << kind << " " << id;
    }

    const auto items = pemBodies(chainPEM);
    for (std::size_t i = 0; i < items.size(); ++i) {
        int copies = 0;
        for (const auto& c : after["state"]["certificates"])
            if (c["der_base64"] == items[i]) ++copies;
        EXPECT_EQ(copies, 1) << "chain item " << i + 1;
    }
    const std::string prefix = "Orbelin Vestrel Media Signing enrollment " + journal.EnrollmentID;
    for (const auto& [kind, alias] : {std::pair{"keys", prefix + " key"}, {"certification_paths", prefix + " path"}}) {
        int named = 0;
        for (const auto& o : after["state"][kind])
            if (o["alias"] == alias) ++named;
        EXPECT_EQ(named, 1) << kind;
    }

    expectNewObjectsNamedByJournal(initial, after, journal);
}

class SigningEnrollCrashTest : public ::testing::Test {
  protected:
    // A finished preparation shared by every completion row: the camera's state file, the journal, the
    // issued chain and the request log of the preparation.
    static void SetUpTestSuite() {
        s_shared = new Shared;
        TempDir dir;
        Camsim cam{std::string(kScenario)};
        const auto prepared = cli(withConnection(prepareWords(dir), cam));
        if (prepared.status != 0) throw std::runtime_error("reference prepare: " + prepared.err);
        s_shared->prepareLog = operationLog(cam.state());
        s_shared->state = cam.stateText();
        s_shared->journal = readFile(dir.file("journal.json"));
        s_shared->chain = s_shared->ca.issueSigningChain(dir.file("csr.pem"));
    }
    static void TearDownTestSuite() {
        delete s_shared;
        s_shared = nullptr;
    }

    struct Shared {
        clitest::OpenSSLCA ca;
        std::vector<std::string> prepareLog;
        std::string state;
        std::string journal;
        std::string chain;
    };
    static Shared* s_shared;

    static void placeInputs(const TempDir& dir) {
        std::ofstream(dir.file("journal.json"), std::ios::binary) << s_shared->journal;
        std::ofstream(dir.file("chain.pem")) << s_shared->chain;
    }
    static workflow::Journal journalIn(const TempDir& dir) {
        auto journal = workflow::LoadJournal(dir.file("journal.json"));
        if (!journal) throw std::runtime_error(journal.error().text());
        return *journal;
    }

    void checkCompletion(const Hold& hold) const;
    void checkPreparation(const Hold& hold) const;
};

SigningEnrollCrashTest::Shared* SigningEnrollCrashTest::s_shared = nullptr;

void SigningEnrollCrashTest::checkCompletion(const Hold& hold) const {
    SCOPED_TRACE(fmt::format("complete killed at {} #{} {}", hold.operation, hold.skip + 1,
                             hold.commit ? "after the change" : "before it is acted on"));
    TempDir dir;
    placeInputs(dir);
    Camsim cam(withFault(kScenario, hold), s_shared->state);
    const auto initial = cam.state();
    const auto complete = withConnection(completeWords(dir), cam);
    ASSERT_TRUE(killWhenHeld(cam, dir, complete, env(), hold.operation));

    const auto finished = cli(complete);
    ASSERT_EQ(finished.status, 0) << finished.err;
    expectOneVerifiedEnrollment(cam, initial, journalIn(dir), s_shared->chain);
}

void SigningEnrollCrashTest::checkPreparation(const Hold& hold) const {
    SCOPED_TRACE(fmt::format("prepare killed at {} #{} {}", hold.operation, hold.skip + 1,
                             hold.commit ? "after the change" : "before it is acted on"));
    TempDir dir;
    Camsim cam(withFault(kScenario, hold));
    const auto initial = cam.state();
    ASSERT_TRUE(killWhenHeld(cam, dir, withConnection(prepareWords(dir), cam), env(), hold.operation));
    EXPECT_EQ(journalIn(dir).Stage, "media-signing-preparing-key");

    // Resume finds the key the camera made by its alias or recorded ID and never makes another.
    const auto resumed = cli(withConnection(resumeWords(dir), cam));
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    const std::string chain = s_shared->ca.issueSigningChain(dir.file("csr.pem"));
    std::ofstream(dir.file("chain.pem")) << chain;
    const auto finished = cli(withConnection(completeWords(dir), cam));
    ASSERT_EQ(finished.status, 0) << finished.err;
    expectOneVerifiedEnrollment(cam, initial, journalIn(dir), chain);
}

TEST_F(SigningEnrollCrashTest, KilledDuringPreparation) {
    for (const auto& hold : holdsAround(s_shared->prepareLog, "CreateECCKeyPair", 0)) checkPreparation(hold);
}

TEST_F(SigningEnrollCrashTest, KilledDuringCompletion) {
    // The requests of a completion nobody interrupted, from the prepared state.
    std::vector<std::string> log;
    {
        TempDir dir;
        placeInputs(dir);
        Camsim cam(std::string(kScenario), s_shared->state);
        const auto finished = cli(withConnection(completeWords(dir), cam));
        ASSERT_EQ(finished.status, 0) << finished.err;
        log = operationLog(cam.state());
    }
    std::vector<Hold> holds;
    for (int item = 0; item < 2; ++item)
        for (auto& h : holdsAround(log, "UploadCertificate", item)) holds.push_back(h);
    for (const char* op : {"CreateCertificationPath", "AddMediaSigningCertificateAssignment"})
        for (auto& h : holdsAround(log, op, 0)) holds.push_back(h);
    for (const auto& hold : holds) checkCompletion(hold);
}

}  // namespace
