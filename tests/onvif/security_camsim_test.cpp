// SPDX-License-Identifier: Apache-2.0
// The Advanced Security client against the camera simulator over real loopback sockets.
#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "camsim/camera.h"
#include "onvif/client.h"
#include "onvif/namespaces.h"
#include "onvif/security.h"
#include "support/test_ca.h"

namespace {

using namespace std::chrono_literals;

// Every call in these tests runs under this one background context; the OID is ECDSA with SHA-256,
// used both as a capability to look for and as the algorithm for CSRs and self-signed
// certificates.
const base::Context kCtx = base::Context::background();
constexpr std::string_view kEcdsaSha256 = "1.2.840.10045.4.3.2";

// Fills only the id and alias of an inventory key; the certificate builder below also links the
// certificate to its key through keyId.
camsim::InventoryKey key(std::string id, std::string alias) {
    camsim::InventoryKey k;
    k.id = std::move(id);
    k.alias = std::move(alias);
    return k;
}

camsim::InventoryCertificate certificate(std::string id, std::string alias, std::string keyId) {
    camsim::InventoryCertificate c;
    c.id = std::move(id);
    c.alias = std::move(alias);
    c.keyId = std::move(keyId);
    return c;
}

// A camera with a TLS identity on HTTPS and a factory media-signing identity.
camsim::Scenario scenario() {
    // The tests rely on these values: PT2M becomes a 120-second activation timeout, p1 starts as
    // the only TLS assignment, factory-path as the only media-signing one, and k1 cannot be
    // deleted while c1 uses it.
    camsim::Scenario s;
    s.name = "advanced security";
    s.credentials.password = "cam-pass";
    s.capabilities.setupDuration = "PT2M";
    s.capabilities.mediaSigning = true;
    s.capabilities.mediaSigningSupported = true;
    s.capabilities.userMediaSigningKeySupported = true;
    s.inventory.keys = {key("k1", "tls key"), key("factory-key", "factory")};
    s.inventory.certificates = {certificate("c1", "tls cert", "k1"),
                                certificate("factory-cert", "factory", "factory-key")};
    s.inventory.paths = {{.id = "p1", .alias = "tls path", .certificateIds = {"c1"}},
                         {.id = "factory-path", .alias = "factory", .certificateIds = {"factory-cert"}}};
    s.inventory.tlsServerAssignments = {"p1"};
    s.inventory.mediaSigningAssignments = {"factory-path"};
    return s;
}

// A failed start is recorded and turns into nullptr, so each test stops at its ASSERT_TRUE instead
// of dereferencing an error.
std::unique_ptr<camsim::Camera> start(camsim::Scenario s) {
    auto cam = camsim::Camera::start(std::move(s));
    EXPECT_TRUE(cam) << cam.error().text();
    return cam ? std::move(*cam) : nullptr;
}

// Credentials come from the simulator itself so that requests authenticate; the 5-second timeout
// bounds a call that never answers.
std::shared_ptr<onvif::Client> clientFor(const camsim::Camera& cam) {
    onvif::Options o;
    o.Username = cam.username();
    o.Password = cam.password();
    o.Timeout = 5s;
    return std::make_shared<onvif::Client>(o);
}

// Bound to the address the camera advertises, as a connection does.
onvif::SecurityClient securityFor(const camsim::Camera& cam, std::shared_ptr<onvif::Client> client) {
    // The security service address comes from GetServices as the camera reports it; when that
    // lookup fails, the client is bound to an empty address and the test's later calls fail too.
    auto services = client->GetServices(kCtx, cam.deviceUrl());
    EXPECT_TRUE(services) << services.error().text();
    const auto xaddr = services ? onvif::FindService(*services, onvif::kAdvancedSecurityNS) : std::nullopt;
    EXPECT_TRUE(xaddr);
    return onvif::SecurityClient(std::move(client), xaddr.value_or(""));
}

// Unwraps a result or ends the test: the failure is recorded with the camera's error text, and the
// throw keeps later steps from running on a missing value.
template <class T>
T must(base::Result<T> r) {
    EXPECT_TRUE(r) << r.error().text();
    if (!r) throw std::runtime_error(r.error().text());
    return std::move(*r);
}
// The same for calls that return no value.
void must(base::Result<void> r) {
    EXPECT_TRUE(r) << r.error().text();
    if (!r) throw std::runtime_error(r.error().text());
}

// RSA generation takes real time on the simulator too.
std::string waitForKey(const onvif::SecurityClient& sc, const std::string& id) {
    std::string status;
    // At most 600 polls 50 ms apart, about 30 seconds; if time runs out, the last status, still
    // "generating", is returned, so the caller's comparison with "ok" fails rather than the test
    // hanging.
    for (int i = 0; i < 600; ++i) {
        status = must(sc.KeyStatus(kCtx, id));
        if (status != "generating") break;
        std::this_thread::sleep_for(50ms);
    }
    return status;
}

std::vector<std::string> certificateIDs(const camsim::State& s) {
    std::vector<std::string> out;
    for (const auto& c : s.certificates) out.push_back(c.id);
    return out;
}

// The capability numbers checked below are the simulator's own defaults, since the scenario sets
// only the media-signing flags and the setup duration.
TEST(SecurityCamsim, CapabilitiesAndKeysMatchTheCamera) {
    auto cam = start(scenario());
    ASSERT_TRUE(cam);
    const auto sc = securityFor(*cam, clientFor(*cam));

    const auto caps = must(sc.GetCapabilities(kCtx));
    EXPECT_EQ(caps.Keystore.MaximumKeys, 16);
    EXPECT_EQ(caps.Keystore.MaximumCertificates, 16);
    EXPECT_EQ(caps.Keystore.MaximumPaths, 8);
    EXPECT_TRUE(caps.SupportsRSA(3072));
    EXPECT_TRUE(caps.SupportsEllipticCurve("secp384r1"));
    EXPECT_TRUE(caps.SupportsSignatureAlgorithm(kEcdsaSha256));
    EXPECT_EQ(caps.Keystore.SignatureIdentifiers.size(), 4u);
    EXPECT_TRUE(caps.Keystore.PKCS10);
    EXPECT_TRUE(caps.Keystore.SelfSigned);
    EXPECT_EQ(caps.TLSServer.Versions, "1.2 1.3");
    EXPECT_EQ(caps.TLSServer.MaximumPaths, 1);
    // PT2M from the scenario, read as two minutes.
    EXPECT_EQ(caps.ActivationTimeout(), 120s);
    EXPECT_TRUE(caps.MediaSigning.Supported);
    EXPECT_TRUE(caps.MediaSigning.UserKeySupported);

    const auto keys = must(sc.GetKeys(kCtx));
    const auto state = cam->state();
    // Keys are compared by position, so the client must keep the order in which the camera lists
    // them.
    ASSERT_EQ(keys.size(), state.keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        EXPECT_EQ(keys[i], (onvif::Key{state.keys[i].id, state.keys[i].alias, state.keys[i].status,
                                       state.keys[i].hasPrivateKey, state.keys[i].externallyGenerated}));
    }
}

TEST(SecurityCamsim, KeystoreAndAssignmentsRoundTrip) {
    auto cam = start(scenario());
    ASSERT_TRUE(cam);
    const auto sc = securityFor(*cam, clientFor(*cam));

    // Keys generated on the camera.
    const auto ecc = must(sc.CreateECCKey(kCtx, "secp256r1", "ecc"));
    const auto rsa = must(sc.CreateKey(kCtx, 2048, "rsa"));
    // Both keys are polled to completion before the state is read, since generation keeps running
    // after the create call returns.
    EXPECT_EQ(waitForKey(sc, ecc), "ok");
    EXPECT_EQ(waitForKey(sc, rsa), "ok");
    auto state = cam->state();
    ASSERT_NE(state.key(rsa), nullptr);
    // The simulator records the algorithm together with its length, so the 2048 passed to
    // CreateKey shows up here.
    EXPECT_EQ(state.key(rsa)->algorithm, "rsa-2048");
    EXPECT_EQ(state.key(ecc)->alias, "ecc");

    // A request the camera signs is a real PKCS#10 that a CA can issue for, and the issued
    // certificate lands on that key.
    const auto san =
        onvif::Extension{"2.5.29.17", false, {0x30, 0x0b, 0x82, 0x09, 'c', 'a', 'm', '.', 'l', 'o', 'c', 'a', 'l'}};
    // The CSR is signed by the ECC key; the test CA issues a certificate for it, and uploading
    // that with a private key required ties it to the same key.
    const auto csr = must(sc.CreateCSR(kCtx, ecc, "cam.local", kEcdsaSha256, {san}));
    const auto ca = support::selfSigned({.subject = "CN=Test CA", .ca = true});
    const auto issued = support::issueForRequest(ca, {.subject = "CN=cam.local", .dnsNames = {"cam.local"}}, csr);
    const auto uploaded = must(sc.UploadCertificate(kCtx, issued.der, "issued", true));
    EXPECT_EQ(uploaded.KeyID, ecc);
    EXPECT_EQ(uploaded.Alias, "issued");
    EXPECT_EQ(uploaded.Content, issued.der);
    // A certificate without a key on the camera brings its public key in under "<alias> key".
    const auto caObject = must(sc.UploadCertificate(kCtx, ca.der, "ca", false));
    state = cam->state();
    ASSERT_NE(state.key(caObject.KeyID), nullptr);
    EXPECT_EQ(state.key(caObject.KeyID)->alias, "ca key");

    // Self-signed certificates, with the default and a chosen algorithm.
    const auto from = support::fromNow(-1h);
    const auto rsaSelf = must(sc.CreateSelfSigned(kCtx, rsa, "cam.local", "rsa self", from, from + 48h, {san}));
    const auto eccSelf =
        must(sc.CreateSelfSignedWithAlgorithm(kCtx, ecc, "cam.local", "ecc self", from, from + 48h, {}, kEcdsaSha256));
    const auto got = must(sc.GetCertificate(kCtx, rsaSelf));
    EXPECT_EQ(got.ID, rsaSelf);
    EXPECT_EQ(got.KeyID, rsa);
    EXPECT_EQ(got.Alias, "rsa self");
    state = cam->state();
    ASSERT_NE(state.certificate(rsaSelf), nullptr);
    // DER() must hand back exactly the bytes the camera stored.
    EXPECT_EQ(must(got.DER()), state.certificate(rsaSelf)->der);

    const auto all = must(sc.GetCertificates(kCtx));
    ASSERT_EQ(all.size(), state.certificates.size());
    // Like the keys, certificates are compared in the camera's order.
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(all[i].ID, state.certificates[i].id);
        EXPECT_EQ(all[i].KeyID, state.certificates[i].keyId);
        EXPECT_EQ(all[i].Content, state.certificates[i].der);
    }

