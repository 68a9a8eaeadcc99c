// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/encoding.h"
#include "camsim/fixture.h"
#include "support/test_ca.h"

namespace camsimtest {
namespace {

using namespace std::chrono_literals;

// Wraps `children` in a security-service element named `name`, with kSecurity placed inside the
// opening tag.
std::string op(std::string_view name, std::string_view children = {}) {
    return fmt::format("<{} {}>{}</{}>", name, kSecurity, children, name);
}

// subjectAltName value: SEQUENCE { [2] IA5String name }.
base::Bytes sanDer(std::string_view dns) {
    // Both lengths fit in a single byte. For "cam.example.test" (16 bytes) the two length bytes
    // are 18 and 16, and the value is 20 bytes long.
    base::Bytes der = {0x30, static_cast<std::uint8_t>(dns.size() + 2), 0x82, static_cast<std::uint8_t>(dns.size())};
    der.insert(der.end(), dns.begin(), dns.end());
    return der;
}

// One deleter with an overload per type serves both CertPtr and ReqPtr.
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
    void operator()(X509_REQ* x) const { X509_REQ_free(x); }
};
using CertPtr = std::unique_ptr<X509, X509Free>;
using ReqPtr = std::unique_ptr<X509_REQ, X509Free>;

// d2i_X509 advances a copy of the data pointer and returns null on malformed DER, which callers
// check with ASSERT_TRUE.
CertPtr parseCert(const base::Bytes& der) {
    const unsigned char* p = der.data();
    return CertPtr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// The zeroed buffer yields an empty string when the name has no common name; longer names are cut
// to fit the 256 bytes.
std::string commonName(const X509_NAME* name) {
    char buf[256] = {};
    X509_NAME_get_text_by_NID(const_cast<X509_NAME*>(name), NID_commonName, buf, sizeof buf);
    return buf;
}

// i2d_PUBKEY allocates a SubjectPublicKeyInfo encoding, which is copied and then freed. Callers
// compare it with the camera's publicKeyDer, so both must be in that encoding.
base::Bytes publicKeyOf(EVP_PKEY* key) {
    unsigned char* der = nullptr;
    const int len = i2d_PUBKEY(key, &der);
    base::Bytes out(der, der + len);
    OPENSSL_free(der);
    return out;
}

// struct tm counts years from 1900 and months from 0. A notBefore of 2030-01-01 therefore reads as
// tm_year 130 and tm_mon 0, and turns back into 2030, 1, 1.
base::Time asn1Time(const ASN1_TIME* t) {
    struct tm tm {};
    ASN1_TIME_to_tm(t, &tm);
    return base::Time::fromCivil(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// ---- keys -------------------------------------------------------------------------------------

TEST(CamsimKeys, GenerationReportsGeneratingUntilTheScenarioTimePassed) {
    // The camera and the Soap client share this manual clock, so key status only changes when the
    // test advances it.
    base::ManualClock clock(base::Time::fromCivil(2030, 5, 1));
    auto s = plainScenario();
    s.timing.keyGeneration = 30s;
    auto cam = startCamera(s, &clock);
    Soap soap(*cam, &clock);

    auto created = soap.call(op("CreateECCKeyPair", "<EllipticCurve>secp256r1</EllipticCurve><Alias>ecc one</Alias>"));
    ASSERT_EQ(created.status, 200) << created.body;
    const std::string id = text(created.body, "KeyID");
    // The estimate is the scenario's 30 s, written as an ISO 8601 duration.
    EXPECT_EQ(text(created.body, "EstimatedCreationTime"), "PT30S");
    auto status = [&](const std::string& key) {
        return text(soap.call(op("GetKeyStatus", "<KeyID>" + key + "</KeyID>")).body, "KeyStatus");
    };
    EXPECT_EQ(status(id), "generating");
    // Real generation of a P-256 key takes milliseconds; the status still waits for the camera's clock.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(status(id), "generating");
    // Advancing 31 s moves past the 30 s generation time. eventually still polls, because the real
    // generation runs in the background.
    clock.advance(31s);
    ASSERT_TRUE(eventually([&] { return status(id) == "ok"; }));

    const auto all = soap.call(op("GetAllKeys"));
    EXPECT_EQ(texts(all.body, "KeyID"), std::vector<std::string>{id});
    EXPECT_EQ(text(all.body, "Alias"), "ecc one");
    EXPECT_EQ(text(all.body, "hasPrivateKey"), "true");
    EXPECT_EQ(text(all.body, "externallyGenerated"), "false");

    // The RSA key uses the same 30 s timing and needs its own advance.
    auto rsa = soap.call(op("CreateRSAKeyPair", "<KeyLength>2048</KeyLength>"));
    const std::string rsaId = text(rsa.body, "KeyID");
    clock.advance(31s);
    ASSERT_TRUE(eventually([&] { return status(rsaId) == "ok"; }));
    const auto state = cam->state();
    EXPECT_EQ(state.key(rsaId)->algorithm, "rsa-2048");
    EXPECT_FALSE(state.key(rsaId)->publicKeyDer.empty());

    // A camera whose generation fails reports the new key "corrupt".
    camsim::Quirks q;
    q.corruptKeyGeneration = true;
    cam->setQuirks(q);
    auto bad = soap.call(op("CreateECCKeyPair", "<EllipticCurve>secp256r1</EllipticCurve>"));
    const std::string badId = text(bad.body, "KeyID");
    clock.advance(31s);
    ASSERT_TRUE(eventually([&] { return status(badId) == "corrupt"; }));
}

TEST(CamsimKeys, RefusesWhatTheCapabilitiesDoNotOffer) {
    auto s = plainScenario();
    // Capabilities are given as strings. The curve check is case-sensitive, so "SECP384R1" is
    // refused even though secp384r1 is offered.
    s.capabilities.rsaKeyLengths = "2048";
    s.capabilities.ellipticCurves = "secp384r1";
    s.capabilities.maximumNumberOfKeys = 1;
    auto cam = startCamera(s);
    Soap soap(*cam);
    struct Case {
        std::string name, request, code;
    };
    const Case cases[] = {
        {"unlisted RSA length", op("CreateRSAKeyPair", "<KeyLength>3072</KeyLength>"), "ter:KeyLength"},
        {"unlisted curve", op("CreateECCKeyPair", "<EllipticCurve>secp256r1</EllipticCurve>"), "ter:EllipticCurve"},
        {"curve in other case", op("CreateECCKeyPair", "<EllipticCurve>SECP384R1</EllipticCurve>"),
         "ter:EllipticCurve"},
        {"unknown key status", op("GetKeyStatus", "<KeyID>nokey</KeyID>"), "ter:InvalidArgVal"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(hasCode(soap.call(c.request), c.code));
    }
    // The first secp384r1 key fills the limit of one; the second is refused with
    // MaximumNumberOfKeysReached, and the key count stays at one.
    ASSERT_EQ(soap.call(op("CreateECCKeyPair", "<EllipticCurve>secp384r1</EllipticCurve>")).status, 200);
    EXPECT_TRUE(hasCode(soap.call(op("CreateECCKeyPair", "<EllipticCurve>secp384r1</EllipticCurve>")),
                        "ter:MaximumNumberOfKeysReached"));
    EXPECT_EQ(cam->state().keys.size(), 1u);
}

// ---- CSR and self-signed certificates ---------------------------------------------------------

constexpr std::string_view kEcdsaSha256 = "1.2.840.10045.4.3.2";

// A Subject holding only a CommonName, plus the empty anyAttribute that this client sends.
std::string subject(std::string_view cn) {
    return fmt::format("<Subject><CommonName>{}</CommonName><anyAttribute/></Subject>", cn);
}

// A SignatureAlgorithm element with the OID and empty parameters.
std::string algorithm(std::string_view oid) {
    return fmt::format("<SignatureAlgorithm><algorithm>{}</algorithm><anyParameters/></SignatureAlgorithm>", oid);
}

TEST(CamsimCsr, IsSignedByTheCameraKeyAndCarriesTheRequest) {
    auto cam = startCamera(httpsScenario());
    Soap soap(*cam);
    const std::string san = base::base64Encode(sanDer("cam.example.test"));
    struct Case {
        std::string name, attribute;
    };
    // Cameras meet both the client's shape (extra empty children, critical left out) and the schema's.
    const Case cases[] = {
        {"client shape", "<CSRAttribute><X509v3Extension><extnOID>2.5.29.17</extnOID><extnValue>" + san +
                             "</extnValue></X509v3Extension><BasicRequestAttribute/><anyAttribute/></CSRAttribute>"},
        {"schema shape",
         "<CSRAttribute><X509v3Extension><extnOID>2.5.29.17</extnOID><critical>false</critical><extnValue>" + san +
             "</extnValue></X509v3Extension></CSRAttribute>"},
    };
    // Both attribute shapes must produce the same CSR: signed by k1, with the requested subject
    // and a single SAN extension.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = soap.call(op("CreatePKCS10CSR", subject("cam.example.test") + "<KeyID>k1</KeyID>" + c.attribute +
                                                     algorithm(kEcdsaSha256)));
        ASSERT_EQ(r.status, 200) << r.body;
        // The CSR comes back base64-encoded, so it is decoded and then parsed as DER.
        auto der = base::base64Decode(text(r.body, "PKCS10CSR"));
        ASSERT_TRUE(der);
        const unsigned char* p = der->data();
        ReqPtr req(d2i_X509_REQ(nullptr, &p, static_cast<long>(der->size())));
        ASSERT_TRUE(req);
        EVP_PKEY* pub = X509_REQ_get0_pubkey(req.get());
        // A result of 1 means the CSR's signature verifies under the key it carries; the next
        // check ties that key to k1.
        EXPECT_EQ(X509_REQ_verify(req.get(), pub), 1);
        const auto state = cam->state();
        EXPECT_EQ(publicKeyOf(pub), state.key("k1")->publicKeyDer);
        EXPECT_EQ(commonName(X509_REQ_get_subject_name(req.get())), "cam.example.test");
        EXPECT_EQ(X509_REQ_get_signature_nid(req.get()), NID_ecdsa_with_SHA256);
        // X509_REQ_get_extensions returns a new stack owned by the caller, which is why it is
        // freed with pop_free at the end of the pass.
        STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req.get());
        ASSERT_EQ(sk_X509_EXTENSION_num(exts), 1);
        X509_EXTENSION* ext = sk_X509_EXTENSION_value(exts, 0);
        EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(ext)), NID_subject_alt_name);
        const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(ext);
        // The extension value must match, byte for byte, the SAN that was sent.
        EXPECT_EQ(base::Bytes(value->data, value->data + value->length), sanDer("cam.example.test"));
        sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    }
}

