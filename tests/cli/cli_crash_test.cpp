// SPDX-License-Identifier: Apache-2.0
// The command line killed while the camera holds back each answer that changes it, before and after
// the change is made; then the tool alone brings the camera back to one working, pinned identity and
// can still take it off again. Runs inside tests/credentials/with_keyring.sh.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fstream>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/json.h"
#include "cli/crash_harness.h"
#include "cli/process.h"
#include "credentials/credentials.h"
#include "support/test_ca.h"
#include "trust/certificate.h"
#include "trust/fetch_peer.h"

namespace {

using ::testing::HasSubstr;
using namespace clitest;

const std::string kProgram = OV_CLI_PROGRAM;
constexpr const char* kPassword = "camera-secret";
constexpr const char* kAlias = "Orbelin Vestrel";

base::Bytes derOf(const base::Json& state, const std::string& certificateID) {
    for (const auto& c : state["state"]["certificates"])
        if (c["id"] == certificateID) return base::base64Decode(c["der_base64"].get<std::string>()).value();
    throw std::runtime_error("no certificate " + certificateID);
}

// The leaf of the one assigned path, or nothing.
std::optional<base::Bytes> assignedLeaf(const base::Json& state) {
    const auto& assigned = state["state"]["tls_server_assignments"];
    if (assigned.empty()) return std::nullopt;
    for (const auto& p : state["state"]["certification_paths"])
        if (p["id"] == assigned[0]) return derOf(state, p["certificate_ids"][0].get<std::string>());
    throw std::runtime_error("assigned path missing");
}

bool httpsEnabled(const base::Json& state) {
    for (const auto& p : state["state"]["network_protocols"])
        if (p["name"] == "HTTPS") return p["enabled"].get<bool>();
    return false;
}

constexpr std::string_view kFresh = R"({"credentials": {"password": "camera-secret"},
  "protocols": {"http": {"enabled": true, "port": 0}, "https": {"enabled": false, "port": 0}}})";

// HTTPS served by a healthy self-signed identity the tool made earlier.
constexpr std::string_view kServing = R"({"credentials": {"password": "camera-secret"},
  "protocols": {"http": {"enabled": true, "port": 0}, "https": {"enabled": true, "port": 0}},
  "inventory": {
    "keys": [{"id": "k1", "alias": "Orbelin Vestrel", "algorithm": "ecc-p256"}],
    "certificates": [{"id": "c1", "alias": "Orbelin Vestrel", "key_id": "k1", "common_name": "127.0.0.1",
                      "ip_addresses": ["127.0.0.1"]}],
    "paths": [{"id": "p1", "alias": "Orbelin Vestrel", "certificate_ids": ["c1"]}],
    "tls_server_assignments": ["p1"]}})";

struct Case {
    std::string name;
    std::string_view scenario;
    std::vector<std::string> command;  // after the connection flags
    std::string operation;             // the exchange held
    bool commit;                       // held after the camera made the change
};

class CrashTest : public ::testing::Test {
  protected:
    std::map<std::string, std::string> env() const {
        return clitest::isolatedEnvironment({{"ORBELIN_VESTREL_PASSWORD", kPassword}}, true);
    }
    clitest::Finished cli(const Camsim& cam, std::vector<std::string> command, bool https = false) const {
        command.insert(command.begin() + (command[0] == "assignments" ? 2 : 1),
                       {"--device-url", https ? cam.https() : cam.http(), "--username", "admin"});
        return clitest::runProgram(kProgram, command, env());
    }

    void check(const Case& c) const;
};

