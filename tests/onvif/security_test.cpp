// SPDX-License-Identifier: Apache-2.0
// The Advanced Security client's wire: request shapes, schema conformance, response mapping.
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/text.h"
#include "onvif/client.h"
#include "onvif/namespaces.h"
#include "onvif/onvif_test_util.h"
#include "onvif/security.h"
#include "onvif/security_wire.h"

namespace {

using namespace std::chrono_literals;
using nettest::LoopbackServer;

// Used for every call; kTas holds the Advanced Security namespace as a string so fmt can place it
// in expected texts.
const base::Context kCtx = base::Context::background();
const std::string kTas(onvif::kAdvancedSecurityNS);

// The credentials are arbitrary, since cannedCamera answers by operation name alone; the path is
// what the target check in the shape test expects.
onvif::SecurityClient securityAt(const LoopbackServer& server) {
    onvif::Options o;
    o.Username = "admin";
    o.Password = "pw";
    o.Timeout = 3s;
    return onvif::SecurityClient(std::make_shared<onvif::Client>(o), server.url("/onvif/security"));
}

// A response element as a camera writes it: tas-prefixed, around `inner`.
std::string tasResponse(std::string_view operation, std::string_view inner) {
    return fmt::format(R"(<tas:{0}Response xmlns:tas="{1}">{2}</tas:{0}Response>)", operation, kTas, inner);
}

// The Body's element of a request envelope as it went out.
std::string bodyElement(const std::string& envelope) {
    // Takes the text between the end of the first "<Body" tag and the last "</Body>", so it relies
    // on the client writing an unprefixed Body element; the expected bodies below are compared
    // against exactly this slice.
    const auto open = envelope.find("<Body");
    const auto start = envelope.find('>', open) + 1;
    return envelope.substr(start, envelope.rfind("</Body>") - start);
}

// Shorthand for the three Extension fields in order: OID, critical flag and DER value.
onvif::Extension ext(std::string oid, bool critical, base::Bytes der) {
    return {std::move(oid), critical, std::move(der)};
}

// One non-critical and one critical extension; their Base64 values, MAOCAWE= and MAoGCCsGAQUFBwMB,
// appear in the expected request bodies below.
const onvif::Extension kSAN = ext("2.5.29.17", false, {0x30, 0x03, 0x82, 0x01, 0x61});
const onvif::Extension kEKU =
    ext("2.5.29.37", true, {0x30, 0x0a, 0x06, 0x08, 0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x01});

// The "Schemas validity error" messages of a validator run, in order.
std::vector<std::string> schemaErrors(const std::string& output) {
    constexpr std::string_view kMarker = "Schemas validity error : ";
    std::vector<std::string> out;
    for (const auto& line : base::split(output, "\n")) {
        const auto at = line.find(kMarker);
        if (at != std::string::npos) out.push_back(line.substr(at + kMarker.size()));
    }
    return out;
}

TEST(SecurityWire, RequestsValidateAgainstTheSchemaApartFromTheTwoKnownDeviations) {
    // An empty map makes every reply the "not canned" fault, which the calls ignore; the server
    // still records each request body for validation.
    LoopbackServer server(onviftest::cannedCamera({}));  // every answer is a fault; only requests matter
    const auto sc = securityAt(server);
    // Arbitrary bytes: only their Base64 form inside the upload request is validated.
    const base::Bytes der = {0x30, 0x82, 0x01, 0x0a, 0x02, 0x01};
    // The validity start for the self-signed requests, with 24 hours added for the end.
    const auto t0 = base::Time::fromCivil(2026, 3, 1, 10, 20, 30);

    // The schema makes CSRAttribute a choice of one child; we send X509v3Extension, then an empty
    // BasicRequestAttribute and anyAttribute, which cameras expect.
    const std::string kExtraCSRChild =
        fmt::format("Element '{{{}}}BasicRequestAttribute': This element is not expected.", kTas);
    // The schema requires `critical`; we leave it out when false.
    const std::string kNoCritical =
        fmt::format("Element '{{{0}}}extnValue': This element is not expected. Expected is ( {{{0}}}critical ).", kTas);

    // Each case names its operation first, makes one call, and lists the schema errors expected
    // for its request, in document order.
    struct Case {
        std::string name;
        std::function<void()> call;
        std::vector<std::string> wantErrors;
    };
    // In the CSR case with {kEKU, kSAN}, each CSRAttribute adds one unexpected
    // BasicRequestAttribute error and only the non-critical kSAN adds the missing-critical one,
    // which gives the three errors in that order; without extensions the CSR validates cleanly.
    const std::vector<Case> cases = {
        {"GetServiceCapabilities", [&] { (void)sc.GetCapabilities(kCtx); }, {}},
        {"GetAllKeys", [&] { (void)sc.GetKeys(kCtx); }, {}},
        {"CreateRSAKeyPair", [&] { (void)sc.CreateKey(kCtx, 2048, "Orbelin Vestrel"); }, {}},
        {"CreateRSAKeyPair without alias", [&] { (void)sc.CreateKey(kCtx, 3072, ""); }, {}},
        {"CreateECCKeyPair", [&] { (void)sc.CreateECCKey(kCtx, "secp256r1", "ecc"); }, {}},
        {"GetKeyStatus", [&] { (void)sc.KeyStatus(kCtx, "key-1"); }, {}},
        {"DeleteKey", [&] { (void)sc.DeleteKey(kCtx, "key-1"); }, {}},
        {"CreatePKCS10CSR without extensions",
         [&] { (void)sc.CreateCSR(kCtx, "key-1", "cam", "1.2.840.10045.4.3.2", {}); },
         {}},
        {"CreatePKCS10CSR with a critical and a non-critical extension",
         [&] {
             (void)sc.CreateCSR(kCtx, "key-1", "cam", "1.2.840.10045.4.3.2", {kEKU, kSAN});
         },
         {kExtraCSRChild, kNoCritical, kExtraCSRChild}},
        {"CreateSelfSignedCertificate with a critical extension",
         [&] { (void)sc.CreateSelfSigned(kCtx, "key-1", "cam", "Orbelin Vestrel", t0, t0 + 24h, {kEKU}); },
         {}},
        {"CreateSelfSignedCertificate with a non-critical extension",
         [&] {
             (void)sc.CreateSelfSignedWithAlgorithm(kCtx, "key-1", "cam", "", t0, t0 + 24h, {kSAN},
                                                    "1.2.840.10045.4.3.2");
         },
         {kNoCritical}},
        {"UploadCertificate", [&] { (void)sc.UploadCertificate(kCtx, der, "x", false); }, {}},
        {"UploadCertificate requiring a private key", [&] { (void)sc.UploadCertificate(kCtx, der, "x", true); }, {}},
        {"GetAllCertificates", [&] { (void)sc.GetCertificates(kCtx); }, {}},
        {"GetCertificate", [&] { (void)sc.GetCertificate(kCtx, "cert-1"); }, {}},
        {"DeleteCertificate", [&] { (void)sc.DeleteCertificate(kCtx, "cert-1"); }, {}},
        {"GetAllCertificationPaths", [&] { (void)sc.GetPaths(kCtx); }, {}},
        {"GetCertificationPath", [&] { (void)sc.GetPath(kCtx, "path-1"); }, {}},
        {"CreateCertificationPath",
         [&] {
             (void)sc.CreatePath(kCtx, {"cert-1", "cert-2"}, "path");
         },
         {}},
        {"DeleteCertificationPath", [&] { (void)sc.DeletePath(kCtx, "path-1"); }, {}},
        {"GetAssignedServerCertificates", [&] { (void)sc.AssignedPaths(kCtx); }, {}},
        {"AddServerCertificateAssignment", [&] { (void)sc.AddAssignment(kCtx, "path-1"); }, {}},
        {"ReplaceServerCertificateAssignment", [&] { (void)sc.ReplaceAssignment(kCtx, "path-1", "path-2"); }, {}},
        {"RemoveServerCertificateAssignment", [&] { (void)sc.RemoveAssignment(kCtx, "path-1"); }, {}},
        {"GetAssignedMediaSigningCertificates", [&] { (void)sc.AssignedMediaSigningPaths(kCtx); }, {}},
        {"AddMediaSigningCertificateAssignment", [&] { (void)sc.AddMediaSigningAssignment(kCtx, "path-2"); }, {}},
        {"RemoveMediaSigningCertificateAssignment", [&] { (void)sc.RemoveMediaSigningAssignment(kCtx, "path-2"); }, {}},
    };
    // Results are discarded; each call must send exactly one request, which the size check below
    // enforces so that requests[i] belongs to cases[i].
    for (const auto& c : cases) c.call();

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        // starts_with lets names such as "CreateRSAKeyPair without alias" extend the operation
        // name while still checking the Soapaction.
        EXPECT_TRUE(cases[i].name.starts_with(onviftest::operationOf(requests[i])));
        const auto v = onviftest::validateOnvif(requests[i].body);
        // A message counts as valid exactly when no schema errors are expected; the error list is
        // compared too, so an unexpected extra complaint also fails.
        EXPECT_EQ(v.valid, cases[i].wantErrors.empty()) << v.output;
        EXPECT_EQ(schemaErrors(v.output), cases[i].wantErrors) << v.output;
    }
}

