// SPDX-License-Identifier: Apache-2.0
// Rules of real devices: keystore integrity, factory objects, key sharing, ID reuse, several ports,
// protocol refusals, key generation times, and the old device-wide reads.
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/manual_clock.h"
#include "camsim/fixture.h"
#include "camsim/keystore.h"

namespace camsimtest {
namespace {

using namespace std::chrono_literals;

// Wraps children in an element named name that carries kSecurity, e.g. sec("GetAllKeys") gives an
// empty GetAllKeys element with that attribute text.
std::string sec(std::string_view name, std::string_view children = {}) {
    return fmt::format("<{} {}>{}</{}>", name, kSecurity, children, name);
}

// Same as sec, but with kDevice, for device-service requests.
std::string dev(std::string_view name, std::string_view children = {}) {
    return fmt::format("<{} {}>{}</{}>", name, kDevice, children, name);
}

// Builds one NetworkProtocols block per item, with kSchema on both Name and Enabled. {{"HTTP",
// false}} gives one block naming HTTP with Enabled false, wrapped in SetNetworkProtocols.
std::string protocolsChange(std::initializer_list<std::pair<std::string_view, bool>> items) {
    std::string body;
    for (const auto& [name, on] : items) {
        body += fmt::format("<NetworkProtocols><Name {0}>{1}</Name><Enabled {0}>{2}</Enabled></NetworkProtocols>",
                            kSchema, name, on ? "true" : "false");
    }
    return dev("SetNetworkProtocols", body);
}

// Returns an empty string on success, otherwise the last subcode of the fault. The deletion cases
// compare it with "ter:" codes.
std::string innermost(const camsim::Outcome& r) {
    return r ? std::string() : r.error().subcodes.back();
}

// k1/c1/p1 assigned to TLS; k2/c2/p2 factory objects; k3/c3/p3 used by 802.1X.
camsim::Inventory rulesInventory() {
    // Index 1 of each list is the second identity (k2/c2/p2), so only those are marked
    // non-deletable.
    camsim::Inventory inv;
    inv.addIdentity("k1", "c1", "p1").addIdentity("k2", "c2", "p2").addIdentity("k3", "c3", "p3");
    inv.keys[1].deletable = false;
    inv.certificates[1].deletable = false;
    inv.paths[1].deletable = false;
    inv.tlsServerAssignments = {"p1"};
    inv.otherUses = {"p3", "c3", "k3"};
    return inv;
}

TEST(CamsimKeystore, DeletionFollowsTheCameraRules) {
    camsim::Keystore store;
    // The inventory must load as of 1 January 2030 before any rule can be checked.
    ASSERT_TRUE(store.load(rulesInventory(), base::Time::fromCivil(2030, 1, 1)));
    struct Case {
        std::string what;
        // A pointer to a member function lets one table drive removePath, removeCertificate and
        // removeKey alike.
        camsim::Outcome (camsim::Keystore::*remove)(std::string_view);
        std::string id;
        std::string fault;  // empty: deleted
    };
    using K = camsim::Keystore;
    // Every case is expected to fail, so no case's result depends on an earlier one removing
    // something.
    const Case cases[] = {
        {"unknown path", &K::removePath, "p9", "ter:InvalidCertificationPathID"},
        {"assigned path", &K::removePath, "p1", "ter:ReferenceExists"},
        {"factory path", &K::removePath, "p2", "ter:OperationProhibited"},
        {"path of another use", &K::removePath, "p3", "ter:ReferenceExists"},
        {"certificate in a path", &K::removeCertificate, "c1", "ter:ReferenceExists"},
        {"key of a certificate", &K::removeKey, "k1", "ter:ReferenceExists"},
        {"factory key before its certificate", &K::removeKey, "k2", "ter:OperationProhibited"},
        {"factory certificate", &K::removeCertificate, "c2", "ter:OperationProhibited"},
        {"certificate of another use", &K::removeCertificate, "c3", "ter:ReferenceExists"},
        {"unknown key", &K::removeKey, "k9", "ter:InvalidKeyID"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Calls the chosen remove method on store through the member pointer.
        EXPECT_EQ(innermost((store.*c.remove)(c.id)), c.fault);
    }
    // Since every request was refused, all three paths, certificates and keys must remain.
    EXPECT_EQ(store.paths.size(), 3u);
    EXPECT_EQ(store.certs.size(), 3u);
    EXPECT_EQ(store.keys.size(), 3u);

    // Once nothing uses them, the user's objects go, innermost last.
    store.tlsAssignments.clear();
    // With the TLS assignment cleared, p1 goes first. That frees c1 from its path, and then k1
    // from its certificate. In any other order the later object is still referenced.
    EXPECT_TRUE(store.removePath("p1"));
    EXPECT_TRUE(store.removeCertificate("c1"));
    EXPECT_TRUE(store.removeKey("k1"));
    // findKey must report nothing once k1 is gone.
    EXPECT_FALSE(store.findKey("k1"));
}

// Two IDs are issued and the first is deleted. The next ID equals the deleted one only when
// reuseIds is set.
TEST(CamsimKeystore, IdsComeBackOnlyWhenReused) {
    for (const bool reuse : {false, true}) {
        SCOPED_TRACE(reuse);
        camsim::Keystore store;
        store.reuseIds = reuse;
        // Each certificate is pushed straight into certs, so removeCertificate has something to
        // delete without any SOAP call.
        const auto first = store.newId("cert");
        store.certs.push_back({first, "", "k", {}, true});
        const auto second = store.newId("cert");
        store.certs.push_back({second, "", "k", {}, true});
        ASSERT_TRUE(store.removeCertificate(first));
        EXPECT_EQ(store.newId("cert") == first, reuse);
    }
}

// With reuseIds over SOAP, deleting a certificate and creating another gives back the same ID.
TEST(CamsimKeystore, ReusedIdOverSoapNamesANewCertificate) {
    auto s = httpsScenario();
    s.quirks.reuseIds = true;
    auto cam = startCamera(s);
    Soap soap(*cam);
    auto selfSigned = [&] {
        auto r = soap.call(sec("CreateSelfSignedCertificate",
                               "<KeyID>k1</KeyID><Subject><CommonName xmlns=\"http://www.onvif.org/ver10/schema\">"
                               "x</CommonName></Subject><SignatureAlgorithm><algorithm>1.2.840.10045.4.3.2"
                               "</algorithm></SignatureAlgorithm>"));
        EXPECT_EQ(r.status, 200) << r.body;
        return text(r.body, "CertificateID");
    };
    const std::string id = selfSigned();
    // Takes a snapshot while the first certificate still holds the ID, so its DER can be compared
    // afterwards.
    const auto before = cam->state();
    ASSERT_EQ(soap.call(sec("DeleteCertificate", "<CertificateID>" + id + "</CertificateID>")).status, 200);
    EXPECT_EQ(selfSigned(), id);
    const auto after = cam->state();
    // Same ID, different DER: a client that keys certificates by ID alone would mix them up.
    EXPECT_NE(after.certificate(id)->der, before.certificate(id)->der);
}

// Key k1 already backs the scenario's certificate. Both a new self-signed certificate on k1 and an
// upload of that same certificate with PrivateKeyRequired would put a second certificate on it.
TEST(CamsimKeystore, NoPrivateKeySharingRefusesASecondCertificateOnAKey) {
    for (const bool enforced : {false, true}) {
        SCOPED_TRACE(enforced);
        auto s = httpsScenario();
        s.quirks.enforceNoPrivateKeySharing = enforced;
        auto cam = startCamera(s);
        Soap soap(*cam);
        const auto c1 = base::base64Encode(cam->state().certificates.front().der);
        const std::string requests[] = {
            sec("CreateSelfSignedCertificate",
                "<KeyID>k1</KeyID><Subject><CommonName xmlns=\"http://www.onvif.org/ver10/schema\">x</CommonName>"
                "</Subject><SignatureAlgorithm><algorithm>1.2.840.10045.4.3.2</algorithm></SignatureAlgorithm>"),
            sec("UploadCertificate",
                "<Certificate>" + c1 + "</Certificate><PrivateKeyRequired>true</PrivateKeyRequired>"),
        };
        for (const auto& body : requests) {
            auto r = soap.call(body);
            // When enforced, each request is refused with 400 and ter:KeyAlreadyReferenced. When
            // not enforced, both succeed.
            EXPECT_EQ(r.status, enforced ? 400 : 200) << r.body;
            EXPECT_EQ(hasCode(r, "ter:KeyAlreadyReferenced"), enforced) << r.body;
        }
        // One certificate remains when enforced; otherwise 1 + 2 = 3.
        EXPECT_EQ(cam->state().certificates.size(), enforced ? 1u : 3u);
    }
}

// With factoryHttpsCommonName set, the HTTPS port presents a single certificate that matches no
// keystore DER.
TEST(CamsimKeystore, FactoryHttpsChainIsServedFromOutsideTheKeystore) {
    auto s = plainScenario();
    s.protocols.https.enabled = true;
    s.inventory.factoryHttpsCommonName = "factory camera";
    s.inventory.addIdentity("k1", "c1", "p1");
    auto cam = startCamera(s);
    auto chain = presentedChain(cam->httpsPort());
    ASSERT_TRUE(chain) << chain.error().text();
    ASSERT_EQ(chain->size(), 1u);
    const auto state = cam->state();
    for (const auto& c : state.certificates) EXPECT_NE(c.der, chain->front());
    // Adopting a keystore path replaces it.
    Soap soap(*cam);
    // Assigning p1 to the server makes HTTPS present c1 instead of the factory certificate.
    ASSERT_EQ(soap.call(sec("AddServerCertificateAssignment", "<CertificationPathID>p1</CertificationPathID>")).status,
              200);
    EXPECT_EQ(presentedChain(cam->httpsPort())->front(), state.certificate("c1")->der);
}

// ---- Network ------------------------------------------------------------------------------------

TEST(CamsimNetwork, ExtraHttpPortsCloseTogether) {
    auto s = httpsScenario();
    // Asks for one extra HTTP listener, so the HTTP protocol reports two ports.
    s.protocols.http.extraPorts = {0};
    auto cam = startCamera(s);
    Soap soap(*cam);
    const auto before = cam->state();
    const auto ports = before.protocol("HTTP")->ports;
    ASSERT_EQ(ports.size(), 2u);
    auto listed = soap.call(dev("GetNetworkProtocols"));
    EXPECT_EQ(texts(listed.body, "Port").size(), 4u) << listed.body;  // two HTTP, HTTPS, RTSP
    // The extra port answers a SOAP call like the main one, using the same token.
    auto viaExtra = send({ports[1]}, envelope(sec("GetAllKeys"), soap.token()));
    ASSERT_TRUE(viaExtra);
    EXPECT_EQ(viaExtra->status, 200);

    ASSERT_EQ(soap.call(protocolsChange({{"HTTP", false}}), true).status, 200);
    // Disabling HTTP must close both ports. eventually allows for the listeners taking a moment to
    // shut.
    for (auto port : ports) EXPECT_TRUE(eventually([&] { return connectRefused(port); })) << port;
    ASSERT_EQ(soap.call(protocolsChange({{"HTTP", true}}), true).status, 200);
    // Re-enabling reopens both ports by the time the call returns, so there is no polling here.
    for (auto port : ports) EXPECT_FALSE(connectRefused(port)) << port;
}

TEST(CamsimNetwork, QuirksOfDisablingWebProtocols) {
    {
        auto s = httpsScenario();
        s.quirks.httpAnswersWhenDisabled = true;
        auto cam = startCamera(s);
        Soap soap(*cam);
        // The change is accepted, and the state reports HTTP off.
        ASSERT_EQ(soap.call(protocolsChange({{"HTTP", false}})).status, 200);
        const auto state = cam->state();
        EXPECT_FALSE(state.protocol("HTTP")->enabled);
        // Reported off, still answering: a lockdown check must try the port.
        EXPECT_EQ(soap.call(dev("GetNetworkProtocols")).status, 200);
    }
    {
        auto s = httpsScenario();
        s.quirks.keepOneWebProtocol = true;
        auto cam = startCamera(s);
        Soap soap(*cam);
        // Disabling both web protocols in one request is refused with 400 ter:InvalidArgVal. Both
        // stay enabled, so nothing from the request is applied.
        auto r = soap.call(protocolsChange({{"HTTP", false}, {"HTTPS", false}}));
        EXPECT_EQ(r.status, 400);
        EXPECT_TRUE(hasCode(r, "ter:InvalidArgVal")) << r.body;
        const auto state = cam->state();
        EXPECT_TRUE(state.protocol("HTTP")->enabled);
        EXPECT_TRUE(state.protocol("HTTPS")->enabled);
    }
}

// ---- Key generation -----------------------------------------------------------------------------

TEST(CamsimKeys, GenerationTimeDependsOnTheAlgorithm) {
    // A manual clock means keys finish generating only when the test advances time.
    base::ManualClock clock(base::Time::fromCivil(2030, 3, 1));
    auto s = plainScenario();
    // ECC keys take the 2 s default, while rsa-2048 overrides it with 30 s. The responses give
    // these as PT2S and PT30S.
    s.timing.keyGeneration = 2s;
    s.timing.keyGenerationByAlgorithm["rsa-2048"] = 30s;
    auto cam = startCamera(s, &clock);
    Soap soap(*cam, &clock);
    auto rsa = soap.call(sec("CreateRSAKeyPair", "<KeyLength>2048</KeyLength>"));
    auto ecc = soap.call(sec("CreateECCKeyPair", "<EllipticCurve>secp256r1</EllipticCurve>"));
    ASSERT_EQ(rsa.status, 200) << rsa.body;
    ASSERT_EQ(ecc.status, 200) << ecc.body;
    EXPECT_EQ(text(rsa.body, "EstimatedCreationTime"), "PT30S");
    EXPECT_EQ(text(ecc.body, "EstimatedCreationTime"), "PT2S");
    auto statusOf = [&](const std::string& response) {
        const auto state = cam->state();
        return state.key(text(response, "KeyID"))->status;
    };
    // At 3 s the ECC key (2 s) is done and the RSA key (30 s) is not. The further 30 s, 33 s in
    // all, finishes it.
    clock.advance(3s);
    // eventually polls because the status change may come after the clock advance.
    EXPECT_TRUE(eventually([&] { return statusOf(ecc.body) == "ok"; }));
    EXPECT_EQ(statusOf(rsa.body), "generating");
    clock.advance(30s);
    EXPECT_TRUE(eventually([&] { return statusOf(rsa.body) == "ok"; }));
}

// With keyOkBeforeUsable, the key reports "ok" yet refuses its first use.
TEST(CamsimKeys, OkBeforeUsableRefusesTheFirstUse) {
    auto s = plainScenario();
    s.quirks.keyOkBeforeUsable = true;
    auto cam = startCamera(s);
    Soap soap(*cam);
    auto created = soap.call(sec("CreateECCKeyPair", "<EllipticCurve>secp256r1</EllipticCurve>"));
    const std::string keyId = text(created.body, "KeyID");
    // Polls GetKeyStatus until the key reports ok, so the CSR below is sent only after that.
    ASSERT_TRUE(eventually([&] {
        return text(soap.call(sec("GetKeyStatus", "<KeyID>" + keyId + "</KeyID>")).body, "KeyStatus") == "ok";
    }));
    const std::string csr = sec("CreatePKCS10CSR",
                                "<Subject><CommonName xmlns=\"http://www.onvif.org/ver10/schema\">x</CommonName>"
                                "</Subject><KeyID>" +
                                    keyId +
                                    "</KeyID><SignatureAlgorithm><algorithm>1.2.840.10045.4.3.2</algorithm>"
                                    "</SignatureAlgorithm>");
    // The same CSR is refused once with ter:InvalidKeyStatus and then accepted with 200.
    EXPECT_TRUE(hasCode(soap.call(csr), "ter:InvalidKeyStatus"));
    EXPECT_EQ(soap.call(csr).status, 200);
}

// ---- Device-wide reads --------------------------------------------------------------------------

TEST(CamsimDevice, OldDeviceWideReadsAnswer) {
    auto cam = startCamera(httpsScenario());
    Soap soap(*cam);
    auto caps = soap.call(dev("GetCapabilities", "<Category>All</Category>"));
    ASSERT_EQ(caps.status, 200) << caps.body;
    // Consistent with GetServices: the device and media addresses it advertises.
    const auto services = soap.call(dev("GetServices", "<IncludeCapability>false</IncludeCapability>"));
    const auto advertised = texts(services.body, "XAddr");
    const auto xaddrs = texts(caps.body, "XAddr");
    // Category All gives two XAddr values: the device URL first, then one that GetServices also
    // advertises.
    ASSERT_EQ(xaddrs.size(), 2u) << caps.body;
    EXPECT_EQ(xaddrs[0], cam->deviceUrl());
    EXPECT_NE(std::ranges::find(advertised, xaddrs[1]), advertised.end()) << xaddrs[1];
    EXPECT_EQ(text(caps.body, "OnboardKeyGeneration"), "true");

    auto deviceOnly = soap.call(dev("GetCapabilities", "<Category>Device</Category>"));
    // Category Device narrows the answer to the device address alone.
    EXPECT_EQ(texts(deviceOnly.body, "XAddr").size(), 1u);

    auto scopes = soap.call(dev("GetScopes"));
    ASSERT_EQ(scopes.status, 200) << scopes.body;
    const auto items = texts(scopes.body, "ScopeItem");
    // The scopes must include the hardware scope for SIM-1000.
    EXPECT_NE(std::ranges::find(items, "onvif://www.onvif.org/hardware/SIM-1000"), items.end());
    auto host = soap.call(dev("GetHostname"));
    ASSERT_EQ(host.status, 200) << host.body;
    // The hostname is reported as not coming from DHCP and has a non-empty name.
    EXPECT_EQ(text(host.body, "FromDHCP"), "false");
    EXPECT_FALSE(text(host.body, "Name").empty());
}

}  // namespace
}  // namespace camsimtest
