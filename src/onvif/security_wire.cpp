// SPDX-License-Identifier: Apache-2.0
// The Advanced Security wire: the request elements exactly as they reach the camera, and tolerant
// decoding of what cameras answer.
#include "onvif/security_wire.h"

#include <cstring>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/text.h"
#include "onvif/namespaces.h"

namespace onvif {

namespace {

// The namespace every request element is written in, given as the default xmlns on each element
// that names it.
constexpr std::string_view kAS = kAdvancedSecurityNS;

// Children of a response are matched by local name: cameras qualify them inconsistently.
std::vector<xml::Node> childrenNamed(const xml::Node& node, std::string_view name) {
    std::vector<xml::Node> out;
    // Only the local name is compared, never ns(). Matches keep document order, and non-element
    // children are skipped by elements().
    for (const auto& c : node.elements())
        if (c.name() == name) out.push_back(c);
    return out;
}

// There are three outcomes. No child gives an empty optional and success. A parsable child gives
// its value, so "TRUE" becomes true. Unparsable text fails with "decode <name>: " before
// parseBool's message.
base::Result<std::optional<bool>> optionalBoolChild(const xml::Node& node, std::string_view name) {
    const auto c = node.elementAnyNS(name);
    if (!c) return std::optional<bool>();
    auto v = xml::parseBool(c->text());
    if (!v) return base::wrapFail(fmt::format("decode {}", name), v.error());
    return std::optional<bool>(*v);
}

// A capability attribute that is absent or holds only white space: some cameras write every
// attribute of their template and leave the unknown ones empty.
std::optional<std::string> capabilityAttr(const xml::Node& node, std::string_view name) {
    auto a = node.attr(name);
    // Both "" and "   " become nullopt, so the typed readers below treat them exactly like a
    // missing attribute.
    if (a && base::trimSpace(*a).empty()) return std::nullopt;
    return a;
}

base::Result<bool> boolAttr(const xml::Node& node, std::string_view name) {
    const auto a = capabilityAttr(node, name);
    // An absent or blank flag reads as false, so an omitted capability counts as unsupported. A
    // present but unparsable one fails the whole decodeCapabilities call.
    if (!a) return false;
    auto v = xml::parseBool(*a);
    if (!v) return base::wrapFail(fmt::format("decode {}", name), v.error());
    return *v;
}

base::Result<int> intAttr(const xml::Node& node, std::string_view name) {
    const auto a = capabilityAttr(node, name);
    if (!a) return 0;
    // The bounds are int's own limits, so the static_cast below cannot truncate. An absent or
    // blank attribute has already returned 0.
    auto v = xml::parseInt(*a, std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
    if (!v) return base::wrapFail(fmt::format("decode {}", name), v.error());
    return static_cast<int>(*v);
}

std::string stringAttr(const xml::Node& node, std::string_view name) {
    // Unlike capabilityAttr, blank values are returned as they are, so callers trim.
    return node.attr(name).value_or("");
}

// True when a white-space separated word of `list` equals `word` ignoring letter case.
bool hasWordFold(std::string_view list, std::string_view word) {
    // Example: a list of "rsa  ECC" and the word "RSA" gives true. A list of "RSA2048" gives
    // false, because only whole words compare.
    for (const auto& w : base::fields(list))
        if (base::equalFoldASCII(w, word)) return true;
    return false;
}
std::string formatDateTime(base::Time t) {
    // RFC 3339 text for notValidBefore and notValidAfter. It is never empty, so addText always
    // writes both.
    return base::formatRFC3339(t);
}

}  // namespace

namespace wire {

std::string childText(const xml::Node& node, std::string_view name) {
    // First match in any namespace. A missing child and an empty one both give "", so callers
    // cannot tell them apart.
    const auto c = node.elementAnyNS(name);
    return c ? c->text() : std::string();
}

std::vector<std::string> childTexts(const xml::Node& node, std::string_view name) {
    std::vector<std::string> out;
    for (const auto& c : childrenNamed(node, name)) out.push_back(c.text());
    return out;
}

base::Result<Capabilities> decodeCapabilities(const xml::Node& response) {
    Capabilities caps;
    const auto root = response.elementAnyNS("Capabilities");
    // A response without a Capabilities element decodes to default capabilities and success, not a
    // failure. Each block below is filled only when its element exists.
    if (!root) return caps;

    if (const auto ks = root->elementAnyNS("KeystoreCapabilities")) {
        auto& k = caps.Keystore;
        struct IntField {
            std::string_view attr;
            int* out;
        };
        // Each attribute name is paired with a pointer into caps.Keystore, so the three integers
        // share one parse-and-fail path. The first bad value ends the decode.
        for (const auto& [attr, out] : {IntField{"MaximumNumberOfKeys", &k.MaximumKeys},
                                        IntField{"MaximumNumberOfCertificates", &k.MaximumCertificates},
                                        IntField{"MaximumNumberOfCertificationPaths", &k.MaximumPaths}}) {
            auto v = intAttr(*ks, attr);
            if (!v) return base::fail(v.error());
            *out = *v;
        }
        struct BoolField {
            std::string_view attr;
            bool value = false;
        };
        // The order here must match the structured binding at the destructuring below. Reordering
        // either one silently swaps flags, while a count mismatch fails to compile.
        BoolField flags[] = {{"RSAKeyPairGeneration"},
                             {"ECCKeyPairGeneration"},
                             {"PKCS10ExternalCertificationWithRSA"},
                             {"PKCS10"},
                             {"SelfSignedCertificateCreationWithRSA"},
                             {"SelfSignedCertificateCreation"},
                             {"NoPrivateKeySharing"},
                             {"AutoDeleteKey"}};
        for (auto& f : flags) {
            auto v = boolAttr(*ks, f.attr);
            if (!v) return base::fail(v.error());
            f.value = *v;
        }
        const auto [rsaGen, eccGen, pkcs10RSA, pkcs10, selfSignedRSA, selfSigned, noSharing, autoDelete] = flags;
        const std::string generation = stringAttr(*ks, "KeyPairGeneration");
        // The flag is true when either the boolean attribute or the KeyPairGeneration word list
        // says so. Example: RSAKeyPairGeneration absent and KeyPairGeneration="rsa ecc" give true
        // for both RSA and ECC.
        k.RSAKeyGeneration = rsaGen.value || hasWordFold(generation, "RSA");
        k.RSAKeyLengths = base::trimSpace(stringAttr(*ks, "RSAKeyLengths"));
        k.ECCKeyGeneration = eccGen.value || hasWordFold(generation, "ECC");
        k.EllipticCurves = base::trimSpace(stringAttr(*ks, "EllipticCurves"));
        // Entries whose algorithm is blank are skipped. SignatureAlgorithms and
        // SignatureIdentifiers therefore grow together and stay the same length and order.
        for (const auto& sa : childrenNamed(*ks, "SignatureAlgorithms")) {
            std::string algorithm(base::trimSpace(childText(sa, "algorithm")));
            if (algorithm.empty()) continue;
            k.SignatureAlgorithms.push_back(algorithm);
            k.SignatureIdentifiers.push_back(
                {std::move(algorithm), std::string(base::trimSpace(childText(sa, "parameters")))});
        }
        k.AutoDeleteKey = autoDelete.value;
        k.GenericSelfSigned = selfSigned.value;
        // PKCS10 accepts either the RSA-specific or the generic attribute, while GenericPKCS10
        // reflects only the generic one. Example: only the RSA attribute true gives PKCS10 true
        // and GenericPKCS10 false. SelfSigned and GenericSelfSigned follow the same rule.
        k.PKCS10 = pkcs10RSA.value || pkcs10.value;
        k.GenericPKCS10 = pkcs10.value;
        k.SelfSigned = selfSignedRSA.value || selfSigned.value;
        k.NoPrivateKeySharing = noSharing.value;
    }

    if (const auto tls = root->elementAnyNS("TLSServerCapabilities")) {
        // Absent attributes leave both strings empty and MaximumPaths at 0. A malformed count
        // fails the decode.
        caps.TLSServer.Versions = base::trimSpace(stringAttr(*tls, "TLSServerSupported"));
        caps.TLSServer.SetupDuration = base::trimSpace(stringAttr(*tls, "SetupDuration"));
        auto max = intAttr(*tls, "MaximumNumberOfTLSCertificationPaths");
        if (!max) return base::fail(max.error());
        caps.TLSServer.MaximumPaths = *max;
    }

    if (const auto ms = root->elementAnyNS("MediaSigning")) {
        // Both flags are read before either is stored, so a failure leaves MediaSigning untouched.
        // An absent attribute reads as false.
        auto supported = boolAttr(*ms, "MediaSigningSupported");
        if (!supported) return base::fail(supported.error());
        auto user = boolAttr(*ms, "UserMediaSigningKeySupported");
        if (!user) return base::fail(user.error());
        caps.MediaSigning.Supported = *supported;
        caps.MediaSigning.UserKeySupported = *user;
    }
    return caps;
}

base::Result<Certificate> decodeCertificate(const xml::Node& node) {
    Certificate c;
    c.ID = childText(node, "CertificateID");
    c.KeyID = childText(node, "KeyID");
    c.Alias = childText(node, "Alias");
    const std::string content = childText(node, "CertificateContent");
    // The decoder skips line breaks itself; only blanks need a copy without them.
    const bool blanks =
        std::memchr(content.data(), ' ', content.size()) || std::memchr(content.data(), '\t', content.size());
    // A stripped copy is made only when blanks are present, which spares a second copy of large
    // line-wrapped content. base64DecodePrefix never fails the record; it keeps the bytes decoded
    // before any bad character.
    c.Content = base::base64DecodePrefix(blanks ? xml::withoutWhiteSpace(content) : content);
    // The child name is "HasPrivateKey" with a capital H. elementAnyNS compares names exactly, so
    // the letter case must match what cameras send.
    auto hasPrivateKey = optionalBoolChild(node, "HasPrivateKey");
    if (!hasPrivateKey) return base::fail(hasPrivateKey.error());
    // The optional is stored as decoded, so absence stays distinguishable from false.
    c.HasPrivateKey = *hasPrivateKey;
    return c;
}

base::Result<Key> decodeKey(const xml::Node& node) {
    Key k;
    k.ID = childText(node, "KeyID");
    k.Alias = childText(node, "Alias");
    k.Status = childText(node, "KeyStatus");
    // Names here are "hasPrivateKey" and "externallyGenerated", compared with exact case.
    auto hasPrivateKey = optionalBoolChild(node, "hasPrivateKey");
    if (!hasPrivateKey) return base::fail(hasPrivateKey.error());
    auto external = optionalBoolChild(node, "externallyGenerated");
    if (!external) return base::fail(external.error());
    // An absent child becomes false here, unlike decodeCertificate, which keeps absence.
    k.HasPrivateKey = hasPrivateKey->value_or(false);
    k.External = external->value_or(false);
    return k;
}

base::Result<std::vector<Key>> decodeKeys(const xml::Node& response) {
    std::vector<Key> keys;
    // The first undecodable KeyAttribute fails the whole list, and no partial result is returned.
    // Children with other names are ignored.
    for (const auto& node : childrenNamed(response, "KeyAttribute")) {
        auto k = decodeKey(node);
        if (!k) return base::fail(k.error());
        keys.push_back(std::move(*k));
    }
    return keys;
}

base::Result<std::vector<Certificate>> decodeCertificates(const xml::Node& response) {
    std::vector<Certificate> out;
    for (const auto& node : childrenNamed(response, "Certificate")) {
        auto c = decodeCertificate(node);
        if (!c) return base::fail(c.error());
        out.push_back(std::move(*c));
    }
    return out;
}

base::Result<Certificate> decodeCertificateResponse(const xml::Node& response) {
    const auto node = response.elementAnyNS("Certificate");
    // A missing Certificate child gives an empty record with success, not an error.
    if (!node) return Certificate{};
    return decodeCertificate(*node);
}

Path decodePath(const xml::Node& response, std::string_view pathID) {
    Path out;
    // The ID comes from the caller's request, not the response. Without a CertificationPath
    // element only the ID is set, and this decode never fails.
    out.ID = pathID;
    if (const auto path = response.elementAnyNS("CertificationPath")) {
        out.Alias = childText(*path, "Alias");
        out.CertificateIDs = childTexts(*path, "CertificateID");
    }
    return out;
}

base::Result<base::Bytes> decodePKCS10CSR(const xml::Node& response) {
    // Unlike decodeCertificate, this uses the strict decoder after removing every white space
    // character, so any Base64 error fails. A missing child decodes to empty and hits the "no DER"
    // check.
    auto der = base::base64Decode(xml::withoutWhiteSpace(childText(response, "PKCS10CSR")));
    if (!der) return base::wrapFail("decode CreatePKCS10CSR response", der.error());
    if (der->empty()) return base::fail("CreatePKCS10CSR returned no DER");
    return std::move(*der);
}

namespace {

// Request leaves holding an empty string are left out.
void addText(xml::Element& parent, std::string_view ns, std::string_view name, std::string_view text) {
    // Example: an empty alias writes no Alias element at all, rather than an empty one.
    if (!text.empty()) parent.add(ns, name, text);
}

// Subject: the common name, then the empty unqualified anyAttribute.
xml::Element subject(std::string_view commonName) {
    xml::Element e(kAS, "Subject");
    // An empty common name leaves Subject holding only anyAttribute.
    addText(e, kAS, "CommonName", commonName);
    // This element has an empty namespace, so writeTo gives it no xmlns attribute of its own.
    e.add(xml::Element("", "anyAttribute"));
    return e;
}

xml::Element signatureAlgorithm(std::string_view oid) {
    xml::Element e(kAS, "SignatureAlgorithm");
    addText(e, "", "algorithm", oid);
    e.add(xml::Element("", "anyParameters"));
    return e;
}

// `critical` is written only when true; cameras take its absence as false.
xml::Element extension(std::string_view name, const Extension& ext) {
    xml::Element e(kAS, name);
    addText(e, "", "extnOID", ext.OID);
    if (ext.Critical) e.add("", "critical", "true");
    // Empty DER encodes to an empty string, so extnValue is then left out.
    addText(e, kAS, "extnValue", base::base64Encode(ext.DER));
    return e;
}

xml::Element withID(std::string_view operation, std::string_view element, std::string_view id) {
    xml::Element e(kAS, operation);
    addText(e, kAS, element, id);
    return e;
}

}  // namespace

xml::Element empty(std::string_view operation) {
    // An operation element with no children, for requests that carry no parameters.
    return xml::Element(kAS, operation);
}

xml::Element createRSAKeyPair(int bits, std::string_view alias) {
    xml::Element e(kAS, "CreateRSAKeyPair");
    // KeyLength is written unconditionally, so zero bits still produce an element.
    e.addInt(kAS, "KeyLength", bits);
    addText(e, kAS, "Alias", alias);
    return e;
}

xml::Element createECCKeyPair(std::string_view curve, std::string_view alias) {
    xml::Element e(kAS, "CreateECCKeyPair");
    // EllipticCurve uses add rather than addText, so an empty curve name still produces an empty
    // element.
    e.add(kAS, "EllipticCurve", curve);
    addText(e, kAS, "Alias", alias);
    return e;
}

xml::Element keyID(std::string_view operation, std::string_view id) {
    return withID(operation, "KeyID", id);
}

xml::Element certificateID(std::string_view operation, std::string_view id) {
    return withID(operation, "CertificateID", id);
}

xml::Element pathID(std::string_view operation, std::string_view id) {
    return withID(operation, "CertificationPathID", id);
}

xml::Element createPKCS10CSR(std::string_view keyID, std::string_view commonName, std::string_view signatureOID,
                             const std::vector<Extension>& extensions) {
    xml::Element e(kAS, "CreatePKCS10CSR");
    // Children are serialised in the order added: Subject, KeyID, one CSRAttribute per extension,
    // then SignatureAlgorithm.
    e.add(subject(commonName));
    addText(e, kAS, "KeyID", keyID);
    for (const auto& ext : extensions) {
        // Each extension gets its own CSRAttribute, followed by an empty BasicRequestAttribute and
        // anyAttribute.
        xml::Element attribute(kAS, "CSRAttribute");
        attribute.add(extension("X509v3Extension", ext));
        attribute.add(xml::Element(kAS, "BasicRequestAttribute"));
        attribute.add(xml::Element("", "anyAttribute"));
        e.add(std::move(attribute));
    }
    e.add(signatureAlgorithm(signatureOID));
    return e;
}

xml::Element createSelfSignedCertificate(std::string_view keyID, std::string_view commonName, std::string_view alias,
                                         base::Time notBefore, base::Time notAfter,
                                         const std::vector<Extension>& extensions, std::string_view signatureOID) {
    xml::Element e(kAS, "CreateSelfSignedCertificate");
    // The version is fixed at 3 regardless of the extensions passed.
    e.addInt(kAS, "X509Version", 3);
    e.add(subject(commonName));
    addText(e, kAS, "KeyID", keyID);
    addText(e, kAS, "Alias", alias);
    addText(e, kAS, "notValidBefore", formatDateTime(notBefore));
    addText(e, kAS, "notValidAfter", formatDateTime(notAfter));
    e.add(signatureAlgorithm(signatureOID));
    for (const auto& ext : extensions) e.add(extension("Extension", ext));
    return e;
}

xml::Element uploadCertificate(base::ByteView der, std::string_view alias, bool privateKeyRequired) {
    xml::Element e(kAS, "UploadCertificate");
    addText(e, kAS, "Certificate", base::base64Encode(der));
    addText(e, kAS, "Alias", alias);
    // The key alias is derived from the certificate alias: "cam" gives "cam key". It is never
    // empty, so an empty alias still writes " key".
    addText(e, kAS, "KeyAlias", fmt::format("{} key", alias));
    // Written only when true. A false request omits the element rather than sending false.
    if (privateKeyRequired) e.addBool(kAS, "PrivateKeyRequired", true);
    return e;
}

xml::Element createCertificationPath(const std::vector<std::string>& certificateIDs, std::string_view alias) {
    xml::Element ids(kAS, "CertificateIDs");
    // Note: an empty ID stays in the list, so the camera refuses the path instead of building a
    // shorter one than asked for.
    for (const auto& id : certificateIDs) ids.add(kAS, "CertificateID", id);
    xml::Element e(kAS, "CreateCertificationPath");
    e.add(std::move(ids));
    addText(e, kAS, "Alias", alias);
    return e;
}

xml::Element replaceServerCertificateAssignment(std::string_view oldPathID, std::string_view newPathID) {
    xml::Element e(kAS, "ReplaceServerCertificateAssignment");
    // Either ID is omitted when empty, leaving the element without that child.
    addText(e, kAS, "OldCertificationPathID", oldPathID);
    addText(e, kAS, "NewCertificationPathID", newPathID);
    return e;
}

}  // namespace wire

}  // namespace onvif