TEST(SecurityWire, RequestsCarryTheExactShapesCamerasExpect) {
    LoopbackServer server(onviftest::cannedCamera({}));
    const auto sc = securityAt(server);
    // Fractions of a second are not sent.
    const auto t0 = base::Time::fromCivil(2026, 3, 1, 10, 20, 30, 500'000'000);
    // The leading space is included so that each "{ns}" in a tag expands to a complete attribute.
    const std::string ns = fmt::format(R"( xmlns="{}")", kTas);

    struct Case {
        std::string name;
        std::function<void()> call;
        std::string wantBody;  // "{ns}" stands for the tas xmlns attribute
        std::string wantAction;
    };
    // The expected bodies spell out the defaults: CreateSelfSigned signs with
    // 1.2.840.113549.1.1.11, KeyAlias is the alias plus " key", KeyLength and EllipticCurve are
    // sent even when 0 or empty, empty aliases and IDs and false flags are left out, and critical
    // appears only when true.
    const std::vector<Case> cases = {
        {"CSR: subject, unqualified algorithm parts, one CSRAttribute per extension in order",
         [&] {
             (void)sc.CreateCSR(kCtx, "key-1", "cam.example", "1.2.840.10045.4.3.2", {kSAN, kEKU});
         },
         "<CreatePKCS10CSR{ns}><Subject{ns}><CommonName{ns}>cam.example</CommonName><anyAttribute></anyAttribute>"
         "</Subject><KeyID{ns}>key-1</KeyID>"
         "<CSRAttribute{ns}><X509v3Extension{ns}><extnOID>2.5.29.17</extnOID><extnValue{ns}>MAOCAWE=</extnValue>"
         "</X509v3Extension><BasicRequestAttribute{ns}></BasicRequestAttribute><anyAttribute></anyAttribute>"
         "</CSRAttribute>"
         "<CSRAttribute{ns}><X509v3Extension{ns}><extnOID>2.5.29.37</extnOID><critical>true</critical>"
         "<extnValue{ns}>MAoGCCsGAQUFBwMB</extnValue></X509v3Extension><BasicRequestAttribute{ns}>"
         "</BasicRequestAttribute><anyAttribute></anyAttribute></CSRAttribute>"
         "<SignatureAlgorithm{ns}><algorithm>1.2.840.10045.4.3.2</algorithm><anyParameters></anyParameters>"
         "</SignatureAlgorithm></CreatePKCS10CSR>",
         "CreatePKCS10CSR"},
        {"CSR without a common name leaves CommonName out",
         [&] { (void)sc.CreateCSR(kCtx, "key-1", "", "1.2.840.10045.4.3.2", {}); },
         "<CreatePKCS10CSR{ns}><Subject{ns}><anyAttribute></anyAttribute></Subject><KeyID{ns}>key-1</KeyID>"
         "<SignatureAlgorithm{ns}><algorithm>1.2.840.10045.4.3.2</algorithm><anyParameters></anyParameters>"
         "</SignatureAlgorithm></CreatePKCS10CSR>",
         "CreatePKCS10CSR"},
        {"self-signed: version 3, whole-second UTC times, sha256WithRSAEncryption, extensions last",
         [&] { (void)sc.CreateSelfSigned(kCtx, "key-1", "cam", "Orbelin Vestrel", t0, t0 + 48h, {kSAN}); },
         "<CreateSelfSignedCertificate{ns}><X509Version{ns}>3</X509Version><Subject{ns}><CommonName{ns}>cam"
         "</CommonName><anyAttribute></anyAttribute></Subject><KeyID{ns}>key-1</KeyID><Alias{ns}>Orbelin Vestrel"
         "</Alias><notValidBefore{ns}>2026-03-01T10:20:30Z</notValidBefore><notValidAfter{ns}>2026-03-03T10:20:30Z"
         "</notValidAfter><SignatureAlgorithm{ns}><algorithm>1.2.840.113549.1.1.11</algorithm><anyParameters>"
         "</anyParameters></SignatureAlgorithm><Extension{ns}><extnOID>2.5.29.17</extnOID><extnValue{ns}>MAOCAWE="
         "</extnValue></Extension></CreateSelfSignedCertificate>",
         "CreateSelfSignedCertificate"},
        {"upload: KeyAlias follows the alias, PrivateKeyRequired left out when false",
         [&] {
             (void)sc.UploadCertificate(kCtx, base::Bytes{0x30, 0x00}, "x", false);
         },
         "<UploadCertificate{ns}><Certificate{ns}>MAA=</Certificate><Alias{ns}>x</Alias><KeyAlias{ns}>x key"
         "</KeyAlias></UploadCertificate>",
         "UploadCertificate"},
        {"upload requiring the private key",
         [&] {
             (void)sc.UploadCertificate(kCtx, base::Bytes{0x30, 0x00}, "x", true);
         },
         "<UploadCertificate{ns}><Certificate{ns}>MAA=</Certificate><Alias{ns}>x</Alias><KeyAlias{ns}>x key"
         "</KeyAlias><PrivateKeyRequired{ns}>true</PrivateKeyRequired></UploadCertificate>",
         "UploadCertificate"},
        {"RSA key: the length is always sent, an empty alias is not", [&] { (void)sc.CreateKey(kCtx, 0, ""); },
         "<CreateRSAKeyPair{ns}><KeyLength{ns}>0</KeyLength></CreateRSAKeyPair>", "CreateRSAKeyPair"},
        {"ECC key: the curve is always sent", [&] { (void)sc.CreateECCKey(kCtx, "", "a"); },
         "<CreateECCKeyPair{ns}><EllipticCurve{ns}></EllipticCurve><Alias{ns}>a</Alias></CreateECCKeyPair>",
         "CreateECCKeyPair"},
        {"an empty ID is left out", [&] { (void)sc.DeleteKey(kCtx, ""); }, "<DeleteKey{ns}></DeleteKey>", "DeleteKey"},
        {"path: certificate IDs leaf first",
         [&] {
             (void)sc.CreatePath(kCtx, {"leaf", "ca"}, "p");
         },
         "<CreateCertificationPath{ns}><CertificateIDs{ns}><CertificateID{ns}>leaf</CertificateID><CertificateID{ns}>"
         "ca</CertificateID></CertificateIDs><Alias{ns}>p</Alias></CreateCertificationPath>",
         "CreateCertificationPath"},
        {"replace names old then new", [&] { (void)sc.ReplaceAssignment(kCtx, "old", "new"); },
         "<ReplaceServerCertificateAssignment{ns}><OldCertificationPathID{ns}>old</OldCertificationPathID>"
         "<NewCertificationPathID{ns}>new</NewCertificationPathID></ReplaceServerCertificateAssignment>",
         "ReplaceServerCertificateAssignment"},
    };
    for (const auto& c : cases) c.call();
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        // fmt::runtime is needed because wantBody is not a compile-time format string; the named
        // argument fills every {ns}, and the bodies hold no other braces.
        EXPECT_EQ(bodyElement(requests[i].body), fmt::format(fmt::runtime(cases[i].wantBody), fmt::arg("ns", ns)));
        // The header is the quoted namespace plus operation, the form operationOf strips back to
        // the bare operation name.
        EXPECT_EQ(requests[i].header("Soapaction"), fmt::format("\"{}/{}\"", kTas, cases[i].wantAction));
        // Every request goes to the address the client was bound to.
        EXPECT_EQ(requests[i].target, "/onvif/security");
    }
}