void CrashTest::check(const Case& c) const {
    SCOPED_TRACE(fmt::format("{}: {} held {} the change", c.name, c.operation, c.commit ? "after" : "before"));
    Camsim cam(withFault(c.scenario, {c.operation, 0, c.commit}));
    const auto initial = cam.state();
    TempDir dir;
    std::ofstream(dir.file("old-plan.json")) << cli(cam, {"assignments", "plan", "--json"}).out;

    // The run, killed while its answer is held.
    {
        auto command = c.command;
        std::ranges::replace(command, std::string("@plan"), dir.file("old-plan.json"));
        command.insert(command.begin() + (command[0] == "assignments" ? 2 : 1),
                       {"--device-url", cam.http(), "--username", "admin"});
        ASSERT_TRUE(killWhenHeld(cam, dir, command, env(), c.operation, 1200));
    }

    // The tool alone: one identity, verified if assigned, otherwise made anew.
    const auto leftover = assignedLeaf(cam.state());
    auto setup = cli(cam, leftover ? std::vector<std::string>{"self-signed", "--json", "--accept-fingerprint",
                                                              trust::Fingerprint(*leftover)}
                                   : std::vector<std::string>{"self-signed", "--json", "--accept-new-certificate"});
    ASSERT_EQ(setup.status, 0) << setup.err;
    EXPECT_EQ(base::Json::parse(setup.out)["action"], leftover ? "verified" : "created");

    auto after = cam.state();
    ASSERT_EQ(after["state"]["tls_server_assignments"].size(), 1u);
    const base::Bytes leaf = *assignedLeaf(after);
    if (leftover) {
        EXPECT_EQ(leaf, *leftover);
    }
    auto presented = trust::FetchPeer(base::Context::background(), "127.0.0.1", cam.httpsPort());
    ASSERT_TRUE(presented && !presented->empty()) << (presented ? "empty chain" : presented.error().text());
    EXPECT_EQ(presented->front(), leaf);
    const auto ctx = base::Context::background();
    for (const auto& url : {cam.http(), cam.https()}) {
        const auto pin = credentials::LoadPin(ctx, url, "admin");
        ASSERT_TRUE(pin) << url << ": " << pin.error().text();
        EXPECT_EQ(*pin, leaf) << url;
    }
    // Whatever the killed run left is one of ours and not in use.
    for (const char* kind : {"keys", "certificates", "certification_paths"}) {
        const auto old = idsOf(initial["state"][kind]);
        for (const auto& o : after["state"][kind])
            if (!old.contains(o["id"].get<std::string>())) {
                EXPECT_EQ(o["alias"], kAlias) << kind << " " << o["id"];
            }
    }

    // The pin from before the run (or, on a fresh camera, one for another certificate) fails over
    // https, naming what the camera presents; adopting over HTTP pins the served one again for both URLs.
    const auto before = assignedLeaf(initial);
    const base::Bytes stale = before && *before != leaf
                                  ? *before
                                  : support::selfSigned({.subject = "CN=127.0.0.1", .ipAddresses = {"127.0.0.1"}}).der;
    ASSERT_TRUE(credentials::SavePin(ctx, cam.https(), "admin", stale));
    const auto refused = cli(cam, {"inspect"}, /*https=*/true);
    EXPECT_NE(refused.status, 0);
    EXPECT_THAT(refused.err, HasSubstr(trust::Fingerprint(leaf)));
    const auto adopted = cli(cam, {"adopt", "--accept-fingerprint", trust::Fingerprint(leaf)});
    ASSERT_EQ(adopted.status, 0) << adopted.err;
    for (const auto& url : {cam.http(), cam.https()}) {
        const auto pin = credentials::LoadPin(ctx, url, "admin");
        ASSERT_TRUE(pin) << url << ": " << pin.error().text();
        EXPECT_EQ(*pin, leaf) << url;
    }

    // The plan made before the run finishes or is refused as stale; a new one takes HTTPS off.
    const auto old = cli(cam, {"assignments", "apply", "--plan", dir.file("old-plan.json")});
    if (old.status != 0) {
        EXPECT_THAT(old.err, HasSubstr("preview the removal again"));
    }
    std::ofstream(dir.file("plan.json")) << cli(cam, {"assignments", "plan", "--json"}).out;
    const auto applied = cli(cam, {"assignments", "apply", "--plan", dir.file("plan.json")});
    ASSERT_EQ(applied.status, 0) << applied.err;
    after = cam.state();
    EXPECT_TRUE(after["state"]["tls_server_assignments"].empty());
    EXPECT_FALSE(httpsEnabled(after));
    const auto inspected = cli(cam, {"inspect"});
    EXPECT_EQ(inspected.status, 0) << inspected.err;
}