TEST(CamsimCsr, RefusesKeysAndAlgorithmsItCannotUse) {
    auto cam = startCamera(httpsScenario());
    Soap soap(*cam);
    struct Case {
        std::string name, key, oid, code;
    };
    const Case cases[] = {
        {"not advertised (RSASSA-PSS)", "k1", "1.2.840.113549.1.1.10", "ter:UnsupportedSignatureAlgorithm"},
        {"RSA algorithm on an EC key", "k1", "1.2.840.113549.1.1.11", "ter:KeySignatureAlgorithmMismatch"},
        {"unknown key", "nokey", std::string(kEcdsaSha256), "ter:InvalidKeyID"},
    };
    // Each case gets a 400 with its own code: an algorithm the camera does not offer, an RSA
    // algorithm on the EC key k1, and an unknown key.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = soap.call(op("CreatePKCS10CSR", subject("x") + "<KeyID>" + c.key + "</KeyID>" + algorithm(c.oid)));
        EXPECT_EQ(r.status, 400);
        EXPECT_TRUE(hasCode(r, c.code)) << r.body;
    }
    // Forces k1 back into "generating"; a CSR on a key in that state is refused with
    // InvalidKeyStatus.
    ASSERT_TRUE(cam->setKeyStatus("k1", "generating"));
    EXPECT_TRUE(hasCode(soap.call(op("CreatePKCS10CSR", subject("x") + "<KeyID>k1</KeyID>" + algorithm(kEcdsaSha256))),
                        "ter:InvalidKeyStatus"));
}