// Decodes a GetServiceCapabilities response straight from XML, with no HTTP in between; an XML
// parse error is returned as the failure.
base::Result<onvif::Capabilities> decodeCapabilities(std::string_view inner) {
    auto doc = onvif::xml::Document::Parse(tasResponse("GetServiceCapabilities", inner));
    if (!doc) return base::fail(doc.error());
    return onvif::wire::decodeCapabilities(doc->root());
}

TEST(SecurityCapabilities, FullResponseMapsEveryFieldAndItsJsonForm) {
    // The input carries padded attribute values, "1" for true, an algorithm of only spaces whose
    // entry is dropped along with its parameters, and parameters with spaces around them.
    LoopbackServer server(onviftest::cannedCamera({{"GetServiceCapabilities", tasResponse("GetServiceCapabilities", R"(
      <tas:Capabilities>
        <tas:KeystoreCapabilities MaximumNumberOfKeys="16" MaximumNumberOfCertificates="8"
            MaximumNumberOfCertificationPaths="4" RSAKeyPairGeneration="true" ECCKeyPairGeneration="false"
            RSAKeyLengths=" 2048 3072 " EllipticCurves=" secp256r1 " PKCS10ExternalCertificationWithRSA="true"
            SelfSignedCertificateCreationWithRSA="1" NoPrivateKeySharing="true" AutoDeleteKey="true">
          <tas:SignatureAlgorithms><tas:algorithm> 1.2.840.113549.1.1.11 </tas:algorithm></tas:SignatureAlgorithms>
          <tas:SignatureAlgorithms><tas:algorithm>  </tas:algorithm><tas:parameters>BQA=</tas:parameters></tas:SignatureAlgorithms>
          <tas:SignatureAlgorithms><tas:algorithm>1.2.840.113549.1.1.10</tas:algorithm>
            <tas:parameters> MAA= </tas:parameters></tas:SignatureAlgorithms>
        </tas:KeystoreCapabilities>
        <tas:TLSServerCapabilities TLSServerSupported=" 1.2 1.3 " MaximumNumberOfTLSCertificationPaths="2"
            SetupDuration=" PT45S "/>
        <tas:MediaSigning MediaSigningSupported="true" UserMediaSigningKeySupported="true"/>
      </tas:Capabilities>)")}}));
    auto caps = securityAt(server).GetCapabilities(kCtx);
    ASSERT_TRUE(caps) << caps.error().text();

    // Only the WithRSA attributes are set, so the RSA-specific PKCS10 and SelfSigned are true
    // while the Generic ones stay false; the first identifier has no parameters and gets an empty
    // string.
    onvif::Capabilities want;
    want.Keystore = {.MaximumKeys = 16,
                     .MaximumCertificates = 8,
                     .MaximumPaths = 4,
                     .RSAKeyGeneration = true,
                     .RSAKeyLengths = "2048 3072",
                     .ECCKeyGeneration = false,
                     .EllipticCurves = "secp256r1",
                     .SignatureAlgorithms = {"1.2.840.113549.1.1.11", "1.2.840.113549.1.1.10"},
                     .SignatureIdentifiers = {{"1.2.840.113549.1.1.11", ""}, {"1.2.840.113549.1.1.10", "MAA="}},
                     .AutoDeleteKey = true,
                     .GenericSelfSigned = false,
                     .PKCS10 = true,
                     .GenericPKCS10 = false,
                     .SelfSigned = true,
                     .NoPrivateKeySharing = true};
    // Versions and SetupDuration arrive trimmed.
    want.TLSServer = {.Versions = "1.2 1.3", .SetupDuration = "PT45S", .MaximumPaths = 2};
    want.MediaSigning = {.Supported = true, .UserKeySupported = true};
    EXPECT_EQ(*caps, want);
    // The trimmed PT45S gives 45 seconds, above the 30-second floor shown in the ActivationTimeout
    // test.
    EXPECT_EQ(caps->ActivationTimeout(), 45s);

    // The JSON uses snake_case keys, and an identifier whose parameters are empty has no
    // parameters key.
    EXPECT_EQ(base::encodeJson(toJson(*caps), false),
              R"({"keystore":{"maximum_keys":16,"maximum_certificates":8,"maximum_paths":4,"rsa_key_generation":true,)"
              R"("rsa_key_lengths":"2048 3072","ecc_key_generation":false,"elliptic_curves":"secp256r1",)"
              R"("signature_algorithms":["1.2.840.113549.1.1.11","1.2.840.113549.1.1.10"],)"
              R"("signature_identifiers":[{"algorithm":"1.2.840.113549.1.1.11"},)"
              R"({"algorithm":"1.2.840.113549.1.1.10","parameters":"MAA="}],"auto_delete_key":true,)"
              R"("generic_self_signed":false,"pkcs10":true,"generic_pkcs10":false,"self_signed":true,)"
              R"("no_private_key_sharing":true},"tls_server":{"versions":"1.2 1.3","setup_duration":"PT45S",)"
              R"("maximum_paths":2},"media_signing":{"supported":true,"user_key_supported":true}})");
    // Empty lists and an empty setup duration are left out.
    EXPECT_EQ(base::encodeJson(toJson(onvif::Capabilities{}), false),
              R"({"keystore":{"maximum_keys":0,"maximum_certificates":0,"maximum_paths":0,"rsa_key_generation":false,)"
              R"("rsa_key_lengths":"","ecc_key_generation":false,"elliptic_curves":"","auto_delete_key":false,)"
              R"("generic_self_signed":false,"pkcs10":false,"generic_pkcs10":false,"self_signed":false,)"
              R"("no_private_key_sharing":false},"tls_server":{"versions":"","maximum_paths":0},)"
              R"("media_signing":{"supported":false,"user_key_supported":false}})");
}

TEST(SecurityCapabilities, MappingRules) {
    struct Case {
        std::string name;
        std::string inner;
        std::function<void(const onvif::Capabilities&)> check;
    };
    // Each case decodes one Capabilities body and checks only the fields it concerns.
    const std::vector<Case> cases = {
        {"the words rsa and ECC in KeyPairGeneration override false flags",
         R"(<tas:Capabilities><tas:KeystoreCapabilities RSAKeyPairGeneration="false" ECCKeyPairGeneration="false"
              KeyPairGeneration=" rsa  ECC "/></tas:Capabilities>)",
         [](const onvif::Capabilities& c) {
             EXPECT_TRUE(c.Keystore.RSAKeyGeneration);
             EXPECT_TRUE(c.Keystore.ECCKeyGeneration);
         }},
        {"only whole words count",
         R"(<tas:Capabilities><tas:KeystoreCapabilities KeyPairGeneration="RSA2048 ECC-P256"/></tas:Capabilities>)",
         [](const onvif::Capabilities& c) {
             // RSA2048 and ECC-P256 contain the words but not as whole tokens, so both flags stay
             // false.
             EXPECT_FALSE(c.Keystore.RSAKeyGeneration);
             EXPECT_FALSE(c.Keystore.ECCKeyGeneration);
         }},
        {"the generic attributes also set the RSA-specific answers",
         R"(<tas:Capabilities><tas:KeystoreCapabilities PKCS10="true" SelfSignedCertificateCreation="true"/>
            </tas:Capabilities>)",
         [](const onvif::Capabilities& c) {
             // The generic PKCS10 and SelfSignedCertificateCreation attributes set both the
             // generic and the RSA-specific flags, while the full response above shows that the
             // RSA-specific attributes alone leave the generic flags false.
             EXPECT_TRUE(c.Keystore.PKCS10);
             EXPECT_TRUE(c.Keystore.GenericPKCS10);
             EXPECT_TRUE(c.Keystore.SelfSigned);
             EXPECT_TRUE(c.Keystore.GenericSelfSigned);
         }},
        {"without the MediaSigning element media signing is unsupported",
         R"(<tas:Capabilities><tas:KeystoreCapabilities MaximumNumberOfKeys="2"/><tas:TLSServerCapabilities/>
            </tas:Capabilities>)",
         [](const onvif::Capabilities& c) {
             EXPECT_EQ(c.Keystore.MaximumKeys, 2);
             EXPECT_FALSE(c.MediaSigning.Supported);
             EXPECT_FALSE(c.MediaSigning.UserKeySupported);
         }},
        {"elements are found in any namespace",
         R"(<x:Capabilities xmlns:x="urn:vendor"><KeystoreCapabilities xmlns="" MaximumNumberOfKeys="3"/>
              <x:TLSServerCapabilities MaximumNumberOfTLSCertificationPaths="5"/>
              <x:MediaSigning MediaSigningSupported="true"/></x:Capabilities>)",
         [](const onvif::Capabilities& c) {
             // Elements are matched by local name, so an unprefixed element in no namespace and a
             // vendor prefix both work.
             EXPECT_EQ(c.Keystore.MaximumKeys, 3);
             EXPECT_EQ(c.TLSServer.MaximumPaths, 5);
             EXPECT_TRUE(c.MediaSigning.Supported);
         }},
        {"no Capabilities element gives an empty record", "",
         [](const onvif::Capabilities& c) { EXPECT_EQ(c, onvif::Capabilities{}); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto caps = decodeCapabilities(c.inner);
        ASSERT_TRUE(caps) << caps.error().text();
        c.check(*caps);
    }

    // A value outside the accepted boolean forms fails the whole decode, and the error names the
    // attribute.
    auto bad = decodeCapabilities(R"(<tas:Capabilities><tas:KeystoreCapabilities PKCS10="yes"/></tas:Capabilities>)");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), R"(decode PKCS10: invalid boolean "yes")");
}

