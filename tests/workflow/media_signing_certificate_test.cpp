// SPDX-License-Identifier: Apache-2.0
#include "workflow/media_signing_certificate.h"

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "support/test_ca.h"
#include "trust/certificate.h"
#include "trust/csr.h"
#include "workflow/issued_certificate.h"
#include "workflow/journal.h"

namespace workflow {
namespace {

using namespace std::chrono_literals;
using support::Cert;
using support::CertSpec;
using support::Key;

// The name both the fixture's request and its journal carry, so the request rule sees a match
// unless a case overrides it.
constexpr std::string_view kCommonName = "cam1 signing";

// Views the raw bytes as a string so a DER certificate can be fed to the parser unchanged,
// including a final line feed.
std::string text(base::ByteView b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Leaf-first DER list in the order given, which is the shape the parser and the chain validator
// return on success.
std::vector<base::Bytes> ders(const std::vector<Cert>& certs) {
    std::vector<base::Bytes> out;
    for (const auto& c : certs) out.push_back(c.der);
    return out;
}

// Expects success when `want` is empty, else an error containing it.
template <class T>
void expectOutcome(const base::Result<T>& got, std::string_view want) {
    // An empty `want` means success is expected; a non-empty one only has to appear somewhere in
    // the error text, so cases may give just a prefix.
    if (want.empty()) {
        EXPECT_TRUE(got.has_value()) << got.error().text();
    } else {
        // ASSERT, not EXPECT, because on an unexpected success there is no error text to read in
        // the next line.
        ASSERT_FALSE(got.has_value());
        EXPECT_NE(got.error().text().find(want), std::string::npos) << got.error().text();
    }
}

// A camera request as a Media Signing preparation leaves it in the journal, and a CA to answer it.
struct Fixture {
    // Every member is built once per Fixture, so the leaf, the journal and the CA below all refer
    // to the same camera key and request.
    base::Time now = support::now();
    Key cameraKey = Key::ec();
    // A P-256 request whose only extension is a critical key usage with digitalSignature, which is
    // what the journal and the validators require.
    base::Bytes csr = support::makeRequestWithKeyUsage(cameraKey, kCommonName, {"critical,digitalSignature"});
    Cert root = support::selfSigned({.subject = "CN=Signing Root", .ca = true}, Key::rsa());
    // The intermediate is signed by the RSA root, so a leaf from `inter` yields a three-item chain
    // leaf, inter, root.
    Cert inter = support::issue(root, {.subject = "CN=Signing Issuing", .ca = true});

    // A journal at the CSR-created stage for Media Signing with a new key, matching the fixture
    // request's name and algorithm, so tests edit one field to provoke one refusal.
    Journal journal() const {
        Journal j;
        j.Version = kJournalVersionMediaSigning;
        j.Purpose = std::string(kJournalPurposeMediaSigning);
        j.KeyAlgorithm = "ecc-p256";
        j.KeyMode = std::string(kRenewalKeyNew);
        j.CommonName = std::string(kCommonName);
        j.CSRDER = csr;
        j.Stage = std::string(kStageCSRCreated);
        return j;
    }

    // A leaf for the journal's request with the request's own subject bytes.
    Cert leaf(const Cert& issuer, CertSpec spec = {}) const {
        // Forcing requestSubject makes the leaf copy the request's subject bytes, so subject
        // comparison passes unless a case sets its own subject.
        spec.requestSubject = true;
        return support::issueForRequest(issuer, spec, csr);
    }
};

TEST(MediaSigningCertificate, ExtensionIsCriticalDigitalSignatureOnly) {
    auto got = mediaSigningCertificateExtensions();
    ASSERT_TRUE(got) << got.error().text();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ(got->front().OID, "2.5.29.15");
    EXPECT_TRUE(got->front().Critical);
    EXPECT_EQ(got->front().DER, (base::Bytes{0x03, 0x02, 0x07, 0x80}));
}

TEST(MediaSigningCertificate, RequestRule) {
    const auto p256 = keyProfile("ecc-p256");
    ASSERT_NE(p256, nullptr);
    const Key key = Key::ec();
    struct Case {
        std::string name;
        std::vector<std::string> keyUsages;
        std::string want;
        std::string commonName = std::string(kCommonName);
        Key key = Key();
    };
    // The DER cases probe the exact encoding. One trailing byte, an OCTET STRING instead of a BIT
    // STRING, or 0 unused bits with the first bit set are each refused, while the raw 03 02 07 80
    // is accepted like the named form.
    const std::vector<Case> cases = {
        {"digitalSignature alone", {"critical,digitalSignature"}, ""},
        {"not critical is fine", {"digitalSignature"}, ""},
        {"extra nonRepudiation bit", {"critical,digitalSignature,nonRepudiation"}, "CSR key usage must contain only"},
        {"another single usage", {"critical,keyEncipherment"}, "CSR key usage must contain only digitalSignature"},
        {"bytes after the bit string", {"critical,DER:03:02:07:80:00"}, "CSR key usage must contain only"},
        {"not a bit string", {"critical,DER:04:01:80"}, "CSR key usage must contain only digitalSignature"},
        {"eight bits, first set", {"critical,DER:03:02:00:80"}, "CSR key usage must contain only digitalSignature"},
        {"raw digitalSignature encoding", {"critical,DER:03:02:07:80"}, ""},
        {"missing", {}, "CSR is missing the digitalSignature key usage request"},
        {"duplicated", {"critical,digitalSignature", "critical,digitalSignature"}, "duplicate key usage extensions"},
        {"common name differs",
         {"critical,digitalSignature"},
         "CSR common name \"cam2\" does not match requested name",
         "cam2"},
        {"RSA key for a P-256 profile", {"critical,digitalSignature"}, "public key must match", "", Key::rsa()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The RSA case passes an empty name as a placeholder so only its key differs; empty falls
        // back to kCommonName.
        const std::string cn = c.commonName.empty() ? std::string(kCommonName) : c.commonName;
        auto csr = trust::ParseCSR(support::makeRequestWithKeyUsage(c.key ? c.key : key, cn, c.keyUsages));
        ASSERT_TRUE(csr) << csr.error().text();
        expectOutcome(validateMediaSigningCSR(*csr, kCommonName, *p256), c.want);
    }
}

// A DER certificate whose last byte is a line feed, which trimming would cut off.
Cert certificateEndingInLineFeed(const Cert& issuer) {
    // Reissues until the last DER byte happens to be 0x0A. This depends on each issuance giving
    // different final bytes; 5000 tries leave room for that.
    for (int i = 0; i < 5000; ++i) {
        Cert c = support::issue(issuer, {.subject = "CN=lf"});
        if (c.der.back() == 0x0A) return c;
    }
    // Throwing fails the calling test outright rather than letting it go on with a certificate
    // that proves nothing.
    throw std::runtime_error("no certificate ending in a line feed");
}

// Each input goes through parseMediaSigningCertificates. On success the result must equal the DER
// list in bundle order, and on failure the error must contain the expected text.
TEST(MediaSigningCertificate, BundleParsing) {
    const Fixture f;
    const Cert leaf = f.leaf(f.inter);
    const std::string chainPEM = support::pemBundle({leaf, f.inter, f.root});
    const Cert lf = certificateEndingInLineFeed(f.inter);
    // Appends one zero byte after a complete DER certificate, so the parser must notice bytes
    // beyond the first structure.
    auto withTail = [](base::Bytes der) {
        der.push_back(0x00);
        return der;
    };
    // Builds a PEM block by hand so a test can insert header lines after BEGIN or wrap a body that
    // is not a certificate; Base64 is cut into 64-character lines.
    auto pemOf = [](std::string_view type, const base::Bytes& body, std::string_view headers = "") {
        const std::string b64 = base::base64Encode(body);
        std::string out = "-----BEGIN " + std::string(type) + "-----\n" + std::string(headers);
        for (std::size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
        return out + "-----END " + std::string(type) + "-----\n";
    };
    struct Case {
        std::string name;
        std::string input;
        std::string want;
        // Only success cases set `chain`; failure cases leave it empty and it is never compared.
        std::vector<base::Bytes> chain = {};
    };
    const std::vector<Case> cases = {
        {"empty", "", "certificate bundle is empty"},
        {"white space only", " \n\t\r\n", "certificate bundle is empty"},
        {"PEM chain in order, padded", "\n  " + chainPEM + "\n\n", "", ders({leaf, f.inter, f.root})},
        {"DER ending in a line feed", text(lf.der), "", {lf.der}},
        {"DER with a byte after it", text(withTail(leaf.der)), "DER certificate contains trailing data"},
        {"neither", "hello", "input is neither a certificate PEM bundle nor one DER certificate: "},
        {"text after the blocks", chainPEM + "trailer\n", "certificate bundle contains non-PEM data"},
        {"broken BEGIN line before a block", "-----BEGIN junk\n" + chainPEM,
         "certificate bundle contains malformed PEM"},
        {"private key block", chainPEM + f.root.key.pem(),
         "certificate bundle contains unsupported PEM block "
         "\"PRIVATE KEY\""},
        {"certificate with headers", pemOf("CERTIFICATE", leaf.der, "Comment: issued today\n\n"),
         "unsupported PEM block \"CERTIFICATE\""},
        {"broken Base64", "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n",
         "certificate bundle contains malformed PEM"},
        {"no END line", "-----BEGIN CERTIFICATE-----\nAAAA\n", "certificate bundle contains malformed PEM"},
        {"block that is no certificate", pemOf("CERTIFICATE", base::Bytes{0x30, 0x00}), "parse PEM certificate: "},
        {"block with DER after the certificate", pemOf("CERTIFICATE", withTail(leaf.der)),
         "PEM certificate contains trailing DER data"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = parseMediaSigningCertificates(base::asBytes(c.input));
        expectOutcome(got, c.want);
        // The comparison also checks order, so a parser that sorted or reversed the certificates
        // would fail here.
        if (got && c.want.empty()) {
            EXPECT_EQ(*got, c.chain);
        }
    }
}

// Each chain is sent as a PEM bundle through the enrollment bundle check, using the fixture's
// journal and request. Present validity is not required, so only a common validity interval at
// some time matters. "certificate N" counts from 1 at the leaf, while "item N" counts from 0, as
// the extra-CA (item 3 of four) and missing-intermediate (item 1 of two) cases show.
TEST(MediaSigningCertificate, IssuedChainRules) {
    const Fixture f;
    const base::Time now = f.now;
    // Issuers for the odd chains; each says what it exists for.
    const Cert otherRoot = support::selfSigned({.subject = "CN=Unrelated Root", .ca = true});
    const Cert sha1Root = support::selfSigned({.subject = "CN=Old Root", .ca = true, .digest = "SHA1"}, Key::rsa());
    const Cert sha1Inter = support::issue(sha1Root, {.subject = "CN=Old Issuing", .ca = true});
    const Cert psRoot = support::selfSigned({.subject = "CN=PSS Root", .ca = true, .rsaPss = true}, Key::rsa());
    const Cert psInter = support::issue(psRoot, {.subject = "CN=PSS Issuing", .ca = true, .rsaPss = true}, Key::rsa());
    const Cert edRoot = support::selfSigned({.subject = "CN=Ed Root", .ca = true}, Key::ed25519());
    const Cert edInter = support::issue(edRoot, {.subject = "CN=Ed Issuing", .ca = true}, Key::ed25519());
    // pathlen:0 forbids the second intermediate below it.
    const Cert tightInter = support::issue(f.root, {.subject = "CN=Tight", .ca = true, .pathLength = 0});
    const Cert deepInter = support::issue(tightInter, {.subject = "CN=Deep", .ca = true});
    // Validity ends before the leaf's begins.
    const Cert pastRoot = support::selfSigned(
        {.subject = "CN=Past Root", .notBefore = now - 90 * 24h, .notAfter = now - 30 * 24h, .ca = true});
    // A common interval of one instant: the leaf starts exactly when its issuer ends.
    const base::Time edge = now + 24h;
    // Root notAfter and leaf notBefore are both `edge`, so the overlap is one instant; its
    // acceptance shows both interval ends are inclusive.
    const Cert edgeRoot = support::selfSigned({.subject = "CN=Edge Root", .notAfter = edge, .ca = true});
    // Same name and key as the root, signed by it: the verifier goes straight to the root and skips it.
    const Key rootKey = Key::ec();
    const Cert selfRoot = support::selfSigned({.subject = "CN=Rollover", .ca = true}, rootKey);
    const Cert rollover = support::issue(selfRoot, {.subject = "CN=Rollover", .ca = true}, rootKey);

    struct Case {
        std::string name;
        // A builder rather than a vector, so each chain's certificates are issued inside the loop
        // under that case's trace.
        std::function<std::vector<Cert>()> chain;
        std::string want;
    };
    // "leaf for another key" keeps the right subject but a different key, and "leaf subject
    // differs" keeps the key with another subject, so the key check and the subject check are each
    // hit alone.
    const std::vector<Case> cases = {
        {"leaf, intermediate, root",
         [&] {
             return std::vector{f.leaf(f.inter), f.inter, f.root};
         },
         ""},
        {"leaf and root",
         [&] {
             return std::vector{f.leaf(f.root), f.root};
         },
         ""},
        {"leaf only", [&] { return std::vector{f.leaf(f.inter)}; }, "requires a leaf-first CA chain including its"},
        {"disjoint validity",
         [&] {
             return std::vector{f.leaf(pastRoot), pastRoot};
         },
         "media signing certificate chain has no common recording-date validity interval"},
        {"one-instant common interval",
         [&] {
             return std::vector{f.leaf(edgeRoot, {.notBefore = edge}), edgeRoot};
         },
         ""},
        {"SHA-1 root",
         [&] {
             return std::vector{f.leaf(sha1Inter), sha1Inter, sha1Root};
         },
         "certificate 3 uses weak signature algorithm SHA1-RSA"},
        {"SHA-1 leaf",
         [&] {
             return std::vector{f.leaf(f.inter, {.digest = "SHA1"}), f.inter, f.root};
         },
         "certificate 1 uses weak signature algorithm"},
        {"extra CA after the root",
         [&] {
             return std::vector{f.leaf(f.inter), f.inter, f.root, otherRoot};
         },
         "certificate bundle is not a valid leaf-first chain at item 3: "},
        {"missing intermediate",
         [&] {
             return std::vector{f.leaf(f.inter), f.root};
         },
         "certificate bundle is not a valid leaf-first chain at item 1: "},
        {"leaf is a CA",
         [&] {
             return std::vector{f.leaf(f.inter, {.ca = true, .keyUsage = "critical,digitalSignature,keyCertSign"}),
                                f.inter, f.root};
         },
         "issued Media Signing leaf certificate must not be a CA"},
        {"leaf without digitalSignature",
         [&] {
             return std::vector{f.leaf(f.inter, {.keyUsage = "critical,keyEncipherment"}), f.inter, f.root};
         },
         "issued Media Signing leaf certificate lacks digitalSignature key usage"},
        {"leaf without key usage",
         [&] {
             return std::vector{f.leaf(f.inter, {.keyUsage = "none"}), f.inter, f.root};
         },
         "issued Media Signing leaf certificate lacks digitalSignature key usage"},
        {"other usages beside digitalSignature",
         [&] {
             return std::vector{f.leaf(f.inter, {.keyUsage = "critical,digitalSignature,nonRepudiation",
                                                 .extKeyUsage = "codeSigning"}),
                                f.inter, f.root};
         },
         ""},
        {"leaf for another key",
         [&] {
             return std::vector{support::issue(f.inter, {.subject = "CN=cam1 signing"}), f.inter, f.root};
         },
         "issued Media Signing certificate does not contain the camera key from the CSR"},
        {"leaf with an RSA key",
         [&] {
             return std::vector{support::issue(f.inter, {}, Key::rsa()), f.inter, f.root};
         },
         "issued Media Signing public key must match"},
        {"leaf subject differs",
         [&] {
             return std::vector{support::issueForRequest(f.inter, {.subject = "CN=cam1"}, f.csr), f.inter, f.root};
         },
         "issued Media Signing certificate subject does not match the CSR"},
        {"path length exceeded",
         [&] {
             return std::vector{f.leaf(deepInter), deepInter, tightInter, f.root};
         },
         "verify Media Signing certificate chain constraints: path length constraint exceeded"},
        {"last item not self-signed",
         [&] {
             return std::vector{f.leaf(f.inter), f.inter};
         },
         "certificate bundle must end with its self-signed CA root"},
        {"unused CA in the chain",
         [&] {
             return std::vector{f.leaf(rollover), rollover, selfRoot};
         },
         "certificate bundle contains an incomplete, unordered, or unused CA chain"},
        {"RSA-PSS issuers",
         [&] {
             return std::vector{f.leaf(psInter, {.rsaPss = true}), psInter, psRoot};
         },
         ""},
        {"Ed25519 issuers",
         [&] {
             return std::vector{f.leaf(edInter), edInter, edRoot};
         },
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto chain = c.chain();
        // `false` means present validity is not demanded. The purpose argument makes the generic
        // enrollment check apply the Media Signing rules.
        auto got = validateCertificateEnrollmentBundle(f.journal(), base::asBytes(support::pemBundle(chain)), now,
                                                       false, kJournalPurposeMediaSigning);
        expectOutcome(got, c.want);
        if (got && c.want.empty()) {
            // Chain must echo the bundle's DER in order, and Leaf is its first entry.
            EXPECT_EQ(got->Chain, ders(chain));
            EXPECT_EQ(got->Leaf.DER, chain.front().der);
        }
    }
}

// The chain is valid for the fixture's request, so every failure here comes from the edited
// journal. The expected prefixes show that the journal's request is validated before the bundle is
// looked at.
TEST(MediaSigningCertificate, JournalRequestIsCheckedFirst) {
    const Fixture f;
    const auto chain = ders({f.leaf(f.inter), f.inter, f.root});
    struct Case {
        std::string name;
        std::function<void(Journal&)> edit;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"invalid request",
         [](Journal& j) {
             // A few bytes that do not parse as a request.
             j.CSRDER = {0x30, 0x01, 0x00};
         },
         "journal contains an invalid CSR: "},
        {"request names another", [](Journal& j) { j.CommonName = "cam2"; },
         "journal contains an unsuitable Media Signing CSR: CSR common name"},
        {"request without key usage",
         [](Journal& j) { j.CSRDER = support::makeRequestWithKeyUsage(Key::ec(), kCommonName, {}); },
         "journal contains an unsuitable Media Signing CSR: CSR is missing"},
        {"algorithm the journal cannot hold", [](Journal& j) { j.KeyAlgorithm = "ecc-p384"; },
         "version 4 journal has invalid key algorithm"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Journal j = f.journal();
        c.edit(j);
        expectOutcome(validateMediaSigningIssuedCertificate(j, chain, f.now, false), c.want);
    }
}

// The leaf runs exactly from `from` to `to`, and both issuers start a day earlier and outlast it.
// Only the leaf's bounds are tested, one second either side.
TEST(MediaSigningCertificate, TimesIncludeBothEnds) {
    const Fixture f;
    const base::Time from = f.now - 24h;
    const base::Time to = f.now + 24h;
    // Issuers valid well around the leaf, so the leaf's ends decide.
    const Cert root = support::selfSigned({.subject = "CN=Wide Root", .notBefore = f.now - 48h, .ca = true});
    const Cert inter = support::issue(root, {.subject = "CN=Wide Issuing", .notBefore = f.now - 48h, .ca = true});
    const auto chain = ders({f.leaf(inter, {.notBefore = from, .notAfter = to}), inter, root});
    struct Case {
        std::string name;
        base::Time at;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"first second", from, ""},
        {"last second", to, ""},
        {"a second early", from - 1s, "certificate 1 is not currently valid; newly assigned Media Signing identities"},
        {"a second late", to + 1s, "certificate 1 is not currently valid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectOutcome(validateMediaSigningCertificateTimes(chain, c.at), c.want);
        // With the current time required the same instant decides the chain check.
        expectOutcome(validateMediaSigningIssuedCertificate(f.journal(), chain, c.at, true), c.want);
    }

    // Without the present-time flag the verification time is the leaf's notBefore: given now+7d,
    // the result is now-24h. With the flag it is the given instant itself.
    auto start = mediaSigningVerificationTime(chain, f.now + 7 * 24h, false);
    ASSERT_TRUE(start) << start.error().text();
    EXPECT_EQ(*start, from);
    auto given = mediaSigningVerificationTime(chain, f.now + 7 * 24h, true);
    ASSERT_TRUE(given) << given.error().text();
    EXPECT_EQ(*given, f.now + 7 * 24h);
}

// The root runs from now-60d to now-1d and the leaf starts at now-50d, so their overlap lies
// wholly in the past. This is accepted when present validity is not required. When it is required,
// the error names certificate 2, the root, whose notAfter is a day gone.
TEST(MediaSigningCertificate, PresentOnlyMattersWhileUploadPending) {
    const Fixture f;
    // Valid together last month, expired now: fine for an identity already uploaded.
    const Cert root = support::selfSigned(
        {.subject = "CN=Old Root", .notBefore = f.now - 60 * 24h, .notAfter = f.now - 24h, .ca = true});
    const auto bundle = support::pemBundle({f.leaf(root, {.notBefore = f.now - 50 * 24h}), root});
    const auto stale = validateCertificateEnrollmentBundle(f.journal(), base::asBytes(bundle), f.now, false,
                                                           kJournalPurposeMediaSigning);
    EXPECT_TRUE(stale) << stale.error().text();
    expectOutcome(validateCertificateEnrollmentBundle(f.journal(), base::asBytes(bundle), f.now, true,
                                                      kJournalPurposeMediaSigning),
                  "certificate 2 is not currently valid");
}

// A camera with a factory identity, the user identity the journal replaced and the one it created.
struct Snapshot {
    // Three paths of one certificate each. The journal records the factory and old paths by ID and
    // evidence digest, and names the new path. The camera assigns factory and old.
    mediaSigningState state;
    Journal journal;

    // Certificate key IDs are "k" plus the certificate ID. Each content is a fresh self-signed
    // certificate, so swapping content under the same ID changes the evidence digest.
    Snapshot() {
        auto& in = state.Inspection;
        in.Supported = true;
        in.UserKeySupported = true;
        in.FactoryPathID = "factory";
        in.UserPathID = "old";
        in.Paths = {{.ID = "factory", .CertificateIDs = {"fc"}},
                    {.ID = "new", .CertificateIDs = {"nc"}},
                    {.ID = "old", .CertificateIDs = {"oc"}}};
        for (const char* id : {"fc", "nc", "oc"})
            state.Certificates.push_back(
                {.ID = id, .KeyID = std::string("k") + id, .Content = support::selfSigned({.subject = "CN=x"}).der});
        journal.FactoryPathID = "factory";
        // Digests are taken from the unedited state here, so any later edit to paths or
        // certificate content makes the live evidence differ from what the journal holds.
        journal.FactoryPathDigest = digest("factory");
        journal.OldPathID = "old";
        journal.OldPathDigest = digest("old");
        journal.NewPathID = "new";
    }

    // Throws instead of returning a Result so a broken fixture stops the test in the constructor.
    std::string digest(std::string_view path) const {
        auto e = mediaSigningPathEvidence(path, state.Inspection.Paths, state.Certificates);
        if (!e) throw std::runtime_error(e.error().text());
        return e->Digest;
    }

    // Removes only the path entry; its certificate stays in `Certificates`.
    void dropPath(std::string_view id) {
        std::erase_if(state.Inspection.Paths, [&](const onvif::Path& p) { return p.ID == id; });
    }
};

// Each case edits a fresh snapshot and checks validateMediaSigningJournalSnapshot.
// `newPathAllowed` decides whether the user assignment may already point at the journal's new
// path. The old path may vanish only once the user assignment has moved to the new path. An empty
// user assignment is never taken as the new path, even when NewPathID is also empty.
TEST(MediaSigningCertificate, JournalSnapshot) {
    const std::string changed =
        "media signing user assignment changed after this enrollment began; inspect the "
        "camera and start again";
    const std::string missing =
        "customer Media Signing identity is missing while the factory identity still "
        "matches; the journal is stale after reset or external cleanup";
    struct Case {
        std::string name;
        std::function<void(Snapshot&)> edit;
        // Default false: the user assignment must still be the journal's old path.
        bool newPathAllowed = false;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"unchanged", [](Snapshot&) {}, false, ""},
        {"first enrollment",
         [](Snapshot& s) {
             s.state.Inspection.UserPathID.clear();
             s.journal.OldPathID.clear();
             s.journal.OldPathDigest.clear();
         },
         false, ""},
        {"no user keys", [](Snapshot& s) { s.state.Inspection.UserKeySupported = false; }, false,
         "camera does not advertise user Media Signing keys"},
        {"factory path moved", [](Snapshot& s) { s.state.Inspection.FactoryPathID = "new"; }, false,
         "factory Media Signing assignment changed after this enrollment began"},
        {"factory certificate replaced under its ID",
         [](Snapshot& s) { s.state.Certificates[0].Content = support::selfSigned({.subject = "CN=y"}).der; }, false,
         "factory Media Signing identity does not match this enrollment journal"},
        {"factory path gone", [](Snapshot& s) { s.dropPath("factory"); }, false,
         "factory Media Signing identity does not match this enrollment journal"},
        {"user path set by someone else", [](Snapshot& s) { s.state.Inspection.UserPathID = "factory"; }, true,
         changed},
        {"new path before it may be", [](Snapshot& s) { s.state.Inspection.UserPathID = "new"; }, false, changed},
        {"new path once allowed", [](Snapshot& s) { s.state.Inspection.UserPathID = "new"; }, true, ""},
        {"new path allowed, old path deleted",
         [](Snapshot& s) {
             s.state.Inspection.UserPathID = "new";
             s.dropPath("old");
         },
         true, ""},
        {"user identity removed", [](Snapshot& s) { s.state.Inspection.UserPathID.clear(); }, true, missing},
        {"old path gone while still assigned", [](Snapshot& s) { s.dropPath("old"); }, true, missing},
        {"old certificate replaced under its ID",
         [](Snapshot& s) { s.state.Certificates[2].Content = support::selfSigned({.subject = "CN=z"}).der; }, false,
         "previous user Media Signing identity no longer matches this enrollment journal"},
        {"empty user path is not the new path",
         [](Snapshot& s) {
             s.state.Inspection.UserPathID.clear();
             s.journal.NewPathID.clear();
         },
         true, missing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Snapshot s;
        c.edit(s);
        expectOutcome(validateMediaSigningJournalSnapshot(c.newPathAllowed, s.journal, s.state), c.want);
    }
}

}  // namespace
}  // namespace workflow