TEST(CamsimSelfSigned, BuildsTheRequestedCertificateAndHonoursQuirks) {
    auto cam = startCamera(httpsScenario());
    Soap soap(*cam);
    const std::string san = base::base64Encode(sanDer("cam.example.test"));
    // One request with fixed validity dates and a SAN is sent once per case, and each call creates
    // a new certificate.
    const std::string request =
        op("CreateSelfSignedCertificate",
           "<X509Version>3</X509Version>" + subject("cam.example.test") +
               "<KeyID>k1</KeyID><Alias>self</Alias><notValidBefore>2030-01-01T00:00:00Z</notValidBefore>"
               "<notValidAfter>2031-01-01T00:00:00Z</notValidAfter>" +
               algorithm(kEcdsaSha256) + "<Extension><extnOID>2.5.29.17</extnOID><extnValue>" + san +
               "</extnValue></Extension>");
    struct Case {
        std::string name;
        camsim::Quirks quirks;
        bool wantSan;
        base::Duration shift;
    };
    camsim::Quirks omit, shift;
    omit.omitSelfSignedSANs = true;
    // The shift is 3600 seconds, which moves both notBefore and notAfter one hour later, matching
    // the 1h in the case table.
    shift.selfSignedValidityShiftSeconds = 3600;
    const Case cases[] = {
        {"faithful", {}, true, 0s},
        {"drops SANs", omit, false, 0s},
        {"shifts validity", shift, true, 1h},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Quirks are replaced on every pass, so each case runs only with its own quirks.
        cam->setQuirks(c.quirks);
        auto r = soap.call(request);
        ASSERT_EQ(r.status, 200) << r.body;
        const std::string id = text(r.body, "CertificateID");
        const auto state = cam->state();
        const auto stored = state.certificate(id);
        ASSERT_NE(stored, nullptr);
        EXPECT_EQ(stored->keyId, "k1");
        EXPECT_EQ(stored->alias, "self");
        // The content returned by GetCertificate must equal the stored DER exactly.
        auto got = soap.call(op("GetCertificate", "<CertificateID>" + id + "</CertificateID>"));
        auto der = base::base64Decode(text(got.body, "CertificateContent"));
        ASSERT_TRUE(der);
        EXPECT_EQ(*der, stored->der);
        auto cert = parseCert(*der);
        ASSERT_TRUE(cert);
        // Its own public key verifies its signature: a real self-signed certificate by the camera key.
        EXPECT_EQ(X509_verify(cert.get(), X509_get0_pubkey(cert.get())), 1);
        EXPECT_EQ(publicKeyOf(X509_get0_pubkey(cert.get())), state.key("k1")->publicKeyDer);
        EXPECT_EQ(commonName(X509_get_subject_name(cert.get())), "cam.example.test");
        EXPECT_EQ(commonName(X509_get_issuer_name(cert.get())), "cam.example.test");
        EXPECT_EQ(asn1Time(X509_get0_notBefore(cert.get())), base::Time::fromCivil(2030, 1, 1) + c.shift);
        EXPECT_EQ(asn1Time(X509_get0_notAfter(cert.get())), base::Time::fromCivil(2031, 1, 1) + c.shift);
        // X509_get_ext_by_NID returns an index of 0 or more when a SAN is present and -1 when it
        // is not.
        EXPECT_EQ(X509_get_ext_by_NID(cert.get(), NID_subject_alt_name, -1) >= 0, c.wantSan);
    }
}

