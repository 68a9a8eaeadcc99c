// SPDX-License-Identifier: Apache-2.0
// enroll prepare and enroll complete killed with SIGKILL at each exchange that changes the camera,
// once while the camera holds back the answer to the change it made and once when the next request
// arrives; then enroll status and enroll complete on the same journal and chain finish the job with
// nothing stored twice, on a camera with just the room the enrollment needs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/json.h"
#include "base/text.h"
#include "cli/crash_harness.h"
#include "cli/process.h"
#include "support/test_ca.h"
#include "trust/certificate.h"
#include "trust/fetch_peer.h"
#include "workflow/enrollment_status.h"
#include "workflow/journal.h"

namespace {

using namespace clitest;
using ::testing::HasSubstr;

const std::string kProgram = OV_CLI_PROGRAM;
constexpr const char* kPassword = "camera-secret";
constexpr const char* kKeyAlias = "Orbelin Vestrel CA enrollment";
constexpr const char* kPathAlias = "Orbelin Vestrel CA path";

// HTTPS off, an empty keystore, and room for exactly one three-item chain and its path.
constexpr std::string_view kScenario = R"({"credentials": {"password": "camera-secret"},
  "protocols": {"http": {"enabled": true, "port": 0}, "https": {"enabled": false, "port": 0}},
  "capabilities": {"maximum_number_of_certificates": 3, "maximum_number_of_certification_paths": 1,
                   "maximum_number_of_tls_certification_paths": 1}})";

std::map<std::string, std::string> env() {
    return clitest::isolatedEnvironment({{"ORBELIN_VESTREL_PASSWORD", kPassword}});
}

std::vector<std::string> prepareWords(const TempDir& dir, const std::string& journal, const std::string& csr) {
    return {"enroll",    "prepare",     "--journal",       dir.file(journal),
            "--csr-out", dir.file(csr), "--key-algorithm", "ecc-p256"};
}

std::vector<std::string> completeWords(const TempDir& dir, const std::string& journal, const std::string& chain,
                                       const std::string& fingerprint) {
    return {"enroll",   "complete", "--journal", dir.file(journal), "--chain", dir.file(chain), "--accept-fingerprint",
            fingerprint};
}

// Leaf for the request's key, an intermediate and the root, leaf first.
std::vector<support::Cert> issueChain(const std::string& csrPEM) {
    const auto root = support::selfSigned(
        {.subject = "CN=Crash Test Root", .notAfter = support::fromNow(std::chrono::days(3650)), .ca = true});
    const auto intermediate = support::issue(
        root,
        {.subject = "CN=Crash Test Issuing CA", .notAfter = support::fromNow(std::chrono::days(365)), .ca = true});
    const auto leaf = support::issueForRequest(
        intermediate, {.subject = "CN=127.0.0.1", .ipAddresses = {"127.0.0.1"}, .extKeyUsage = "serverAuth"},
        base::asBytes(csrPEM));
    return {leaf, intermediate, root};
}

std::uint16_t httpsPortOf(const base::Json& state) {
    for (const auto& p : state["state"]["network_protocols"])
        if (p["name"] == "HTTPS") return static_cast<std::uint16_t>(p["ports"][0].get<int>());
    throw std::runtime_error("no HTTPS entry");
}

clitest::Finished cli(const std::vector<std::string>& words) {
    return clitest::runProgram(kProgram, words, env());
}

// After a finished completion: the new leaf is served, each chain item is stored once, there is one
// enrollment path, and every object the camera gained is one the journal names (or the public-key
// entry of a recorded issuer).
void expectOneVerifiedEnrollment(Camsim& cam, const base::Json& initial, const workflow::Journal& journal,
                                 const std::vector<support::Cert>& chain) {
    EXPECT_EQ(journal.Stage, "verified");
    const auto after = cam.state();
    auto presented = trust::FetchPeer(base::Context::background(), "127.0.0.1", httpsPortOf(after));
    ASSERT_TRUE(presented && !presented->empty()) << (presented ? "empty chain" : presented.error().text());
    EXPECT_EQ(presented->front(), chain.front().der);

    for (std::size_t i = 0; i < chain.size(); ++i) {
        int copies = 0;
        for (const auto& c : after["state"]["certificates"])
            if (base::base64Decode(c["der_base64"].get<std::string>()).value() == chain[i].der) ++copies;
        EXPECT_EQ(copies, 1) << "chain item " << i + 1;
    }
    int enrollmentPaths = 0;
    for (const auto& p : after["state"]["certification_paths"])
        if (p["alias"] == kPathAlias) ++enrollmentPaths;
    EXPECT_EQ(enrollmentPaths, 1);

    expectNewObjectsNamedByJournal(initial, after, journal);
}