    // Paths, leaf first.
    const auto chain = must(sc.CreatePath(kCtx, {uploaded.ID, caObject.ID}, "chain"));
    const auto self = must(sc.CreatePath(kCtx, {eccSelf}, "self"));
    EXPECT_EQ(must(sc.GetPath(kCtx, chain)), (onvif::Path{chain, "chain", {uploaded.ID, caObject.ID}}));
    const auto paths = must(sc.GetPaths(kCtx));
    state = cam->state();
    ASSERT_EQ(paths.size(), state.paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
        EXPECT_EQ(paths[i], (onvif::Path{state.paths[i].id, state.paths[i].alias, state.paths[i].certificateIds}));
    }

    // TLS server assignments.
    EXPECT_EQ(must(sc.AssignedPaths(kCtx)), std::vector<std::string>{"p1"});
    // Replacing p1 with chain, removing chain and then adding p1 back leaves the TLS assignments
    // as the scenario started them.
    must(sc.ReplaceAssignment(kCtx, "p1", chain));
    EXPECT_EQ(must(sc.AssignedPaths(kCtx)), std::vector<std::string>{chain});
    must(sc.RemoveAssignment(kCtx, chain));
    EXPECT_EQ(must(sc.AssignedPaths(kCtx)), std::vector<std::string>{});
    must(sc.AddAssignment(kCtx, "p1"));
    EXPECT_EQ(cam->state().tlsServerAssignments, std::vector<std::string>{"p1"});