// ---- uploads and paths ------------------------------------------------------------------------

TEST(CamsimUpload, BindsLeavesToCameraKeysAndIssuersToPublicKeys) {
    auto cam = startCamera(httpsScenario());
    Soap soap(*cam);
    // A CA signs the camera's own request, as an enrollment does.
    const auto ca = support::selfSigned({.subject = "CN=Test CA", .ca = true});
    auto csr = soap.call(op("CreatePKCS10CSR", subject("cam") + "<KeyID>k1</KeyID>" + algorithm(kEcdsaSha256)));
    const auto csrDer = base::base64Decode(text(csr.body, "PKCS10CSR"));
    ASSERT_TRUE(csrDer);
    // The leaf is issued for the camera's own CSR, so its public key is k1's.
    const auto leaf = support::issueForRequest(ca, {.subject = "CN=cam"}, *csrDer);
    // Each upload names the key entry "<alias> key", and sets PrivateKeyRequired only when asked.
    auto upload = [&](const base::Bytes& der, std::string_view alias, bool required) {
        return soap.call(op("UploadCertificate",
                            "<Certificate>" + base::base64Encode(der) + "</Certificate><Alias>" + std::string(alias) +
                                "</Alias><KeyAlias>" + std::string(alias) + " key</KeyAlias>" +
                                (required ? "<PrivateKeyRequired>true</PrivateKeyRequired>" : "")));
    };

    // Requiring a private key for the CA certificate fails with NoMatchingPrivateKey, and the junk
    // bytes fail with BadCertificate. Neither attempt adds a key.
    EXPECT_TRUE(hasCode(upload(ca.der, "ca", true), "ter:NoMatchingPrivateKey"));
    EXPECT_TRUE(hasCode(upload(base::Bytes{0x30, 0x03, 0x02, 0x01, 0x01}, "junk", false), "ter:BadCertificate"));
    EXPECT_EQ(cam->state().keys.size(), 1u);

    auto leafUp = upload(leaf.der, "leaf", true);
    ASSERT_EQ(leafUp.status, 200) << leafUp.body;
    EXPECT_EQ(text(leafUp.body, "KeyID"), "k1");
    // Without the requirement the CA certificate is accepted and recorded against a new key that
    // has no private part.
    auto caUp = upload(ca.der, "ca", false);
    ASSERT_EQ(caUp.status, 200) << caUp.body;
    const auto state = cam->state();
    const auto caKey = state.key(text(caUp.body, "KeyID"));
    ASSERT_NE(caKey, nullptr);
    EXPECT_EQ(caKey->alias, "ca key");
    EXPECT_FALSE(caKey->hasPrivateKey);
    EXPECT_EQ(caKey->publicKeyDer, ca.key.publicDer());

    const std::string leafId = text(leafUp.body, "CertificateID"), caId = text(caUp.body, "CertificateID");
    // Builds a path from the IDs in the order given; the camera checks that order.
    auto path = [&](std::vector<std::string> ids) {
        std::string inner;
        for (const auto& id : ids) inner += "<CertificateID>" + id + "</CertificateID>";
        return soap.call(
            op("CreateCertificationPath", "<CertificateIDs>" + inner + "</CertificateIDs><Alias>chain</Alias>"));
    };
    // Issuer-before-leaf is refused as an invalid chain, an unknown ID as an invalid argument, and
    // leaf-then-CA is accepted.
    EXPECT_TRUE(hasCode(path({caId, leafId}), "ter:InvalidCertificateChain"));
    EXPECT_TRUE(hasCode(path({leafId, "nocert"}), "ter:InvalidArgVal"));
    auto made = path({leafId, caId});
    ASSERT_EQ(made.status, 200) << made.body;
    const std::string pathId = text(made.body, "CertificationPathID");
    auto read = soap.call(op("GetCertificationPath", "<CertificationPathID>" + pathId + "</CertificationPathID>"));
    EXPECT_EQ(texts(read.body, "CertificateID"), (std::vector<std::string>{leafId, caId}));
    EXPECT_EQ(text(read.body, "Alias"), "chain");
    // Paths are listed in creation order, with the scenario's p1 first.
    EXPECT_EQ(texts(soap.call(op("GetAllCertificationPaths")).body, "CertificationPathID"),
              (std::vector<std::string>{"p1", pathId}));

    // Replacing the assignment makes HTTPS present the uploaded chain, leaf first.
    auto replaced = soap.call(op("ReplaceServerCertificateAssignment",
                                 "<OldCertificationPathID>p1</OldCertificationPathID><NewCertificationPathID>" +
                                     pathId + "</NewCertificationPathID>"));
    ASSERT_EQ(replaced.status, 200) << replaced.body;
    auto chain = presentedChain(cam->httpsPort());
    ASSERT_TRUE(chain) << chain.error().text();
    // The handshake presents exactly the uploaded DER: the leaf, then the CA.
    EXPECT_EQ(*chain, (std::vector<base::Bytes>{leaf.der, ca.der}));
}