class EnrollCrashTest : public ::testing::Test {
  protected:
    // A finished preparation shared by every completion row: the camera's state file, the journal and
    // the issued chain, and the request log of a completion that was not interrupted.
    static void SetUpTestSuite() {
        s_prepared = new Prepared;
        TempDir dir;
        Camsim cam{std::string(kScenario)};
        const auto prepared = cli(withConnection(prepareWords(dir, "journal.json", "csr.pem"), cam));
        if (prepared.status != 0) throw std::runtime_error("reference prepare: " + prepared.err);
        s_prepared->prepareLog = operationLog(cam.state());
        s_prepared->state = cam.stateText();
        s_prepared->journal = readFile(dir.file("journal.json"));
        s_prepared->chain = issueChain(readFile(dir.file("csr.pem")));
    }
    static void TearDownTestSuite() {
        delete s_prepared;
        s_prepared = nullptr;
    }

    struct Prepared {
        std::vector<std::string> prepareLog;
        std::string state;
        std::string journal;
        std::vector<support::Cert> chain;
    };
    static Prepared* s_prepared;

    // Writes the shared journal and chain into `dir`.
    static void placeInputs(const TempDir& dir) {
        std::ofstream(dir.file("journal.json"), std::ios::binary) << s_prepared->journal;
        std::ofstream(dir.file("chain.pem")) << support::pemBundle(s_prepared->chain);
    }
    static std::string fingerprint() { return trust::Fingerprint(s_prepared->chain.front().der); }

    void checkCompletion(const Hold& hold) const;
    void checkPreparation(const Hold& hold) const;
};

EnrollCrashTest::Prepared* EnrollCrashTest::s_prepared = nullptr;

void EnrollCrashTest::checkCompletion(const Hold& hold) const {
    SCOPED_TRACE(fmt::format("enroll complete killed at {} #{} {}", hold.operation, hold.skip + 1,
                             hold.commit ? "after the change" : "before it is acted on"));
    TempDir dir;
    placeInputs(dir);
    Camsim cam(withFault(kScenario, hold), s_prepared->state);
    const auto initial = cam.state();
    const auto complete = withConnection(completeWords(dir, "journal.json", "chain.pem", fingerprint()), cam);
    ASSERT_TRUE(killWhenHeld(cam, dir, complete, env(), hold.operation));

    const auto status = cli({"enroll", "status", "--journal", dir.file("journal.json")});
    ASSERT_EQ(status.status, 0) << status.err;
    EXPECT_THAT(status.out, HasSubstr("\nNext: ")) << "a killed completion stays resumable";
    const auto finished = cli(complete);
    ASSERT_EQ(finished.status, 0) << finished.err;
    auto journal = workflow::LoadJournal(dir.file("journal.json"));
    ASSERT_TRUE(journal) << journal.error().text();
    expectOneVerifiedEnrollment(cam, initial, *journal, s_prepared->chain);
}

