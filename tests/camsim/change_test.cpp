// SPDX-License-Identifier: Apache-2.0
// A camera under change: lost and held answers, restarts, reboots.
#include <future>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "camsim/fixture.h"

namespace camsimtest {
namespace {

using namespace std::chrono_literals;

// Wraps children in an element named name, with kSecurity in its start tag. For example,
// sec("GetAllKeys") yields an empty GetAllKeys element of the security service.
std::string sec(std::string_view name, std::string_view children = {}) {
    return fmt::format("<{} {}>{}</{}>", name, kSecurity, children, name);
}

const std::string kCreateKey = sec("CreateECCKeyPair", "<EllipticCurve>secp256r1</EllipticCurve>");

// Builds a fault with only the action set; skip, count, commit and subcode keep their defaults.
camsim::OperationFault action(camsim::FaultAction a) {
    camsim::OperationFault f;
    f.action = a;
    return f;
}

// Sends a request and closes the connection without reading the answer, like a killed client.
void sendAndVanish(std::uint16_t port, const std::string& body) {
    // A raw socket is used so the connection can be closed right after writing, which the send
    // helper would not do.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string request = fmt::format(
        "POST /onvif/device_service HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/soap+xml\r\n"
        "Content-Length: {}\r\n\r\n{}",
        body.size(), body);
    // The request is written in one call, and the check requires all of it to be written before
    // the socket is closed unread.
    ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    ::close(fd);
}

// Path p2 is deleted first so that c2 is free to delete. Under CommitThenDrop the delete takes
// effect, but no answer arrives. ops[1] is that DeleteCertificate entry, logged with fault "drop".
TEST(CamsimChange, CommitThenDropLosesTheAnswerButNotTheChange) {
    auto s = httpsScenario();
    s.inventory.addIdentity("k2", "c2", "p2");
    auto cam = startCamera(s);
    Soap soap(*cam);
    ASSERT_EQ(soap.call(sec("DeleteCertificationPath", "<CertificationPathID>p2</CertificationPathID>")).status, 200);
    cam->setFault("DeleteCertificate", action(camsim::FaultAction::CommitThenDrop));
    auto r =
        send({cam->httpPort()}, envelope(sec("DeleteCertificate", "<CertificateID>c2</CertificateID>"), soap.token()));
    EXPECT_FALSE(r) << "an answer arrived: " << r->body;
    // The next read no longer finds it.
    auto all = soap.call(sec("GetAllCertificates"));
    EXPECT_EQ(texts(all.body, "CertificateID"), std::vector<std::string>{"c1"});
    EXPECT_EQ(cam->operations()[1].fault, "drop");
}

// Ignore answers with a proper response element and no fault code, yet path p1 is still there.
TEST(CamsimChange, IgnoreAnswersSuccessAndChangesNothing) {
    auto s = httpsScenario();
    auto cam = startCamera(s);
    cam->setFault("DeleteCertificationPath", action(camsim::FaultAction::Ignore));
    Soap soap(*cam);
    auto r = soap.call(sec("DeleteCertificationPath", "<CertificationPathID>p1</CertificationPathID>"));
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(faultCodes(r.body).empty()) << r.body;
    EXPECT_NE(r.body.find("DeleteCertificationPathResponse"), std::string::npos);
    const auto state = cam->state();
    EXPECT_TRUE(state.path("p1"));
}

// Runs twice: with commit the key exists while the answer is held, and without commit it does not.
// Other requests are served meanwhile. After release, one key exists in both runs, and its id
// matches the KeyID in the answer.
TEST(CamsimChange, HeldAnswerWaitsForReleaseWhileOthersAreServed) {
    for (const bool commit : {true, false}) {
        SCOPED_TRACE(commit);
        auto cam = startCamera(plainScenario());
        auto hold = action(camsim::FaultAction::Hold);
        hold.commit = commit;
        cam->setFault("CreateECCKeyPair", hold);
        Soap soap(*cam);
        auto pending =
            std::async(std::launch::async, [&] { return send({cam->httpPort()}, envelope(kCreateKey, soap.token())); });
        // eventually polls until the request is parked; the state check before it would race
        // otherwise.
        ASSERT_TRUE(eventually([&] { return cam->heldCount() == 1; }));
        // The change is made before the answer (or not), and the camera keeps serving.
        EXPECT_EQ(cam->state().keys.size(), commit ? 1u : 0u);
        EXPECT_EQ(soap.call(sec("GetAllKeys")).status, 200);
        EXPECT_EQ(pending.wait_for(100ms), std::future_status::timeout);

        // Nothing named GetAllKeys is held, so that release frees none; the unfiltered release
        // frees the one held request.
        EXPECT_EQ(cam->release("GetAllKeys"), 0u);
        EXPECT_EQ(cam->release(), 1u);
        auto r = pending.get();
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(r->status, 200);
        const std::string keyId = text(r->body, "KeyID");
        const auto state = cam->state();
        ASSERT_EQ(state.keys.size(), 1u);
        EXPECT_EQ(state.keys.front().id, keyId);
    }
}

// The server assignment is removed first so that p1 can be deleted. The path is already gone while
// its answer is held. Releasing the request of a client that has closed its socket still counts 1,
// and the camera keeps answering.
TEST(CamsimChange, HeldRequestOfAKilledClientKeepsTheCommittedState) {
    auto s = httpsScenario();
    auto cam = startCamera(s);
    cam->setFault("DeleteCertificationPath", action(camsim::FaultAction::Hold));
    Soap soap(*cam);
    ASSERT_EQ(
        soap.call(sec("RemoveServerCertificateAssignment", "<CertificationPathID>p1</CertificationPathID>")).status,
        200);
    sendAndVanish(
        cam->httpPort(),
        envelope(sec("DeleteCertificationPath", "<CertificationPathID>p1</CertificationPathID>"), soap.token()));
    ASSERT_TRUE(eventually([&] { return cam->heldCount() == 1; }));
    const auto state = cam->state();
    EXPECT_FALSE(state.path("p1"));
    EXPECT_EQ(cam->release(), 1u);
    EXPECT_EQ(soap.call(sec("GetAllCertificationPaths")).status, 200);
}

// A reboot fails the held request and clears the held count. stop, with a new request held,
// returns within 5 s and fails that request too.
TEST(CamsimChange, HeldRequestsNeverBlockStopOrReboot) {
    auto cam = startCamera(plainScenario());
    cam->setFault("CreateECCKeyPair", action(camsim::FaultAction::Hold));
    Soap soap(*cam);
    auto first =
        std::async(std::launch::async, [&] { return send({cam->httpPort()}, envelope(kCreateKey, soap.token())); });
    ASSERT_TRUE(eventually([&] { return cam->heldCount() == 1; }));
    // A reboot drops the held connection.
    cam->reboot();
    EXPECT_FALSE(first.get());
    EXPECT_EQ(cam->heldCount(), 0u);
    ASSERT_TRUE(eventually([&] { return !connectRefused(cam->httpPort()); }));

    auto second =
        std::async(std::launch::async, [&] { return send({cam->httpPort()}, envelope(kCreateKey, soap.token())); });
    ASSERT_TRUE(eventually([&] { return cam->heldCount() == 1; }));
    const auto started = std::chrono::steady_clock::now();
    cam->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_FALSE(second.get());
}

// skip 2 and count 1 let the first two calls pass, fault the third, and pass the fourth once the
// count is spent: {false, false, true, false}. The unqualified Drop entry never fires, because the
// qualified entry wins.
TEST(CamsimChange, SkipCountAndServiceQualifiedNames) {
    auto cam = startCamera(plainScenario());
    Soap soap(*cam);
    auto f = action(camsim::FaultAction::Fault);
    f.subcode = "ter:Simulated";
    f.skip = 2;
    f.count = 1;
    cam->setFault("advanced_security:GetAllKeys", f);
    // An unqualified entry of the same name loses to the qualified one.
    cam->setFault("GetAllKeys", action(camsim::FaultAction::Drop));
    std::vector<bool> faulted;
    for (int i = 0; i < 4; ++i) faulted.push_back(hasCode(soap.call(sec("GetAllKeys")), "ter:Simulated"));
    EXPECT_EQ(faulted, (std::vector<bool>{false, false, true, false}));

    // A name qualified by another service does not match.
    cam->clearFaults();
    cam->setFault("media2:GetServiceCapabilities", f);
    EXPECT_EQ(soap.call(sec("GetServiceCapabilities")).status, 200);
}

// The in-process log keeps the full request, token included, but the JSON dump carries neither the
// request element nor UsernameToken.
TEST(CamsimChange, OperationLogKeepsRequestBodiesInProcessOnly) {
    auto cam = startCamera(plainScenario());
    Soap soap(*cam);
    ASSERT_EQ(soap.call(kCreateKey).status, 200);
    const auto ops = cam->operations();
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_NE(ops.front().body.find("<CreateECCKeyPair"), std::string::npos);
    EXPECT_NE(ops.front().body.find("UsernameToken"), std::string::npos);
    const std::string dumped = base::encodeJson(cam->dump());
    EXPECT_EQ(dumped.find("CreateECCKeyPair xmlns"), std::string::npos);
    EXPECT_EQ(dumped.find("UsernameToken"), std::string::npos);
}

// ---- Restarts -----------------------------------------------------------------------------------

TEST(CamsimChange, AssignmentChangeRestartsHttpsWithTheNewChain) {
    // Replacing p1 with p2 restarts HTTPS, during which connections are refused while HTTP keeps
    // answering. With restartFlap, the first handshake after the listener returns still shows c1,
    // and later ones show c2. The repeated c2 check shows the new chain stays.
    for (const bool flap : {false, true}) {
        SCOPED_TRACE(flap);
        auto s = httpsScenario();
        s.inventory.addIdentity("k2", "c2", "p2");
        s.timing.restart = 400ms;
        s.quirks.restartFlap = flap;
        auto cam = startCamera(s);
        const auto state = cam->state();
        Soap soap(*cam);
        auto r = soap.call(sec("ReplaceServerCertificateAssignment",
                               "<OldCertificationPathID>p1</OldCertificationPathID>"
                               "<NewCertificationPathID>p2</NewCertificationPathID>"),
                           true);
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_TRUE(eventually([&] { return connectRefused(cam->httpsPort()); }));
        // HTTP stays up through an HTTPS restart.
        EXPECT_EQ(soap.call(sec("GetAllKeys")).status, 200);
        ASSERT_TRUE(eventually([&] { return !connectRefused(cam->httpsPort()); }));
        // Returns the leaf certificate's DER, or empty bytes when the handshake fails or the chain
        // is empty.
        auto leaf = [&] {
            auto chain = presentedChain(cam->httpsPort());
            return chain && !chain->empty() ? chain->front() : base::Bytes{};
        };
        if (flap) {
            EXPECT_EQ(leaf(), state.certificate("c1")->der);
        }
        EXPECT_EQ(leaf(), state.certificate("c2")->der);
        EXPECT_EQ(leaf(), state.certificate("c2")->der);
    }
}

// Turning HTTPS on makes the listener refuse connections once the answer is out, then come back
// presenting a chain.
TEST(CamsimChange, ProtocolChangeRestartsTheListenerItOpens) {
    auto s = httpsScenario();
    s.protocols.https.enabled = false;
    s.timing.restart = 300ms;
    auto cam = startCamera(s);
    Soap soap(*cam);
    auto r =
        soap.call(fmt::format("<SetNetworkProtocols {}><NetworkProtocols><Name {}>HTTPS</Name>"
                              "<Enabled {}>true</Enabled></NetworkProtocols></SetNetworkProtocols>",
                              kDevice, kSchema, kSchema));
    ASSERT_EQ(r.status, 200) << r.body;
    // Away once the answer is out, then back.
    EXPECT_TRUE(eventually([&] { return connectRefused(cam->httpsPort()); }));
    EXPECT_TRUE(eventually([&] { return presentedChain(cam->httpsPort()).has_value(); }));
}

TEST(CamsimChange, SessionResumptionIsOfferedOnlyWhenAsked) {
    for (const bool offered : {false, true}) {
        SCOPED_TRACE(offered);
        auto s = httpsScenario();
        s.protocols.tlsSessionResumption = offered;
        s.protocols.tlsMax = camsim::TlsVersion::Tls12;
        auto cam = startCamera(s);
        // TLS is capped at 1.2, and a second handshake resumes only when the scenario offers
        // resumption.
        EXPECT_EQ(resumedSecondHandshake(cam->httpsPort()), offered);
    }
}

// ---- Reboot -------------------------------------------------------------------------------------

TEST(CamsimChange, RebootLosesGeneratingKeysAndKeepsTheRest) {
    // With key generation at 60 s and the clock not advanced, the key is still generating when the
    // reboot comes. Without the quirk the key is gone; with it, the key stays with status
    // "corrupt". Certificates, assignments and the presented c1 chain survive either way.
    for (const bool corrupt : {false, true}) {
        SCOPED_TRACE(corrupt);
        base::ManualClock clock(base::Time::fromCivil(2030, 3, 1));
        auto s = httpsScenario();
        s.timing.keyGeneration = 60s;
        s.timing.reboot = 300ms;
        s.quirks.rebootCorruptsGeneratingKeys = corrupt;
        auto cam = startCamera(s, &clock);
        Soap soap(*cam, &clock);
        auto r = soap.call(kCreateKey);
        ASSERT_EQ(r.status, 200) << r.body;
        const std::string keyId = text(r.body, "KeyID");
        const auto before = cam->state();

        cam->reboot();
        // Right after reboot returns, both ports refuse connections until the reboot time has
        // passed.
        EXPECT_TRUE(connectRefused(cam->httpPort()));
        EXPECT_TRUE(connectRefused(cam->httpsPort()));
        ASSERT_TRUE(eventually([&] { return !connectRefused(cam->httpPort()); }));
        // Moving the clock 120 s, past the 60 s generation time, shows that a lost key does not
        // come back as finished.
        clock.advance(120s);
        const auto after = cam->state();
        const auto* key = after.key(keyId);
        if (corrupt) {
            ASSERT_TRUE(key);
            EXPECT_EQ(key->status, "corrupt");
        } else {
            EXPECT_FALSE(key);
        }
        EXPECT_EQ(after.certificates.size(), before.certificates.size());
        EXPECT_EQ(after.tlsServerAssignments, before.tlsServerAssignments);
        auto chain = presentedChain(cam->httpsPort());
        ASSERT_TRUE(chain) << chain.error().text();
        EXPECT_EQ(chain->front(), before.certificate("c1")->der);
    }
}

}  // namespace
}  // namespace camsimtest