TEST(SecurityCapabilities, Questions) {
    onvif::Capabilities c;
    // Lengths are read as whole integers per space-separated token: "+2048" counts as 2048, but
    // "x4096" and "3072x" count as nothing, so 3072 and 4096 are unsupported.
    c.Keystore.RSAKeyLengths = "1024 +2048 x4096 3072x";
    c.Keystore.EllipticCurves = "secp256r1 secp384r1";
    c.Keystore.SignatureAlgorithms = {"1.2.840.10045.4.3.2"};
    EXPECT_TRUE(c.SupportsRSA(1024));
    EXPECT_TRUE(c.SupportsRSA(2048));
    EXPECT_FALSE(c.SupportsRSA(3072));
    EXPECT_FALSE(c.SupportsRSA(4096));
    // Curves and algorithms must match a listed token exactly, including case; a prefix such as
    // secp256 or a shorter OID does not match.
    EXPECT_TRUE(c.SupportsEllipticCurve("secp384r1"));
    EXPECT_FALSE(c.SupportsEllipticCurve("SECP256R1"));
    EXPECT_FALSE(c.SupportsEllipticCurve("secp256"));
    EXPECT_TRUE(c.SupportsSignatureAlgorithm("1.2.840.10045.4.3.2"));
    EXPECT_FALSE(c.SupportsSignatureAlgorithm("1.2.840.10045.4.3"));
}