// ---- referential integrity and capacity -------------------------------------------------------

TEST(CamsimIntegrity, ReferencedObjectsCannotBeDeletedUntilFreed) {
    auto s = httpsScenario();
    s.capabilities.mediaSigning = true;
    s.capabilities.mediaSigningSupported = true;
    s.inventory.addIdentity("k2", "c2", "p2");
    // The second identity's path is assigned to media signing, so both kinds of assignment block
    // deletion.
    s.inventory.mediaSigningAssignments = {"p2"};
    auto cam = startCamera(s);
    Soap soap(*cam);
    struct Case {
        std::string name, request, code;
    };
    const Case refused[] = {
        {"key used by a certificate", op("DeleteKey", "<KeyID>k1</KeyID>"), "ter:ReferenceExists"},
        {"certificate used by a path", op("DeleteCertificate", "<CertificateID>c1</CertificateID>"),
         "ter:ReferenceExists"},
        {"path assigned to TLS", op("DeleteCertificationPath", "<CertificationPathID>p1</CertificationPathID>"),
         "ter:ReferenceExists"},
        {"path assigned to media signing",
         op("DeleteCertificationPath", "<CertificationPathID>p2</CertificationPathID>"), "ter:ReferenceExists"},
        {"unknown key", op("DeleteKey", "<KeyID>nokey</KeyID>"), "ter:InvalidArgVal"},
        {"unknown certificate", op("GetCertificate", "<CertificateID>nocert</CertificateID>"), "ter:InvalidArgVal"},
        {"unknown certificate deleted", op("DeleteCertificate", "<CertificateID>nocert</CertificateID>"),
         "ter:InvalidArgVal"},
        {"unknown path", op("GetCertificationPath", "<CertificationPathID>nopath</CertificationPathID>"),
         "ter:InvalidArgVal"},
        {"unknown path deleted", op("DeleteCertificationPath", "<CertificationPathID>nopath</CertificationPathID>"),
         "ter:InvalidArgVal"},
    };
    // Every refusal is a 400 that carries both its own code and env:Sender, marking it as the
    // client's fault.
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        auto r = soap.call(c.request);
        EXPECT_EQ(r.status, 400);
        EXPECT_TRUE(hasCode(r, c.code)) << r.body;
        EXPECT_TRUE(hasCode(r, "env:Sender")) << r.body;
    }
    // Nothing was removed: two keys, two certificates and two paths remain.
    const auto before = cam->state();
    EXPECT_EQ(before.keys.size(), 2u);
    EXPECT_EQ(before.certificates.size(), 2u);
    EXPECT_EQ(before.paths.size(), 2u);

    // Freed in the right order, everything goes.
    for (const auto& request :
         {op("RemoveServerCertificateAssignment", "<CertificationPathID>p1</CertificationPathID>"),
          op("DeleteCertificationPath", "<CertificationPathID>p1</CertificationPathID>"),
          op("DeleteCertificate", "<CertificateID>c1</CertificateID>"), op("DeleteKey", "<KeyID>k1</KeyID>")}) {
        // Each step removes the last reference to the object the next step deletes: the assignment
        // frees p1, p1 frees c1, and c1 frees k1.
        auto r = soap.call(request);
        EXPECT_EQ(r.status, 200) << request << "\n" << r.body;
    }
    const auto after = cam->state();
    EXPECT_EQ(after.key("k1"), nullptr);
    EXPECT_EQ(after.certificate("c1"), nullptr);
    EXPECT_EQ(after.path("p1"), nullptr);
    EXPECT_TRUE(after.tlsServerAssignments.empty());
}