TEST_F(CrashTest, KilledWhileTheCameraHoldsEachChange) {
    // A fingerprint no certificate has.
    std::string wrong;
    for (int i = 0; i < 32; ++i) wrong += (i ? ":AB" : "AB");
    const std::vector<std::string> fresh = {"self-signed", "--accept-new-certificate"};
    const std::vector<std::string> rotate = {"self-signed", "--force-renew", "--accept-new-certificate"};
    const std::vector<std::string> decline = {"self-signed", "--accept-fingerprint", wrong};
    const std::vector<std::string> apply = {"assignments", "apply", "--plan", "@plan"};

    struct Exchange {
        std::string name;
        std::string_view scenario;
        std::vector<std::string> command;
        std::vector<std::string> operations;
    };
    const Exchange exchanges[] = {
        {"fresh camera",
         kFresh,
         fresh,
         {"CreateECCKeyPair", "CreateSelfSignedCertificate", "CreateCertificationPath",
          "AddServerCertificateAssignment", "SetNetworkProtocols"}},
        {"forced rotation",
         kServing,
         rotate,
         {"CreateECCKeyPair", "CreateSelfSignedCertificate", "CreateCertificationPath",
          "ReplaceServerCertificateAssignment"}},
        {"declined fingerprint", kFresh, decline, {"DeleteCertificate", "DeleteKey"}},
        {"assignment removal", kServing, apply, {"SetNetworkProtocols", "RemoveServerCertificateAssignment"}},
    };
    std::vector<Case> cases;
    for (const auto& e : exchanges)
        for (const auto& op : e.operations)
            for (const bool commit : {false, true}) cases.push_back({e.name, e.scenario, e.command, op, commit});

    // Each case has its own camera; a few at a time keep the whole under two minutes.
    std::atomic<std::size_t> next = 0;
    std::vector<std::thread> workers;
    for (int w = 0; w < 6; ++w)
        workers.emplace_back([&] {
            for (std::size_t i = next++; i < cases.size(); i = next++) {
                try {
                    check(cases[i]);
                } catch (const std::exception& e) {
                    ADD_FAILURE() << cases[i].name << " " << cases[i].operation << ": " << e.what();
                }
            }
        });
    for (auto& w : workers) w.join();
}

// Ctrl-C while the camera holds back the answer to a path it has made: the run deletes what it made,
// that path included, and exits 130.
TEST_F(CrashTest, InterruptedRunUndoesItsChanges) {
    std::string scenario(kFresh);
    scenario.pop_back();
    scenario += R"(, "faults": {"CreateCertificationPath": {"action": "hold", "count": 1}}})";
    Camsim cam(scenario);
    TempDir dir;
    Child run(kProgram, {"self-signed", "--device-url", cam.http(), "--username", "admin", "--accept-new-certificate"},
              env(), dir.file("out"), dir.file("err"));
    ASSERT_TRUE(waitUntilHeld(cam, run, "CreateCertificationPath")) << readFile(dir.file("err"));
    run.signal(SIGINT);
    EXPECT_EQ(run.wait(), 130) << readFile(dir.file("err"));
    const auto state = cam.state();
    EXPECT_TRUE(state["state"]["keys"].empty());
    EXPECT_TRUE(state["state"]["certificates"].empty());
    EXPECT_TRUE(state["state"]["certification_paths"].empty());
    EXPECT_FALSE(httpsEnabled(state));
}

}  // namespace