TEST(SecurityCapabilities, ActivationTimeout) {
    struct Case {
        std::string setupDuration;
        base::Duration want;
    };
    // Unreadable, empty or out-of-order durations and any value under 30 seconds give 30 seconds,
    // and anything over ten minutes is capped at 600 seconds. Only upper-case D, H, M and S units
    // are accepted, with a fraction only on seconds: PT45.25S gives 45250 ms, while PT2.5M falls
    // back to 30 s.
    const std::vector<Case> cases = {
        {"", 30s},         {"PT5S", 30s},
        {"PT30S", 30s},    {"PT45S", 45s},
        {" PT45S\n", 45s}, {"PT45.25S", 45250ms},
        {"PT1M30S", 90s},  {"PT2.5M", 30s},  // fractions only on seconds
        {"P1D", 600s},     {"PT10M", 600s},
        {"PT9M59S", 599s}, {"PT1H", 600s},
        {"P0DT0H1M", 60s}, {"PT", 30s},
        {"P", 30s},        {"P0DT", 30s},
        {"P1W", 30s},      {"P1Y", 30s},
        {"pt45s", 30s},    {"PT45", 30s},
        {"PT45S5M", 30s},                                              // out of order
        {"-PT45S", 30s},   {"PT" + std::string(400, '9') + "S", 30s},  // too large to read
    };
    for (const auto& c : cases) {
        // Quoting makes the whitespace cases visible in failure output.
        SCOPED_TRACE(base::quote(c.setupDuration));
        onvif::Capabilities caps;
        caps.TLSServer.SetupDuration = c.setupDuration;
        EXPECT_EQ(caps.ActivationTimeout(), c.want);
    }
}