    // Media signing: the user path sits after the factory one.
    EXPECT_EQ(must(sc.AssignedMediaSigningPaths(kCtx)), std::vector<std::string>{"factory-path"});
    // A user path is appended, so the factory path keeps first place.
    must(sc.AddMediaSigningAssignment(kCtx, self));
    EXPECT_EQ(must(sc.AssignedMediaSigningPaths(kCtx)), (std::vector<std::string>{"factory-path", self}));
    must(sc.RemoveMediaSigningAssignment(kCtx, self));
    EXPECT_EQ(cam->state().mediaSigningAssignments, std::vector<std::string>{"factory-path"});

    // Deletions.
    must(sc.DeletePath(kCtx, chain));
    must(sc.DeleteCertificate(kCtx, caObject.ID));
    must(sc.DeleteKey(kCtx, caObject.KeyID));
    state = cam->state();
    EXPECT_EQ(state.path(chain), nullptr);
    EXPECT_EQ(state.certificate(caObject.ID), nullptr);
    EXPECT_EQ(state.key(caObject.KeyID), nullptr);
    // The issued certificate, which sat in the deleted path, is still there exactly once.
    EXPECT_EQ(std::ranges::count(certificateIDs(state), uploaded.ID), 1);
}

TEST(SecurityCamsim, FaultsComeBackUnchanged) {
    auto cam = start(scenario());
    ASSERT_TRUE(cam);
    const auto sc = securityFor(*cam, clientFor(*cam));

    camsim::OperationFault fault;
    fault.reason = "Simulated failure";
    // The reason set on GetAllKeys must come back as the client's whole error text, with nothing
    // added.
    cam->setFault("GetAllKeys", fault);
    auto keys = sc.GetKeys(kCtx);
    ASSERT_FALSE(keys);
    EXPECT_EQ(keys.error().text(), "Simulated failure");

    // A camera refusal is the camera's own text, not one of ours.
    auto deleted = sc.DeleteKey(kCtx, "k1");  // still used by c1
    ASSERT_FALSE(deleted);
    // Only the word certificate is checked, since the wording is the simulator's.
    EXPECT_NE(deleted.error().text().find("certificate"), std::string::npos) << deleted.error().text();
    const auto state = cam->state();
    EXPECT_NE(state.key("k1"), nullptr);
}

TEST(SecurityCamsim, UsesTheConnectionsClockOffset) {
    auto s = scenario();
    // Two hours off the camera's clock, the first GetKeys is refused; after SyncTime records the
    // offset on the shared client, the same SecurityClient succeeds, so it must use that client's
    // offset.
    s.clockSkew = 2h;  // far outside the camera's token window
    auto cam = start(std::move(s));
    ASSERT_TRUE(cam);
    const auto client = clientFor(*cam);
    // The service address is built by replacing the last segment of the device URL, without a
    // GetServices call.
    onvif::SecurityClient sc(client, cam->deviceUrl().substr(0, cam->deviceUrl().rfind('/')) + "/security_service");

    EXPECT_FALSE(sc.GetKeys(kCtx));
    must(client->SyncTime(kCtx, cam->deviceUrl()));
    EXPECT_TRUE(sc.GetKeys(kCtx));
}

}  // namespace