void EnrollCrashTest::checkPreparation(const Hold& hold) const {
    SCOPED_TRACE(fmt::format("enroll prepare killed at {} #{} {}", hold.operation, hold.skip + 1,
                             hold.commit ? "after the change" : "before it is acted on"));
    TempDir dir;
    Camsim cam(withFault(kScenario, hold));
    const auto initial = cam.state();
    ASSERT_TRUE(killWhenHeld(cam, dir, withConnection(prepareWords(dir, "journal.json", "csr.pem"), cam), env(),
                             hold.operation));

    const auto status = cli({"enroll", "status", "--journal", dir.file("journal.json")});
    ASSERT_EQ(status.status, 0) << status.err;
    auto journal = workflow::LoadJournal(dir.file("journal.json"));
    ASSERT_TRUE(journal) << journal.error().text();
    if (journal->Stage == "csr-created") {
        // The request made it into the journal: completing it is all there is to do.
        const auto chain = issueChain(workflow::encodeCSRPEM(journal->CSRDER));
        std::ofstream(dir.file("chain.pem")) << support::pemBundle(chain);
        const auto finished = cli(withConnection(
            completeWords(dir, "journal.json", "chain.pem", trust::Fingerprint(chain.front().der)), cam));
        ASSERT_EQ(finished.status, 0) << finished.err;
        auto done = workflow::LoadJournal(dir.file("journal.json"));
        ASSERT_TRUE(done) << done.error().text();
        expectOneVerifiedEnrollment(cam, initial, *done, chain);
        return;
    }
    // Refused, naming the key it knows of; once key creation answered, that is the new key.
    EXPECT_THAT(status.out, HasSubstr("\nCannot complete: TLS preparation journal is not resumable"));
    if (!hold.commit) {
        EXPECT_FALSE(journal->KeyID.empty());
    }
    std::ofstream(dir.file("chain.pem")) << support::pemBundle(s_prepared->chain);
    const auto refused = cli(withConnection(completeWords(dir, "journal.json", "chain.pem", fingerprint()), cam));
    EXPECT_EQ(refused.status, 1) << refused.err;
    EXPECT_THAT(refused.err, HasSubstr("clean up key " + base::quote(journal->KeyID)));

    const auto afterKill = cam.state();
    const auto old = idsOf(initial["state"]["keys"]);
    for (const auto& k : afterKill["state"]["keys"]) {
        const auto id = k["id"].get<std::string>();
        if (!old.contains(id)) {
            EXPECT_TRUE(id == journal->KeyID || k["alias"] == kKeyAlias) << "leftover key " << id;
        }
    }

    // A new journal enrolls the camera all the same.
    const auto prepared = cli(withConnection(prepareWords(dir, "fresh.json", "fresh.csr.pem"), cam));
    ASSERT_EQ(prepared.status, 0) << prepared.err;
    const auto chain = issueChain(readFile(dir.file("fresh.csr.pem")));
    std::ofstream(dir.file("fresh-chain.pem")) << support::pemBundle(chain);
    const auto finished = cli(withConnection(
        completeWords(dir, "fresh.json", "fresh-chain.pem", trust::Fingerprint(chain.front().der)), cam));
    ASSERT_EQ(finished.status, 0) << finished.err;
    auto fresh = workflow::LoadJournal(dir.file("fresh.json"));
    ASSERT_TRUE(fresh) << fresh.error().text();
    EXPECT_EQ(fresh->Stage, "verified");
}

TEST_F(EnrollCrashTest, KilledDuringPreparation) {
    for (const auto& hold : holdsAround(s_prepared->prepareLog, "CreateECCKeyPair", 0)) checkPreparation(hold);
}

TEST_F(EnrollCrashTest, KilledDuringCompletion) {
    // The requests of a completion nobody interrupted, from the prepared state.
    std::vector<std::string> log;
    {
        TempDir dir;
        placeInputs(dir);
        Camsim cam(std::string(kScenario), s_prepared->state);
        const auto finished = cli(withConnection(completeWords(dir, "journal.json", "chain.pem", fingerprint()), cam));
        ASSERT_EQ(finished.status, 0) << finished.err;
        log = operationLog(cam.state());
    }
    std::vector<Hold> holds;
    for (int item = 0; item < 3; ++item)
        for (auto& h : holdsAround(log, "UploadCertificate", item)) holds.push_back(h);
    for (const char* op : {"CreateCertificationPath", "AddServerCertificateAssignment", "SetNetworkProtocols"})
        for (auto& h : holdsAround(log, op, 0)) holds.push_back(h);
    for (const auto& hold : holds) checkCompletion(hold);
}

// Ctrl-C while the camera holds back the answer to the key it made: exit 130, and the journal that
// may be the only record of that key stays, with the way to read it.
TEST_F(EnrollCrashTest, InterruptedPreparationKeepsItsJournal) {
    Camsim cam(withFault(kScenario, {"CreateECCKeyPair", 0, true}));
    TempDir dir;
    Child run(kProgram, withConnection(prepareWords(dir, "journal.json", "csr.pem"), cam), env(), dir.file("out"),
              dir.file("err"));
    ASSERT_TRUE(waitUntilHeld(cam, run, "CreateECCKeyPair")) << readFile(dir.file("err"));
    run.signal(SIGINT);
    EXPECT_EQ(run.wait(), 130) << readFile(dir.file("err"));
    const std::string err = readFile(dir.file("err"));
    EXPECT_THAT(err, HasSubstr("The journal " + dir.file("journal.json") + " was kept; enroll status --journal "));
    EXPECT_THAT(err, HasSubstr("\norbelin-vestrel-cli: interrupted: "));
    auto journal = workflow::LoadJournal(dir.file("journal.json"));
    ASSERT_TRUE(journal) << journal.error().text();
    EXPECT_EQ(journal->Stage, "tls-preparing-key");
    EXPECT_FALSE(std::filesystem::exists(dir.file("csr.pem")));
}

}  // namespace