TEST(SecurityResponses, KeysAndCertificatesMapAsSent) {
    // The responses keep their spacing: key-1's ID is padded, cert-1's Base64 is split over lines,
    // cert-2's has invalid characters in the middle, and cert-3's is not Base64 at all.
    LoopbackServer server(onviftest::cannedCamera({
        {"GetAllKeys", tasResponse("GetAllKeys", R"(
          <tas:KeyAttribute><tas:KeyID> key-1 </tas:KeyID><tas:Alias>tls</tas:Alias><tas:hasPrivateKey>true</tas:hasPrivateKey>
            <tas:KeyStatus>ok</tas:KeyStatus><tas:externallyGenerated>1</tas:externallyGenerated></tas:KeyAttribute>
          <tas:KeyAttribute><tas:KeyID>key-2</tas:KeyID><tas:KeyStatus>Generating</tas:KeyStatus></tas:KeyAttribute>)")},
        {"GetAllCertificates", tasResponse("GetAllCertificates", R"(
          <tas:Certificate><tas:CertificateID>cert-1</tas:CertificateID><tas:KeyID>key-1</tas:KeyID>
            <tas:Alias>a</tas:Alias><tas:CertificateContent>
              QUJD
REVG
            </tas:CertificateContent><tas:HasPrivateKey>false</tas:HasPrivateKey></tas:Certificate>
          <tas:Certificate><tas:CertificateID>cert-2</tas:CertificateID><tas:KeyID>key-2</tas:KeyID>
            <tas:CertificateContent>QUJD!!!!REVG</tas:CertificateContent></tas:Certificate>
          <tas:Certificate><tas:CertificateID>cert-3</tas:CertificateID><tas:KeyID>key-2</tas:KeyID>
            <tas:CertificateContent>#</tas:CertificateContent></tas:Certificate>)")},
        {"GetCertificate", tasResponse("GetCertificate", R"(
          <tas:Certificate><tas:CertificateID>cert-1</tas:CertificateID><tas:KeyID>key-1</tas:KeyID>
            <tas:CertificateContent>QUJD</tas:CertificateContent></tas:Certificate>)")},
    }));
    const auto sc = securityAt(server);

    auto keys = sc.GetKeys(kCtx);
    ASSERT_TRUE(keys) << keys.error().text();
    // IDs are kept untrimmed, "1" reads as true, missing booleans read as false, and KeyStatus is
    // taken as sent here, unlike GetKeyStatus, which lower-cases it.
    const std::vector<onvif::Key> wantKeys = {{" key-1 ", "tls", "ok", true, true},
                                              {"key-2", "", "Generating", false, false}};
    EXPECT_EQ(*keys, wantKeys);
    // Flags given as {} and an empty alias are left out of the key JSON.
    EXPECT_EQ(
        base::encodeJson(base::Json::array({toJson(wantKeys[0]), toJson(onvif::Key{"k", "", "ok", {}, {}})}), false),
        R"([{"id":" key-1 ","alias":"tls","status":"ok","has_private_key":true,"externally_generated":true},)"
        R"({"id":"k","status":"ok"}])");

    auto certs = sc.GetCertificates(kCtx);
    ASSERT_TRUE(certs) << certs.error().text();
    ASSERT_EQ(certs->size(), 3u);
    // Base64 split across lines with indentation decodes whole.
    EXPECT_EQ((*certs)[0], (onvif::Certificate{"cert-1", "key-1", "a", base::toBytes("ABCDEF"), false}));
    // A damaged Base64 text keeps what decoded before the damage; nothing decoded means no DER.
    EXPECT_EQ((*certs)[1], (onvif::Certificate{"cert-2", "key-2", "", base::toBytes("ABC"), std::nullopt}));
    EXPECT_EQ((*certs)[2].Content, base::Bytes{});
    // DER() succeeds on the partial bytes but fails on empty content, naming the certificate in
    // its error.
    EXPECT_EQ((*certs)[1].DER(), base::toBytes("ABC"));
    ASSERT_FALSE((*certs)[2].DER());
    EXPECT_EQ((*certs)[2].DER().error().text(), "certificate cert-3 has no DER content");
    // Certificate JSON carries no content, and leaves out an empty alias and an unknown
    // HasPrivateKey.
    EXPECT_EQ(base::encodeJson(base::Json::array({toJson((*certs)[0]), toJson((*certs)[1])}), false),
              R"([{"id":"cert-1","key_id":"key-1","alias":"a","has_private_key":false},)"
              R"({"id":"cert-2","key_id":"key-2"}])");

    auto one = sc.GetCertificate(kCtx, "cert-1");
    ASSERT_TRUE(one) << one.error().text();
    // GetCertificate decodes its single Certificate the same way GetAllCertificates does.
    EXPECT_EQ(one->Content, base::toBytes("ABC"));
}

// What cameras in the field send beyond the strict form: Base64 wrapped and indented, booleans in
// upper or mixed case, capability attributes written but left empty.
TEST(SecurityResponses, ReadsWhatCamerasSendTolerantly) {
    // Parses a tas response into a document and throws on bad XML, since the cases below need a
    // valid document to decode.
    const auto parse = [](const std::string& operation, const std::string& inner) {
        auto doc = onvif::xml::Document::Parse(tasResponse(operation, inner));
        if (!doc) throw std::runtime_error(doc.error().text());
        return std::move(*doc);
    };

    struct Base64Case {
        const char* name;
        std::string text;
    };
    // &#13; is the XML entity for a carriage return, so these include CR LF breaks; whitespace is
    // allowed even inside a four-character group.
    const Base64Case base64[] = {
        {"spaces between quanta", "QUJD REVG"},
        {"tab", "QUJD\tREVG"},
        {"CR LF line breaks with indentation", "\n      QUJD&#13;\n      REVG&#13;\n    "},
        {"white space inside a quantum", "QU JD\tRE&#13;VG"},
    };
    for (const auto& c : base64) {
        SCOPED_TRACE(c.name);
        const auto certificate =
            parse("GetCertificate",
                  fmt::format("<tas:Certificate><tas:CertificateID>c</tas:CertificateID><tas:CertificateContent>{}"
                              "</tas:CertificateContent></tas:Certificate>",
                              c.text));
        // The certificate decoder and the CSR decoder must both accept each form and produce the
        // same bytes.
        auto got = onvif::wire::decodeCertificateResponse(certificate.root());
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_EQ(got->Content, base::toBytes("ABCDEF"));

        const auto csr = parse("CreatePKCS10CSR", fmt::format("<tas:PKCS10CSR>{}</tas:PKCS10CSR>", c.text));
        auto der = onvif::wire::decodePKCS10CSR(csr.root());
        ASSERT_TRUE(der) << der.error().text();
        EXPECT_EQ(*der, base::toBytes("ABCDEF"));
    }

    struct BoolCase {
        std::string text;
        std::optional<bool> want;  // nothing: refused
    };
    // Case is ignored and surrounding spaces are trimmed; only true, false, 1 and 0 are accepted.
    const BoolCase booleans[] = {
        {"TRUE", true}, {"False", false}, {"tRuE", true}, {" 1 ", true}, {"0", false},
        {"yes", {}},    {"T", {}},        {"2", {}},      {"truee", {}},
    };
    for (const auto& c : booleans) {
        SCOPED_TRACE(base::quote(c.text));
        auto caps = decodeCapabilities(
            fmt::format(R"(<tas:Capabilities><tas:KeystoreCapabilities PKCS10="{}"/></tas:Capabilities>)", c.text));
        const auto certificate = parse("GetCertificate", fmt::format("<tas:Certificate><tas:HasPrivateKey>{}"
                                                                     "</tas:HasPrivateKey></tas:Certificate>",
                                                                     c.text));
        auto got = onvif::wire::decodeCertificateResponse(certificate.root());
        // A refused value makes both the capability decode and the certificate decode fail, rather
        // than falling back to a default.
        if (!c.want) {
            EXPECT_FALSE(caps);
            EXPECT_FALSE(got);
            continue;
        }
        ASSERT_TRUE(caps) << caps.error().text();
        EXPECT_EQ(caps->Keystore.PKCS10, *c.want);
        ASSERT_TRUE(got) << got.error().text();
        // HasPrivateKey is optional, so it is compared with the optional expectation directly.
        EXPECT_EQ(got->HasPrivateKey, c.want);
    }

    // Empty numbers and flags count as absent; the other attributes still count.
    auto caps = decodeCapabilities(R"(<tas:Capabilities>
        <tas:KeystoreCapabilities MaximumNumberOfKeys="" MaximumNumberOfCertificates="  " PKCS10=""
            RSAKeyPairGeneration=" " MaximumNumberOfCertificationPaths="4" NoPrivateKeySharing="TRUE"/>
        <tas:TLSServerCapabilities MaximumNumberOfTLSCertificationPaths="" TLSServerSupported="1.2"/>
        <tas:MediaSigning MediaSigningSupported="" UserMediaSigningKeySupported="True"/></tas:Capabilities>)");
    // Whitespace-only values count as empty too, so MaximumNumberOfCertificates and
    // RSAKeyPairGeneration read as absent rather than failing as a number or a boolean.
    ASSERT_TRUE(caps) << caps.error().text();
    EXPECT_EQ(caps->Keystore.MaximumKeys, 0);
    EXPECT_EQ(caps->Keystore.MaximumCertificates, 0);
    EXPECT_EQ(caps->Keystore.MaximumPaths, 4);
    EXPECT_FALSE(caps->Keystore.PKCS10);
    EXPECT_FALSE(caps->Keystore.RSAKeyGeneration);
    EXPECT_TRUE(caps->Keystore.NoPrivateKeySharing);
    EXPECT_EQ(caps->TLSServer.MaximumPaths, 0);
    EXPECT_EQ(caps->TLSServer.Versions, "1.2");
    EXPECT_FALSE(caps->MediaSigning.Supported);
    EXPECT_TRUE(caps->MediaSigning.UserKeySupported);
}

TEST(SecurityResponses, ResultsAndTheirFailures) {
    struct Case {
        std::string name;
        std::string operation;
        std::string inner;  // response content
        std::function<base::Result<std::string>(const onvif::SecurityClient&)> call;
        std::string want;  // the result, or the error text
    };
    // Turns each result type into comparable text: Bytes become a string, a Certificate becomes
    // "ID/KeyID", and strings pass through; errors are passed on unchanged.
    const auto text = [](auto r) -> base::Result<std::string> {
        if (!r) return base::fail(r.error());
        if constexpr (std::is_same_v<std::decay_t<decltype(*r)>, base::Bytes>)
            return base::toString(*r);
        else if constexpr (std::is_same_v<std::decay_t<decltype(*r)>, onvif::Certificate>)
            return r->ID + "/" + r->KeyID;
        else
            return *r;
    };
    // A default time; the canned responses do not depend on the validity dates sent.
    const base::Time t;
    // The error texts name the operation and the missing element; a whitespace-only CSR counts as
    // empty, and the Base64 offset 3 points at the '!'.
    const std::vector<Case> cases = {
        {"RSA key ID comes back untrimmed", "CreateRSAKeyPair",
         "<tas:KeyID> k1 </tas:KeyID><tas:EstimatedCreationTime>PT1S</tas:EstimatedCreationTime>",
         [&](const auto& sc) { return text(sc.CreateKey(kCtx, 2048, "a")); }, " k1 "},
        {"no RSA key ID", "CreateRSAKeyPair", "", [&](const auto& sc) { return text(sc.CreateKey(kCtx, 2048, "a")); },
         "CreateRSAKeyPair returned no KeyID"},
        {"no ECC key ID", "CreateECCKeyPair", "<tas:KeyID></tas:KeyID>",
         [&](const auto& sc) { return text(sc.CreateECCKey(kCtx, "secp256r1", "a")); },
         "CreateECCKeyPair returned no KeyID"},
        {"key status trimmed and lower-cased", "GetKeyStatus", "<tas:KeyStatus>\n Generating </tas:KeyStatus>",
         [&](const auto& sc) { return text(sc.KeyStatus(kCtx, "k1")); }, "generating"},
        {"CSR Base64 decoded", "CreatePKCS10CSR", "<tas:PKCS10CSR> QUJD\nREVG </tas:PKCS10CSR>",
         [&](const auto& sc) { return text(sc.CreateCSR(kCtx, "k1", "cn", "1.2.3", {})); }, "ABCDEF"},
        {"CSR that is not Base64", "CreatePKCS10CSR", "<tas:PKCS10CSR>QUJ!</tas:PKCS10CSR>",
         [&](const auto& sc) { return text(sc.CreateCSR(kCtx, "k1", "cn", "1.2.3", {})); },
         "decode CreatePKCS10CSR response: illegal base64 data at input byte 3"},
        {"empty CSR", "CreatePKCS10CSR", "<tas:PKCS10CSR>  </tas:PKCS10CSR>",
         [&](const auto& sc) { return text(sc.CreateCSR(kCtx, "k1", "cn", "1.2.3", {})); },
         "CreatePKCS10CSR returned no DER"},
        {"no self-signed certificate ID", "CreateSelfSignedCertificate", "",
         [&](const auto& sc) { return text(sc.CreateSelfSigned(kCtx, "k1", "cn", "a", t, t, {})); },
         "CreateSelfSignedCertificate returned no CertificateID"},
        {"upload returns the camera's IDs", "UploadCertificate",
         "<tas:CertificateID>c9</tas:CertificateID><tas:KeyID>k9</tas:KeyID>",
         [&](const auto& sc) { return text(sc.UploadCertificate(kCtx, base::toBytes("DER"), "a", false)); }, "c9/k9"},
        {"no uploaded certificate ID", "UploadCertificate", "<tas:KeyID>k9</tas:KeyID>",
         [&](const auto& sc) { return text(sc.UploadCertificate(kCtx, base::toBytes("DER"), "a", false)); },
         "UploadCertificate returned no CertificateID"},
        {"no path ID", "CreateCertificationPath", "",
         [&](const auto& sc) { return text(sc.CreatePath(kCtx, {"c1"}, "a")); },
         "CreateCertificationPath returned no CertificationPathID"},
        {"a fault is returned unchanged", "GetKeyStatus", "",
         [&](const auto& sc) -> base::Result<std::string> {
             // DeleteKey returns no value, so success becomes a fixed string; its operation is not
             // in the map, so the 400 "not canned" reason comes back as the error text.
             auto r = sc.DeleteKey(kCtx, "k1");
             if (!r) return base::fail(r.error());
             return std::string("deleted");
         },
         "not canned"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh server for each case knows only that case's operation.
        LoopbackServer server(onviftest::cannedCamera({{c.operation, tasResponse(c.operation, c.inner)}}));
        const auto r = c.call(securityAt(server));
        EXPECT_EQ(r ? *r : r.error().text(), c.want);
    }

    // The uploaded record carries what was sent, not what the camera stored.
    LoopbackServer server(onviftest::cannedCamera(
        {{"UploadCertificate",
          tasResponse("UploadCertificate", "<tas:CertificateID>c9</tas:CertificateID><tas:KeyID>k9</tas:KeyID>")}}));
    // Only the IDs come from the camera; the alias and content are the ones sent, and
    // HasPrivateKey stays unknown even though a private key was required.
    auto up = securityAt(server).UploadCertificate(kCtx, base::toBytes("DER"), "a", true);
    ASSERT_TRUE(up) << up.error().text();
    EXPECT_EQ(*up, (onvif::Certificate{"c9", "k9", "a", base::toBytes("DER"), std::nullopt}));
}

TEST(SecurityResponses, PathsAndAssignments) {
    // Builds a GetCertificationPath response with the certificate IDs before the alias.
    const auto pathBody = [](std::string_view alias, std::string_view ids) {
        return tasResponse(
            "GetCertificationPath",
            fmt::format("<tas:CertificationPath>{}<tas:Alias>{}</tas:Alias></tas:CertificationPath>", ids, alias));
    };
    // The second of three paths cannot be read.
    LoopbackServer server([&](const nettest::ReceivedRequest& req, int) {
        const std::string op = onviftest::operationOf(req);
        std::string body;
        if (op == "GetAllCertificationPaths") {
            body = tasResponse(op,
                               "<tas:CertificationPathID>p1</tas:CertificationPathID>"
                               "<tas:CertificationPathID>p2</tas:CertificationPathID>"
                               "<tas:CertificationPathID>p3</tas:CertificationPathID>");
        } else if (op == "GetCertificationPath" && req.body.find(">p1<") != std::string::npos) {
            body =
                pathBody("tls", "<tas:CertificateID>leaf</tas:CertificateID><tas:CertificateID>ca</tas:CertificateID>");
        } else if (op == "GetCertificationPath" && req.body.find(">p2<") != std::string::npos) {
            // The fault is sent with HTTP 200, and the client still reports its Reason text as the
            // error.
            body =
                R"(<env:Fault xmlns:env="http://www.w3.org/2003/05/soap-envelope"><env:Code><env:Value>env:Sender</env:Value>
              </env:Code><env:Reason><env:Text xml:lang="en">No such path</env:Text></env:Reason></env:Fault>)";
        } else {
            // Every other operation, including both assignment queries, gets an empty response
            // element.
            body = tasResponse(op, "");
        }
        return nettest::Reply{nettest::httpResponse(200, onviftest::envelope(body))};
    });
    const auto sc = securityAt(server);

    auto one = sc.GetPath(kCtx, "p1");
    ASSERT_TRUE(one) << one.error().text();
    EXPECT_EQ(*one, (onvif::Path{"p1", "tls", {"leaf", "ca"}}));
    EXPECT_EQ(base::encodeJson(toJson(*one), false), R"({"id":"p1","alias":"tls","certificate_ids":["leaf","ca"]})");
    // An empty alias is left out of the JSON, but an empty certificate list stays as [].
    EXPECT_EQ(base::encodeJson(toJson(onvif::Path{"p", "", {}}), false), R"({"id":"p","certificate_ids":[]})");

    // GetPaths lists the IDs, then reads each path in turn and stops at the first failure,
    // returning that error unchanged.
    auto all = sc.GetPaths(kCtx);
    ASSERT_FALSE(all);
    EXPECT_EQ(all.error().text(), "No such path");
    int pathReads = 0;
    for (const auto& r : server.requests()) pathReads += onviftest::operationOf(r) == "GetCertificationPath";
    EXPECT_EQ(pathReads, 3);  // p1 alone, then p1 and p2 of GetPaths; p3 is never asked for

    auto assigned = sc.AssignedPaths(kCtx);
    ASSERT_TRUE(assigned) << assigned.error().text();
    // An empty response means no assignments, not an error.
    EXPECT_TRUE(assigned->empty());
    auto media = sc.AssignedMediaSigningPaths(kCtx);
    ASSERT_TRUE(media) << media.error().text();
    EXPECT_TRUE(media->empty());
}

}  // namespace