TEST(CamsimIntegrity, CapacityLimitsRefuseNewObjects) {
    auto s = httpsScenario();
    // httpsScenario's c1 and p1 already fill both limits of one.
    s.capabilities.maximumNumberOfCertificates = 1;
    s.capabilities.maximumNumberOfCertificationPaths = 1;
    auto cam = startCamera(s);
    Soap soap(*cam);
    auto self =
        soap.call(op("CreateSelfSignedCertificate", subject("x") + "<KeyID>k1</KeyID>" + algorithm(kEcdsaSha256)));
    EXPECT_TRUE(hasCode(self, "ter:MaximumNumberOfCertificatesReached")) << self.body;
    // A capacity refusal is an env:Receiver fault, unlike the env:Sender faults for referenced
    // objects.
    EXPECT_TRUE(hasCode(self, "env:Receiver")) << self.body;
    auto path =
        soap.call(op("CreateCertificationPath", "<CertificateIDs><CertificateID>c1</CertificateID></CertificateIDs>"));
    EXPECT_TRUE(hasCode(path, "ter:MaximumNumberOfCertificationPathsReached")) << path.body;
    const auto state = cam->state();
    EXPECT_EQ(state.certificates.size(), 1u);
    EXPECT_EQ(state.paths.size(), 1u);
}

