// SPDX-License-Identifier: Apache-2.0
// What a Media Signing enrollment needs from the simulator: requests with another key usage or key
// than asked, edits behind the client's back, an issuer whose key the camera holds, and answers held
// back after the change was made.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "base/encoding.h"
#include "camsim/fixture.h"
#include "support/test_ca.h"

namespace camsimtest {
namespace {

// Builds a request element named `name` that carries the kSecurity attributes and the given
// children, repeating the name in the closing tag; for example sec("GetAllKeys") gives an empty
// GetAllKeys element.
std::string sec(std::string_view name, std::string_view children = {}) {
    return fmt::format("<{} {}>{}</{}>", name, kSecurity, children, name);
}

// Critical key usage with only digitalSignature, as the enrollment asks for it.
const std::string kSigningCsr =
    sec("CreatePKCS10CSR",
        "<Subject><CommonName>signer</CommonName></Subject><KeyID>k1</KeyID>"
        "<CSRAttribute><X509v3Extension><extnOID>2.5.29.15</extnOID><critical>true</critical>"
        "<extnValue>AwIHgA==</extnValue></X509v3Extension></CSRAttribute>"
        "<SignatureAlgorithm><algorithm>1.2.840.10045.4.3.2</algorithm></SignatureAlgorithm>");

// One deleter type with an overload per OpenSSL type, so both unique_ptrs below share it; the
// stack overload frees each extension and then the stack itself.
struct OpenSslFree {
    void operator()(X509_REQ* p) const { X509_REQ_free(p); }
    void operator()(STACK_OF(X509_EXTENSION) * p) const { sk_X509_EXTENSION_pop_free(p, X509_EXTENSION_free); }
};

// What the tests read back from a returned CSR. publicKey is the request's key as i2d_PUBKEY
// encodes it, to compare with the keystore's publicKeyDer. keyUsages keeps every key usage
// extension in order, so duplicates stay visible.
struct Request {
    base::Bytes publicKey;
    bool verifies = false;
    std::vector<std::pair<bool, base::Bytes>> keyUsages;  // critical, value
};

// Decodes the base64 text of the PKCS10CSR element and parses it as DER. On a bad base64 or DER it
// returns the default Request (no key, verifies false, no usages), so the test's expectations fail
// instead of the helper crashing.
Request requestFrom(const Response& r) {
    Request out;
    auto der = base::base64Decode(text(r.body, "PKCS10CSR"));
    if (!der) return out;
    const unsigned char* p = der->data();
    // d2i_X509_REQ advances p past what it read; the size is cast because the call takes a long.
    std::unique_ptr<X509_REQ, OpenSslFree> req(d2i_X509_REQ(nullptr, &p, static_cast<long>(der->size())));
    if (!req) return out;
    // A borrowed pointer owned by req, so it is not freed here.
    EVP_PKEY* pub = X509_REQ_get0_pubkey(req.get());
    // The request's signature is checked with the key it carries, so verifies means
    // self-consistent, not "signed by keystore key k1"; only a return of 1 counts as success.
    out.verifies = pub && X509_REQ_verify(req.get(), pub) == 1;
    unsigned char* spki = nullptr;
    // With a null output pointer i2d_PUBKEY allocates the buffer itself; when it fails len is not
    // positive and publicKey stays empty.
    const int len = i2d_PUBKEY(pub, &spki);
    if (len > 0) out.publicKey.assign(spki, spki + len);
    OPENSSL_free(spki);
    // The returned stack belongs to the caller and is null when the request has no extensions,
    // which the loop condition guards.
    std::unique_ptr<STACK_OF(X509_EXTENSION), OpenSslFree> exts(X509_REQ_get_extensions(req.get()));
    for (int i = 0; exts && i < sk_X509_EXTENSION_num(exts.get()); ++i) {
        X509_EXTENSION* e = sk_X509_EXTENSION_value(exts.get(), i);
        // Only key usage extensions are collected; any other extension is skipped.
        if (OBJ_obj2nid(X509_EXTENSION_get_object(e)) != NID_key_usage) continue;
        const ASN1_OCTET_STRING* v = X509_EXTENSION_get_data(e);
        // Criticality and the raw bytes of the extension value, so the tests compare them byte for
        // byte.
        out.keyUsages.emplace_back(X509_EXTENSION_get_critical(e) == 1, base::Bytes(v->data, v->data + v->length));
    }
    return out;
}

// Two full identities, so a quirk has a second stored key to choose; the CSR request names k1.
camsim::Scenario twoKeys() {
    auto s = plainScenario();
    s.inventory.addIdentity("k1", "c1", "p1", "signer");
    s.inventory.addIdentity("k2", "c2", "p2", "other");
    return s;
}

// For each csrKeyUsage quirk the CSR stays valid and on k1, and only its key usage extensions
// change: one as asked, one with other bits, none, or the same one twice. Each case starts a fresh
// camera so no quirk carries over.
TEST(CamsimMediaSigningQuirks, CsrKeyUsageOtherThanAsked) {
    // Compared with the extension values requestFrom extracts.
    const base::Bytes signingOnly{0x03, 0x02, 0x07, 0x80};
    const base::Bytes withNonRepudiation{0x03, 0x02, 0x06, 0xC0};
    struct Case {
        std::string quirk;
        std::vector<base::Bytes> keyUsages;
    };
    const Case cases[] = {
        {"", {signingOnly}},
        {"extra_bit", {withNonRepudiation}},
        {"missing", {}},
        {"duplicated", {signingOnly, signingOnly}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.quirk);
        auto s = twoKeys();
        s.quirks.csrKeyUsage = c.quirk;
        auto cam = startCamera(s);
        const auto r = Soap(*cam).call(kSigningCsr);
        ASSERT_EQ(r.status, 200) << r.body;
        const auto req = requestFrom(r);
        EXPECT_TRUE(req.verifies);
        const auto state = cam->state();
        // The key must still be k1's, so this quirk alters only the extensions.
        EXPECT_EQ(req.publicKey, state.key("k1")->publicKeyDer);
        std::vector<base::Bytes> values;
        for (const auto& [critical, value] : req.keyUsages) {
            // Whatever usages are present, each must be marked critical.
            EXPECT_TRUE(critical);
            values.push_back(value);
        }
        EXPECT_EQ(values, c.keyUsages);
    }
}

// The csrSignedBy quirk: "other_key" picks k2 when it exists and otherwise a key the keystore does
// not hold; "fresh_key" always uses a key outside the keystore. Either way the request itself is
// well formed.
TEST(CamsimMediaSigningQuirks, CsrOfAnotherKey) {
    struct Case {
        std::string quirk;
        bool secondKey;
        std::string expectedKey;  // empty: none of the keystore's
    };
    const Case cases[] = {
        {"", true, "k1"},
        {"other_key", true, "k2"},
        {"other_key", false, ""},
        {"fresh_key", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.quirk + (c.secondKey ? " with a second key" : " alone"));
        auto s = plainScenario();
        s.inventory.addIdentity("k1", "c1", "p1", "signer");
        // The second key is a bare RSA key with no certificate or path, which still makes it a
        // candidate for "other_key".
        if (c.secondKey) {
            camsim::InventoryKey k2;
            k2.id = "k2";
            k2.algorithm = "rsa-2048";
            s.inventory.keys.push_back(k2);
        }
        s.quirks.csrSignedBy = c.quirk;
        auto cam = startCamera(s);
        const auto before = cam->state();
        const auto r = Soap(*cam).call(kSigningCsr);
        ASSERT_EQ(r.status, 200) << r.body;
        const auto req = requestFrom(r);
        // A well-formed request: only its key is the wrong one.
        EXPECT_TRUE(req.verifies);
        EXPECT_EQ(req.keyUsages.size(), 1u);
        const auto after = cam->state();
        // The key count does not change, so a fresh signing key is never added to the keystore.
        EXPECT_EQ(after.keys.size(), before.keys.size());
        if (!c.expectedKey.empty()) {
            EXPECT_EQ(req.publicKey, after.key(c.expectedKey)->publicKeyDer);
        } else {
            // With no expected key, the request's key must differ from every stored key; the key's
            // id names the one that matched.
            for (const auto& k : after.keys) EXPECT_NE(req.publicKey, k.publicKeyDer) << k.id;
        }
    }
}

// Quirk values are checked when parsing: "twice" and "k2" are not accepted names.
TEST(CamsimMediaSigningQuirks, NamedInScenarios) {
    auto s = camsim::parseScenario(R"({"quirks": {"csr_key_usage": "duplicated", "csr_signed_by": "fresh_key"}})");
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(s->quirks.csrKeyUsage, "duplicated");
    EXPECT_EQ(s->quirks.csrSignedBy, "fresh_key");
    EXPECT_FALSE(camsim::parseScenario(R"({"quirks": {"csr_key_usage": "twice"}})"));
    EXPECT_FALSE(camsim::parseScenario(R"({"quirks": {"csr_signed_by": "k2"}})"));
}

// A factory signing identity that nothing may delete, and a user identity assigned after it.
camsim::Scenario signingCamera() {
    // Every key, certificate and path present after the factory identity is marked non-deletable;
    // the user identity is added afterwards, so its objects keep the default. Both paths are
    // assigned, factory first.
    auto s = plainScenario();
    s.capabilities.mediaSigning = true;
    s.capabilities.mediaSigningSupported = true;
    s.capabilities.userMediaSigningKeySupported = true;
    s.inventory.addIdentity("kf", "cf", "pf", "factory signer");
    for (auto& k : s.inventory.keys) k.deletable = false;
    for (auto& c : s.inventory.certificates) c.deletable = false;
    for (auto& p : s.inventory.paths) p.deletable = false;
    s.inventory.addIdentity("ku", "cu", "pu", "user signer");
    s.inventory.mediaSigningAssignments = {"pf", "pu"};
    return s;
}

// The camera's direct edit hooks work without SOAP, so a client sees changes it never made.
TEST(CamsimMediaSigningEdits, ReplaceAndRemoveBehindTheClientsBack) {
    auto cam = startCamera(signingCamera());
    Soap soap(*cam);
    const auto before = cam->state();

    // The factory certificate replaced under its ID: the same ID now serves other bytes.
    const auto stranger = support::selfSigned({.subject = "CN=factory signer"});
    // The certificate keeps its ID and its link to kf while GetCertificate now serves the new
    // bytes.
    ASSERT_TRUE(cam->replaceCertificateDer("cf", stranger.der));
    const auto got = soap.call(sec("GetCertificate", "<CertificateID>cf</CertificateID>"));
    const auto content = base::base64Decode(text(got.body, "CertificateContent"));
    ASSERT_TRUE(content) << got.body;
    EXPECT_EQ(*content, stranger.der);
    EXPECT_EQ(text(got.body, "KeyID"), "kf");

    // Key material: a given key, or a fresh one of the same algorithm.
    const auto given = support::Key::ec();
    // With PEM the key becomes exactly that key; without, the camera makes a new key of the same
    // algorithm. The certificate cu still points to ku after its key changed.
    ASSERT_TRUE(cam->replaceKeyMaterial("ku", given.pem()));
    ASSERT_TRUE(cam->replaceKeyMaterial("kf"));
    auto after = cam->state();
    EXPECT_EQ(after.key("ku")->publicKeyDer, given.publicDer());
    EXPECT_NE(after.key("kf")->publicKeyDer, before.key("kf")->publicKeyDer);
    EXPECT_EQ(after.key("kf")->algorithm, before.key("kf")->algorithm);
    EXPECT_EQ(after.certificate("cu")->keyId, "ku");

    // Factory marks, paths and assignments do not hold an object back; references dangle.
    for (const char* id : {"pu", "cf", "kf"}) ASSERT_TRUE(cam->removeObject(id)) << id;
    after = cam->state();
    EXPECT_EQ(after.path("pu"), nullptr);
    EXPECT_EQ(after.certificate("cf"), nullptr);
    EXPECT_EQ(after.key("kf"), nullptr);
    EXPECT_EQ(after.mediaSigningAssignments, (std::vector<std::string>{"pf", "pu"}));
    EXPECT_EQ(texts(soap.call(sec("GetAllCertificationPaths")).body, "CertificationPathID"),
              std::vector<std::string>{"pf"});
    EXPECT_EQ(texts(soap.call(sec("GetAllCertificates")).body, "CertificateID"), std::vector<std::string>{"cu"});

    // All four calls run before the loop, left to right as a braced list requires: unknown IDs, cf
    // already removed, and text that is not a PEM key all fail.
    for (auto r : {cam->replaceCertificateDer("c9", {}), cam->replaceKeyMaterial("k9"), cam->removeObject("cf"),
                   cam->replaceKeyMaterial("ku", "not a key")}) {
        EXPECT_FALSE(r);
    }
}

// A CA certificate whose key the inventory already holds is bound to that key entry and reports
// HasPrivateKey true. A CA with an unknown key gets a new public-key-only entry, so the key count
// grows by one.
TEST(CamsimMediaSigningIssuer, CaKeyInTheInventoryBindsTheIssuer) {
    const auto caKey = support::Key::ec();
    const auto ca = support::selfSigned({.subject = "CN=Signing CA", .ca = true}, caKey);
    const auto otherCa = support::selfSigned({.subject = "CN=Other CA", .ca = true});
    // As a scenario file puts it: the CA's key in the inventory, no certificate on it yet.
    const base::Json key = {{"id", "ca_key"}, {"private_key_pem", caKey.pem()}};
    // Built from an empty JSON object, the way a scenario file would be, so the credentials are
    // set here.
    base::Json scenario = base::Json::object();
    scenario["credentials"] = {{"password", kPassword}};
    scenario["inventory"]["keys"] = base::Json::array({key});
    // An issuer stored before the run, on the key that signed it.
    const auto storedKey = support::Key::ec();
    const auto stored = support::selfSigned({.subject = "CN=Stored CA", .ca = true}, storedKey);
    scenario["inventory"]["keys"].push_back({{"id", "stored_key"}, {"private_key_pem", storedKey.pem()}});
    scenario["inventory"]["certificates"] = base::Json::array(
        {{{"id", "stored_ca"}, {"key_id", "stored_key"}, {"content_base64", base::base64Encode(stored.der)}}});
    auto s = camsim::parseScenario(scenario.dump());
    ASSERT_TRUE(s) << s.error().text();
    auto cam = startCamera(*s);
    Soap soap(*cam);

    const auto storedCa = soap.call(sec("GetCertificate", "<CertificateID>stored_ca</CertificateID>"));
    EXPECT_EQ(text(storedCa.body, "KeyID"), "stored_key");
    EXPECT_EQ(text(storedCa.body, "HasPrivateKey"), "true");

    struct Case {
        std::string name;
        // A reference is enough: ca and otherCa outlive the loop.
        const support::Cert& cert;
        std::string keyId;  // empty: a new public-key entry
        std::string hasPrivateKey;
    };
    const Case cases[] = {
        {"issuer of the stored key", ca, "ca_key", "true"},
        {"issuer without a stored key", otherCa, "", "false"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto keysBefore = cam->state().keys.size();
        const auto up = soap.call(sec("UploadCertificate", "<Certificate>" + base::base64Encode(c.cert.der) +
                                                               "</Certificate><Alias>issuer</Alias>"));
        ASSERT_EQ(up.status, 200) << up.body;
        const std::string keyId = text(up.body, "KeyID");
        // For a new entry any ID is accepted, but it must match what reading the record back
        // reports.
        if (!c.keyId.empty()) {
            EXPECT_EQ(keyId, c.keyId);
        }
        // The key count grows by one only when the upload had to create a public-key entry.
        EXPECT_EQ(cam->state().keys.size(), keysBefore + (c.keyId.empty() ? 1 : 0));
        // The upload answer has no HasPrivateKey; reading the record back tells.
        const auto got =
            soap.call(sec("GetCertificate", "<CertificateID>" + text(up.body, "CertificateID") + "</CertificateID>"));
        EXPECT_EQ(text(got.body, "KeyID"), keyId);
        EXPECT_EQ(text(got.body, "HasPrivateKey"), c.hasPrivateKey);
    }
}

// Sends a request and closes the connection without reading, as a client killed mid-exchange does.
void sendAndVanish(std::uint16_t port, const std::string& body) {
    // Writes the raw HTTP request to the device service path; the Content-Length is the body size.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    const std::string request = fmt::format(
        "POST /onvif/device_service HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/soap+xml\r\n"
        "Content-Length: {}\r\n\r\n{}",
        body.size(), body);
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE in the test process.
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    ::close(fd);
}

// A Hold fault makes the camera perform the operation and then keep its answer. The state is read
// while the answer is held, proving the change was committed first. After release, with the client
// waiting or gone, the camera keeps serving and the change is there exactly once.
TEST(CamsimMediaSigningHold, EveryEnrollmentChangeCommitsBeforeTheHeldAnswer) {
    const auto issuer = support::selfSigned({.subject = "CN=Signing CA", .ca = true});
    struct Case {
        std::string operation;
        std::string children;
        std::function<bool(const camsim::State&, const camsim::State&)> changed;
    };
    const Case cases[] = {
        {"CreateECCKeyPair", "<EllipticCurve>secp256r1</EllipticCurve><Alias>enroll</Alias>",
         [](const auto& b, const auto& a) { return a.keys.size() == b.keys.size() + 1; }},
        {"CreateRSAKeyPair", "<KeyLength>2048</KeyLength><Alias>enroll</Alias>",
         [](const auto& b, const auto& a) { return a.keys.size() == b.keys.size() + 1; }},
        {"UploadCertificate", "<Certificate>" + base::base64Encode(issuer.der) + "</Certificate>",
         [](const auto& b, const auto& a) { return a.certificates.size() == b.certificates.size() + 1; }},
        {"CreateCertificationPath", "<CertificateIDs><CertificateID>cu</CertificateID></CertificateIDs>",
         [](const auto& b, const auto& a) { return a.paths.size() == b.paths.size() + 1; }},
        {"AddMediaSigningCertificateAssignment", "<CertificationPathID>pn</CertificationPathID>",
         [](const auto&, const auto& a) {
             // The whole list is compared, so this also pins that after adding pn, pu is no longer
             // assigned.
             return a.mediaSigningAssignments == std::vector<std::string>{"pf", "pn"};
         }},
    };
    for (const bool clientVanishes : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.operation + (clientVanishes ? ", client killed" : ", answer released"));
            auto s = signingCamera();
            // Adds pn so that AddMediaSigningCertificateAssignment has a path that is not yet
            // assigned.
            s.inventory.addIdentity("kn", "cn", "pn", "new signer");
            camsim::OperationFault hold;
            hold.action = camsim::FaultAction::Hold;
            // Faults are keyed by operation name; only the operation under test is held.
            s.faults[c.operation] = hold;
            auto cam = startCamera(s);
            Soap soap(*cam);
            const auto before = cam->state();
            // Signed with the same token soap uses, so the raw requests below authenticate like
            // soap.call.
            const std::string body = envelope(sec(c.operation, c.children), soap.token());

            std::future<base::Result<Response>> answer;
            if (clientVanishes) {
                sendAndVanish(cam->httpPort(), body);
            } else {
                // Run on its own thread because send blocks until the held answer is released. The
                // lambda captures by reference, which holds because answer.get() is called before
                // cam and body go out of scope.
                answer = std::async(std::launch::async, [&] { return send({cam->httpPort()}, body); });
            }
            // Polls until exactly one answer is held, so the state read next is taken while the
            // client still has no reply.
            ASSERT_TRUE(eventually([&] { return cam->heldCount() == 1; }));
            EXPECT_TRUE(c.changed(before, cam->state()));
            EXPECT_EQ(cam->operations().back().fault, "hold");
            // release returns how many held answers it let go, one here.
            EXPECT_EQ(cam->release(c.operation), 1u);
            if (!clientVanishes) {
                const auto r = answer.get();
                ASSERT_TRUE(r) << r.error().text();
                EXPECT_EQ(r->status, 200) << r->body;
            }
            // Still serving, and the change made once.
            cam->clearFaults();
            EXPECT_EQ(soap.call(sec("GetAllKeys")).status, 200);
            EXPECT_TRUE(c.changed(before, cam->state()));
        }
    }
}

}  // namespace
}  // namespace camsimtest
