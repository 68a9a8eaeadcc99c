// SPDX-License-Identifier: Apache-2.0
#include "onvif/security.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/text.h"
#include "onvif/client.h"
#include "onvif/namespaces.h"
#include "onvif/security_wire.h"

namespace onvif {

namespace {

constexpr std::string_view kAS = kAdvancedSecurityNS;

constexpr base::Duration kMinActivation = std::chrono::seconds(30);
constexpr base::Duration kMaxActivation = std::chrono::seconds(600);

// Children of a response are matched by local name: cameras qualify them inconsistently.
std::vector<xml::Node> childrenNamed(const xml::Node& node, std::string_view name) {
    std::vector<xml::Node> out;
    for (const auto& c : node.elements())
        if (c.name() == name) out.push_back(c);
    return out;
}

std::string childText(const xml::Node& node, std::string_view name) {
    const auto c = node.elementAnyNS(name);
    return c ? c->text() : std::string();
}

std::vector<std::string> childTexts(const xml::Node& node, std::string_view name) {
    std::vector<std::string> out;
    for (const auto& c : childrenNamed(node, name)) out.push_back(c.text());
    return out;
}

base::Result<std::optional<bool>> optionalBoolChild(const xml::Node& node, std::string_view name) {
    const auto c = node.elementAnyNS(name);
    if (!c) return std::optional<bool>();
    auto v = xml::parseBool(c->text());
    if (!v) return base::wrapFail(fmt::format("decode {}", name), v.error());
    return std::optional<bool>(*v);
}

base::Result<bool> boolAttr(const xml::Node& node, std::string_view name) {
    const auto a = node.attr(name);
    if (!a) return false;
    auto v = xml::parseBool(*a);
    if (!v) return base::wrapFail(fmt::format("decode {}", name), v.error());
    return *v;
}

base::Result<int> intAttr(const xml::Node& node, std::string_view name) {
    const auto a = node.attr(name);
    if (!a) return 0;
    auto v = xml::parseInt(*a, std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
    if (!v) return base::wrapFail(fmt::format("decode {}", name), v.error());
    return static_cast<int>(*v);
}

std::string stringAttr(const xml::Node& node, std::string_view name) {
    return node.attr(name).value_or("");
}

// True when a white-space separated word of `list` equals `word` ignoring letter case.
bool hasWordFold(std::string_view list, std::string_view word) {
    for (const auto& w : base::fields(list))
        if (base::equalFoldASCII(w, word)) return true;
    return false;
}

// Reads the days, hours, minutes and seconds of a duration shaped like
// ^P(?:(\d+)D)?(?:T(?:(\d+)H)?(?:(\d+)M)?(?:(\d+(?:\.\d+)?)S)?)?$; nothing when it has another shape.
struct DurationParts {
    std::string_view days, hours, minutes, seconds;
};
std::optional<DurationParts> matchDuration(std::string_view s) {
    if (!s.starts_with('P')) return std::nullopt;
    s.remove_prefix(1);
    const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    const auto digitRun = [&](std::string_view t) {
        std::size_t n = 0;
        while (n < t.size() && isDigit(t[n])) ++n;
        return n;
    };
    // Takes "<digits><unit>" off the front of s when it is there.
    const auto component = [&](char unit, bool fraction) -> std::string_view {
        std::size_t n = digitRun(s);
        if (n == 0) return {};
        if (fraction && n < s.size() && s[n] == '.') {
            const std::size_t f = digitRun(s.substr(n + 1));
            if (f > 0) n += 1 + f;
        }
        if (n >= s.size() || s[n] != unit) return {};
        const auto number = s.substr(0, n);
        s.remove_prefix(n + 1);
        return number;
    };
    DurationParts parts;
    parts.days = component('D', false);
    if (s.starts_with('T')) {
        s.remove_prefix(1);
        parts.hours = component('H', false);
        parts.minutes = component('M', false);
        parts.seconds = component('S', true);
    }
    if (!s.empty()) return std::nullopt;
    return parts;
}

// Missing components are zero; a number that does not fit a double is unreadable.
std::optional<double> readComponent(std::string_view text) {
    if (text.empty()) return 0.0;
    double v = 0;
    const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || p != text.data() + text.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

std::string formatDateTime(base::Time t) {
    return base::formatRFC3339(t);
}

// The response handler of an exchange whose reply carries nothing we read.
base::Result<void> ignoreResponse(const xml::Node&) {
    return {};
}

}  // namespace

bool Capabilities::SupportsRSA(int bits) const {
    for (const auto& w : base::fields(Keystore.RSAKeyLengths)) {
        std::string_view digits = w;
        if (digits.starts_with('+')) digits.remove_prefix(1);  // a sign is still a decimal integer
        int v = 0;
        const auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
        if (!digits.empty() && ec == std::errc() && p == digits.data() + digits.size() && v == bits) return true;
    }
    return false;
}

bool Capabilities::SupportsEllipticCurve(std::string_view name) const {
    for (const auto& w : base::fields(Keystore.EllipticCurves))
        if (w == name) return true;
    return false;
}

bool Capabilities::SupportsSignatureAlgorithm(std::string_view oid) const {
    for (const auto& a : Keystore.SignatureAlgorithms)
        if (a == oid) return true;
    return false;
}

base::Duration Capabilities::ActivationTimeout() const {
    const auto text = base::trimSpace(TLSServer.SetupDuration);
    const auto parts = matchDuration(text);
    if (!parts || text == "P" || text.ends_with('T')) return kMinActivation;
    double total = 0;
    for (const auto& [component, unit] : {std::pair{parts->days, 86400.0}, std::pair{parts->hours, 3600.0},
                                          std::pair{parts->minutes, 60.0}, std::pair{parts->seconds, 1.0}}) {
        const auto v = readComponent(component);
        if (!v) return kMinActivation;
        total += *v * unit;
    }
    if (total >= 600) return kMaxActivation;
    if (total <= 30) return kMinActivation;
    return base::Duration(static_cast<std::int64_t>(total * 1e9));
}

base::Result<base::Bytes> Certificate::DER() const {
    if (Content.empty()) return base::fail(fmt::format("certificate {} has no DER content", ID));
    return Content;
}

base::Json toJson(const SignatureIdentifier& s) {
    return base::JsonObject().set("algorithm", s.Algorithm).setOmitEmpty("parameters", s.Parameters).build();
}

base::Json toJson(const Capabilities& c) {
    const auto& k = c.Keystore;
    auto keystore = base::JsonObject()
                        .set("maximum_keys", k.MaximumKeys)
                        .set("maximum_certificates", k.MaximumCertificates)
                        .set("maximum_paths", k.MaximumPaths)
                        .set("rsa_key_generation", k.RSAKeyGeneration)
                        .set("rsa_key_lengths", k.RSAKeyLengths)
                        .set("ecc_key_generation", k.ECCKeyGeneration)
                        .set("elliptic_curves", k.EllipticCurves)
                        .setList("signature_algorithms", k.SignatureAlgorithms, base::EmptyList::Omit)
                        .setList("signature_identifiers", k.SignatureIdentifiers, base::EmptyList::Omit)
                        .set("auto_delete_key", k.AutoDeleteKey)
                        .set("generic_self_signed", k.GenericSelfSigned)
                        .set("pkcs10", k.PKCS10)
                        .set("generic_pkcs10", k.GenericPKCS10)
                        .set("self_signed", k.SelfSigned)
                        .set("no_private_key_sharing", k.NoPrivateKeySharing)
                        .build();
    auto tls = base::JsonObject()
                   .set("versions", c.TLSServer.Versions)
                   .setOmitEmpty("setup_duration", c.TLSServer.SetupDuration)
                   .set("maximum_paths", c.TLSServer.MaximumPaths)
                   .build();
    auto mediaSigning = base::JsonObject()
                            .set("supported", c.MediaSigning.Supported)
                            .set("user_key_supported", c.MediaSigning.UserKeySupported)
                            .build();
    return base::JsonObject()
        .set("keystore", std::move(keystore))
        .set("tls_server", std::move(tls))
        .set("media_signing", std::move(mediaSigning))
        .build();
}

base::Json toJson(const Key& k) {
    auto o = base::JsonObject().set("id", k.ID).setOmitEmpty("alias", k.Alias).set("status", k.Status);
    if (k.HasPrivateKey) o.set("has_private_key", *k.HasPrivateKey);
    if (k.External) o.set("externally_generated", *k.External);
    return o.build();
}

base::Json toJson(const Certificate& c) {
    auto o = base::JsonObject().set("id", c.ID).set("key_id", c.KeyID).setOmitEmpty("alias", c.Alias);
    if (c.HasPrivateKey) o.set("has_private_key", *c.HasPrivateKey);
    return o.build();
}

base::Json toJson(const Path& p) {
    return base::JsonObject()
        .set("id", p.ID)
        .setOmitEmpty("alias", p.Alias)
        .setList("certificate_ids", p.CertificateIDs, base::EmptyList::Array)
        .build();
}

namespace wire {

base::Result<Capabilities> decodeCapabilities(const xml::Node& response) {
    Capabilities caps;
    const auto root = response.elementAnyNS("Capabilities");
    if (!root) return caps;

    if (const auto ks = root->elementAnyNS("KeystoreCapabilities")) {
        auto& k = caps.Keystore;
        struct IntField {
            std::string_view attr;
            int* out;
        };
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
        k.RSAKeyGeneration = rsaGen.value || hasWordFold(generation, "RSA");
        k.RSAKeyLengths = base::trimSpace(stringAttr(*ks, "RSAKeyLengths"));
        k.ECCKeyGeneration = eccGen.value || hasWordFold(generation, "ECC");
        k.EllipticCurves = base::trimSpace(stringAttr(*ks, "EllipticCurves"));
        for (const auto& sa : childrenNamed(*ks, "SignatureAlgorithms")) {
            std::string algorithm(base::trimSpace(childText(sa, "algorithm")));
            if (algorithm.empty()) continue;
            k.SignatureAlgorithms.push_back(algorithm);
            k.SignatureIdentifiers.push_back(
                {std::move(algorithm), std::string(base::trimSpace(childText(sa, "parameters")))});
        }
        k.AutoDeleteKey = autoDelete.value;
        k.GenericSelfSigned = selfSigned.value;
        k.PKCS10 = pkcs10RSA.value || pkcs10.value;
        k.GenericPKCS10 = pkcs10.value;
        k.SelfSigned = selfSignedRSA.value || selfSigned.value;
        k.NoPrivateKeySharing = noSharing.value;
    }

    if (const auto tls = root->elementAnyNS("TLSServerCapabilities")) {
        caps.TLSServer.Versions = base::trimSpace(stringAttr(*tls, "TLSServerSupported"));
        caps.TLSServer.SetupDuration = base::trimSpace(stringAttr(*tls, "SetupDuration"));
        auto max = intAttr(*tls, "MaximumNumberOfTLSCertificationPaths");
        if (!max) return base::fail(max.error());
        caps.TLSServer.MaximumPaths = *max;
    }

    if (const auto ms = root->elementAnyNS("MediaSigning")) {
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
    c.Content = base::base64DecodePrefix(base::trimSpace(childText(node, "CertificateContent")));
    auto hasPrivateKey = optionalBoolChild(node, "HasPrivateKey");
    if (!hasPrivateKey) return base::fail(hasPrivateKey.error());
    c.HasPrivateKey = *hasPrivateKey;
    return c;
}

base::Result<Key> decodeKey(const xml::Node& node) {
    Key k;
    k.ID = childText(node, "KeyID");
    k.Alias = childText(node, "Alias");
    k.Status = childText(node, "KeyStatus");
    auto hasPrivateKey = optionalBoolChild(node, "hasPrivateKey");
    if (!hasPrivateKey) return base::fail(hasPrivateKey.error());
    auto external = optionalBoolChild(node, "externallyGenerated");
    if (!external) return base::fail(external.error());
    k.HasPrivateKey = hasPrivateKey->value_or(false);
    k.External = external->value_or(false);
    return k;
}

base::Result<std::vector<Key>> decodeKeys(const xml::Node& response) {
    std::vector<Key> keys;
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

namespace {

// Request leaves holding an empty string are left out.
void addText(xml::Element& parent, std::string_view ns, std::string_view name, std::string_view text) {
    if (!text.empty()) parent.add(ns, name, text);
}

// Subject: the common name, then the empty unqualified anyAttribute.
xml::Element subject(std::string_view commonName) {
    xml::Element e(kAS, "Subject");
    addText(e, kAS, "CommonName", commonName);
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
    return xml::Element(kAS, operation);
}

xml::Element createRSAKeyPair(int bits, std::string_view alias) {
    xml::Element e(kAS, "CreateRSAKeyPair");
    e.addInt(kAS, "KeyLength", bits);
    addText(e, kAS, "Alias", alias);
    return e;
}

xml::Element createECCKeyPair(std::string_view curve, std::string_view alias) {
    xml::Element e(kAS, "CreateECCKeyPair");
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
    e.add(subject(commonName));
    addText(e, kAS, "KeyID", keyID);
    for (const auto& ext : extensions) {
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
    addText(e, kAS, "KeyAlias", fmt::format("{} key", alias));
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
    addText(e, kAS, "OldCertificationPathID", oldPathID);
    addText(e, kAS, "NewCertificationPathID", newPathID);
    return e;
}

}  // namespace wire

namespace {

// One exchange with the Advanced Security service: the action and the response element follow
// from the request element's name.
base::Result<void> exchange(const Client& client, std::string_view endpoint, const base::Context& ctx,
                            std::string_view operation, const xml::Element& request, const Client::Decoder& decode) {
    return client.Call(ctx, endpoint, fmt::format("{}/{}", kAS, operation), request, kAS,
                       fmt::format("{}Response", operation), decode);
}

}  // namespace

SecurityClient::SecurityClient(std::shared_ptr<const Client> client, std::string endpoint)
    : m_client(std::move(client)), m_endpoint(std::move(endpoint)) {}

base::Result<Capabilities> SecurityClient::GetCapabilities(const base::Context& ctx) const {
    Capabilities caps;
    auto r = exchange(*m_client, m_endpoint, ctx, "GetServiceCapabilities", wire::empty("GetServiceCapabilities"),
                      [&](const xml::Node& resp) -> base::Result<void> {
                          auto decoded = wire::decodeCapabilities(resp);
                          if (!decoded) return base::fail(decoded.error());
                          caps = std::move(*decoded);
                          return {};
                      });
    if (!r) return base::fail(r.error());
    return caps;
}

base::Result<std::vector<Key>> SecurityClient::GetKeys(const base::Context& ctx) const {
    std::vector<Key> keys;
    auto r = exchange(*m_client, m_endpoint, ctx, "GetAllKeys", wire::empty("GetAllKeys"),
                      [&](const xml::Node& resp) -> base::Result<void> {
                          auto decoded = wire::decodeKeys(resp);
                          if (!decoded) return base::fail(decoded.error());
                          keys = std::move(*decoded);
                          return {};
                      });
    if (!r) return base::fail(r.error());
    return keys;
}

namespace {

// Runs an exchange whose answer is one text child; an empty answer fails with `missing`.
base::Result<std::string> exchangeForID(const Client& client, std::string_view endpoint, const base::Context& ctx,
                                        std::string_view operation, const xml::Element& request,
                                        std::string_view child) {
    std::string id;
    auto r = exchange(client, endpoint, ctx, operation, request, [&](const xml::Node& resp) -> base::Result<void> {
        id = childText(resp, child);
        return {};
    });
    if (!r) return base::fail(r.error());
    if (id.empty()) return base::fail(fmt::format("{} returned no {}", operation, child));
    return id;
}

}  // namespace

base::Result<std::string> SecurityClient::CreateKey(const base::Context& ctx, int bits, std::string_view alias) const {
    return exchangeForID(*m_client, m_endpoint, ctx, "CreateRSAKeyPair", wire::createRSAKeyPair(bits, alias), "KeyID");
}

base::Result<std::string> SecurityClient::CreateECCKey(const base::Context& ctx, std::string_view curve,
                                                       std::string_view alias) const {
    return exchangeForID(*m_client, m_endpoint, ctx, "CreateECCKeyPair", wire::createECCKeyPair(curve, alias), "KeyID");
}

base::Result<std::string> SecurityClient::KeyStatus(const base::Context& ctx, std::string_view keyID) const {
    std::string status;
    auto r = exchange(*m_client, m_endpoint, ctx, "GetKeyStatus", wire::keyID("GetKeyStatus", keyID),
                      [&](const xml::Node& resp) -> base::Result<void> {
                          status = base::toLowerASCII(base::trimSpace(childText(resp, "KeyStatus")));
                          return {};
                      });
    if (!r) return base::fail(r.error());
    return status;
}

base::Result<void> SecurityClient::DeleteKey(const base::Context& ctx, std::string_view keyID) const {
    return exchange(*m_client, m_endpoint, ctx, "DeleteKey", wire::keyID("DeleteKey", keyID), ignoreResponse);
}

base::Result<base::Bytes> SecurityClient::CreateCSR(const base::Context& ctx, std::string_view keyID,
                                                    std::string_view commonName, std::string_view signatureOID,
                                                    const std::vector<Extension>& extensions) const {
    std::string text;
    auto r = exchange(*m_client, m_endpoint, ctx, "CreatePKCS10CSR",
                      wire::createPKCS10CSR(keyID, commonName, signatureOID, extensions),
                      [&](const xml::Node& resp) -> base::Result<void> {
                          text = base::trimSpace(childText(resp, "PKCS10CSR"));
                          return {};
                      });
    if (!r) return base::fail(r.error());
    auto der = base::base64Decode(text);
    if (!der) return base::wrapFail("decode CreatePKCS10CSR response", der.error());
    if (der->empty()) return base::fail("CreatePKCS10CSR returned no DER");
    return std::move(*der);
}

base::Result<std::string> SecurityClient::CreateSelfSigned(const base::Context& ctx, std::string_view keyID,
                                                           std::string_view commonName, std::string_view alias,
                                                           base::Time notBefore, base::Time notAfter,
                                                           const std::vector<Extension>& extensions) const {
    return CreateSelfSignedWithAlgorithm(ctx, keyID, commonName, alias, notBefore, notAfter, extensions,
                                         kDefaultSelfSignedSignatureOID);
}

base::Result<std::string> SecurityClient::CreateSelfSignedWithAlgorithm(
    const base::Context& ctx, std::string_view keyID, std::string_view commonName, std::string_view alias,
    base::Time notBefore, base::Time notAfter, const std::vector<Extension>& extensions,
    std::string_view signatureOID) const {
    return exchangeForID(
        *m_client, m_endpoint, ctx, "CreateSelfSignedCertificate",
        wire::createSelfSignedCertificate(keyID, commonName, alias, notBefore, notAfter, extensions, signatureOID),
        "CertificateID");
}

base::Result<Certificate> SecurityClient::UploadCertificate(const base::Context& ctx, base::ByteView der,
                                                            std::string_view alias, bool privateKeyRequired) const {
    Certificate c;
    auto r = exchange(*m_client, m_endpoint, ctx, "UploadCertificate",
                      wire::uploadCertificate(der, alias, privateKeyRequired),
                      [&](const xml::Node& resp) -> base::Result<void> {
                          c.ID = childText(resp, "CertificateID");
                          c.KeyID = childText(resp, "KeyID");
                          return {};
                      });
    if (!r) return base::fail(r.error());
    if (c.ID.empty()) return base::fail("UploadCertificate returned no CertificateID");
    c.Alias = alias;
    c.Content.assign(der.begin(), der.end());
    return c;
}

base::Result<std::vector<Certificate>> SecurityClient::GetCertificates(const base::Context& ctx) const {
    std::vector<Certificate> out;
    auto r = exchange(*m_client, m_endpoint, ctx, "GetAllCertificates", wire::empty("GetAllCertificates"),
                      [&](const xml::Node& resp) -> base::Result<void> {
                          auto decoded = wire::decodeCertificates(resp);
                          if (!decoded) return base::fail(decoded.error());
                          out = std::move(*decoded);
                          return {};
                      });
    if (!r) return base::fail(r.error());
    return out;
}

base::Result<Certificate> SecurityClient::GetCertificate(const base::Context& ctx,
                                                         std::string_view certificateID) const {
    Certificate out;
    auto r =
        exchange(*m_client, m_endpoint, ctx, "GetCertificate", wire::certificateID("GetCertificate", certificateID),
                 [&](const xml::Node& resp) -> base::Result<void> {
                     const auto node = resp.elementAnyNS("Certificate");
                     if (!node) return {};
                     auto c = wire::decodeCertificate(*node);
                     if (!c) return base::fail(c.error());
                     out = std::move(*c);
                     return {};
                 });
    if (!r) return base::fail(r.error());
    return out;
}

base::Result<void> SecurityClient::DeleteCertificate(const base::Context& ctx, std::string_view certificateID) const {
    return exchange(*m_client, m_endpoint, ctx, "DeleteCertificate",
                    wire::certificateID("DeleteCertificate", certificateID), ignoreResponse);
}

base::Result<std::vector<Path>> SecurityClient::GetPaths(const base::Context& ctx) const {
    std::vector<std::string> ids;
    auto r = exchange(*m_client, m_endpoint, ctx, "GetAllCertificationPaths", wire::empty("GetAllCertificationPaths"),
                      [&](const xml::Node& resp) -> base::Result<void> {
                          ids = childTexts(resp, "CertificationPathID");
                          return {};
                      });
    if (!r) return base::fail(r.error());
    std::vector<Path> out;
    for (const auto& id : ids) {
        auto p = GetPath(ctx, id);
        if (!p) return base::fail(p.error());
        out.push_back(std::move(*p));
    }
    return out;
}

base::Result<Path> SecurityClient::GetPath(const base::Context& ctx, std::string_view pathID) const {
    Path out;
    out.ID = pathID;
    auto r = exchange(*m_client, m_endpoint, ctx, "GetCertificationPath", wire::pathID("GetCertificationPath", pathID),
                      [&](const xml::Node& resp) -> base::Result<void> {
                          const auto path = resp.elementAnyNS("CertificationPath");
                          if (!path) return {};
                          out.Alias = childText(*path, "Alias");
                          out.CertificateIDs = childTexts(*path, "CertificateID");
                          return {};
                      });
    if (!r) return base::fail(r.error());
    return out;
}

base::Result<std::string> SecurityClient::CreatePath(const base::Context& ctx,
                                                     const std::vector<std::string>& certificateIDs,
                                                     std::string_view alias) const {
    return exchangeForID(*m_client, m_endpoint, ctx, "CreateCertificationPath",
                         wire::createCertificationPath(certificateIDs, alias), "CertificationPathID");
}

base::Result<void> SecurityClient::DeletePath(const base::Context& ctx, std::string_view pathID) const {
    return exchange(*m_client, m_endpoint, ctx, "DeleteCertificationPath",
                    wire::pathID("DeleteCertificationPath", pathID), ignoreResponse);
}

namespace {

base::Result<std::vector<std::string>> exchangeForPathIDs(const Client& client, std::string_view endpoint,
                                                          const base::Context& ctx, std::string_view operation) {
    std::vector<std::string> ids;
    auto r = exchange(client, endpoint, ctx, operation, wire::empty(operation),
                      [&](const xml::Node& resp) -> base::Result<void> {
                          ids = childTexts(resp, "CertificationPathID");
                          return {};
                      });
    if (!r) return base::fail(r.error());
    return ids;
}

}  // namespace

base::Result<std::vector<std::string>> SecurityClient::AssignedPaths(const base::Context& ctx) const {
    return exchangeForPathIDs(*m_client, m_endpoint, ctx, "GetAssignedServerCertificates");
}

base::Result<void> SecurityClient::AddAssignment(const base::Context& ctx, std::string_view pathID) const {
    return exchange(*m_client, m_endpoint, ctx, "AddServerCertificateAssignment",
                    wire::pathID("AddServerCertificateAssignment", pathID), ignoreResponse);
}

base::Result<void> SecurityClient::ReplaceAssignment(const base::Context& ctx, std::string_view oldPathID,
                                                     std::string_view newPathID) const {
    return exchange(*m_client, m_endpoint, ctx, "ReplaceServerCertificateAssignment",
                    wire::replaceServerCertificateAssignment(oldPathID, newPathID), ignoreResponse);
}

base::Result<void> SecurityClient::RemoveAssignment(const base::Context& ctx, std::string_view pathID) const {
    return exchange(*m_client, m_endpoint, ctx, "RemoveServerCertificateAssignment",
                    wire::pathID("RemoveServerCertificateAssignment", pathID), ignoreResponse);
}

base::Result<std::vector<std::string>> SecurityClient::AssignedMediaSigningPaths(const base::Context& ctx) const {
    return exchangeForPathIDs(*m_client, m_endpoint, ctx, "GetAssignedMediaSigningCertificates");
}

base::Result<void> SecurityClient::AddMediaSigningAssignment(const base::Context& ctx, std::string_view pathID) const {
    return exchange(*m_client, m_endpoint, ctx, "AddMediaSigningCertificateAssignment",
                    wire::pathID("AddMediaSigningCertificateAssignment", pathID), ignoreResponse);
}

base::Result<void> SecurityClient::RemoveMediaSigningAssignment(const base::Context& ctx,
                                                                std::string_view pathID) const {
    return exchange(*m_client, m_endpoint, ctx, "RemoveMediaSigningCertificateAssignment",
                    wire::pathID("RemoveMediaSigningCertificateAssignment", pathID), ignoreResponse);
}

}  // namespace onvif