// ---- media signing ----------------------------------------------------------------------------

TEST(CamsimMediaSigning, FactoryPathStaysFirstAndUserPathIsReplaced) {
    auto s = httpsScenario();
    s.capabilities.mediaSigning = true;
    s.capabilities.mediaSigningSupported = true;
    s.capabilities.userMediaSigningKeySupported = true;
    // Adds certificates cu1 and cu2 on k1, each in a single-certificate path named u1 or u2.
    for (const char* id : {"u1", "u2"}) {
        camsim::InventoryCertificate c;
        c.id = std::string("c") + id;
        c.keyId = "k1";
        s.inventory.certificates.push_back(c);
        s.inventory.paths.push_back({id, "", {c.id}});
    }
    // p1 is the pre-assigned path that must stay first in the list.
    s.inventory.mediaSigningAssignments = {"p1"};
    auto cam = startCamera(s);
    Soap soap(*cam);
    auto assigned = [&] {
        return texts(soap.call(op("GetAssignedMediaSigningCertificates")).body, "CertificationPathID");
    };
    auto call = [&](std::string_view name, std::string_view id) {
        return soap.call(op(name, "<CertificationPathID>" + std::string(id) + "</CertificationPathID>"));
    };
    EXPECT_EQ(assigned(), std::vector<std::string>{"p1"});
    EXPECT_EQ(call("AddMediaSigningCertificateAssignment", "u1").status, 200);
    EXPECT_EQ(assigned(), (std::vector<std::string>{"p1", "u1"}));
    EXPECT_EQ(call("AddMediaSigningCertificateAssignment", "u2").status, 200);
    // Adding u2 replaces u1 instead of appending, so p1 plus one user path is the most the list
    // holds.
    EXPECT_EQ(assigned(), (std::vector<std::string>{"p1", "u2"}));
    // p1 cannot be removed, u1 is no longer assigned, and an unknown path is refused; all three
    // give InvalidArgVal.
    EXPECT_TRUE(hasCode(call("RemoveMediaSigningCertificateAssignment", "p1"), "ter:InvalidArgVal"));
    EXPECT_TRUE(hasCode(call("RemoveMediaSigningCertificateAssignment", "u1"), "ter:InvalidArgVal"));
    EXPECT_TRUE(hasCode(call("AddMediaSigningCertificateAssignment", "nopath"), "ter:InvalidArgVal"));
    EXPECT_EQ(call("RemoveMediaSigningCertificateAssignment", "u2").status, 200);
    EXPECT_EQ(assigned(), std::vector<std::string>{"p1"});

    // Without the capability the operations are not offered at all.
    auto caps = s.capabilities;
    caps.mediaSigningSupported = false;
    caps.userMediaSigningKeySupported = false;
    // Capabilities change on the running camera; with support off, both the read and the
    // assignment report ActionNotSupported.
    cam->setCapabilities(caps);
    EXPECT_TRUE(hasCode(soap.call(op("GetAssignedMediaSigningCertificates")), "ter:ActionNotSupported"));
    EXPECT_TRUE(hasCode(call("AddMediaSigningCertificateAssignment", "u1"), "ter:ActionNotSupported"));
}

}  // namespace
}  // namespace camsimtest
