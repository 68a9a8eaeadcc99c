// SPDX-License-Identifier: Apache-2.0
// The Advanced Security operations: keystore, TLS server and media-signing assignments.

#include <algorithm>
#include <charconv>
#include <cmath>

#include <openssl/x509.h>

#include "base/encoding.h"
#include "base/text.h"
#include "camsim/impl.h"

namespace camsim {
namespace {

using xml::boolText;
using xml::parseBool;

// OID of the subjectAltName extension; when the omitSelfSignedSANs quirk is set, createSelfSigned
// drops extensions with this OID.
constexpr std::string_view kSanOid = "2.5.29.17";
// OID of the keyUsage extension; this is the one extension that applyCsrKeyUsageQuirk looks for
// and alters.
constexpr std::string_view kKeyUsageOid = "2.5.29.15";

// Splits the list with base::fields and reports whether any field equals word. With ignoreCase the
// comparison is ASCII case-insensitive, so a keyPairGeneration of "rsa ECC" matches "RSA". An
// absent list never matches, so an unset capability counts as not listed.
bool hasWord(const std::optional<std::string>& list, std::string_view word, bool ignoreCase) {
    if (!list) return false;
    for (const auto& w : base::fields(*list)) {
        if (ignoreCase ? base::equalFoldASCII(w, word) : w == word) return true;
    }
    return false;
}

// Base64 as cameras receive it: line breaks and other white space anywhere.
base::Result<base::Bytes> decodeBase64(std::string_view text) {
    std::string compact;
    compact.reserve(text.size());
    for (char c : text) {
        // Only space, tab, CR and LF are removed. Any other stray character is left for
        // base64Decode to reject.
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') compact += c;
    }
    return base::base64Decode(compact);
}

// An absent child and an empty child both yield an empty string, so callers treat a missing
// element as an empty value.
std::string childValue(const xml::Element& op, std::string_view name) {
    const auto c = op.child(name);
    return c ? c.value() : std::string();
}

// The DistinguishedName elements the camera understands, by their OpenSSL short names.
base::Result<std::vector<crypto::NameEntry>> parseSubject(const xml::Element& subject) {
    // The table maps schema element names to OpenSSL short names. Lookups are by the first member,
    // and the output keeps the element order of the request, not the order of this table.
    static const std::pair<std::string_view, std::string_view> kFields[] = {
        {"Country", "C"},
        {"Organization", "O"},
        {"OrganizationalUnit", "OU"},
        {"DistinguishedNameQualifier", "dnQualifier"},
        {"StateOrProvinceName", "ST"},
        {"CommonName", "CN"},
        {"SerialNumber", "serialNumber"},
        {"Locality", "L"},
        {"Title", "title"},
        {"Surname", "SN"},
        {"GivenName", "GN"},
        {"Initials", "initials"},
        {"Pseudonym", "pseudonym"},
        {"GenerationQualifier", "generationQualifier"},
    };
    std::vector<crypto::NameEntry> out;
    // Fails only when the element is absent. A Subject with no children, or with only empty ones,
    // yields an empty list without a fault.
    if (!subject) return base::fail("Subject is required");
    for (const auto& el : subject.children()) {
        const auto name = el.localName();
        // anyAttribute is a schema extension point and is skipped instead of being rejected as
        // unknown.
        if (name == "anyAttribute") continue;
        auto it = std::ranges::find(kFields, name, &std::pair<std::string_view, std::string_view>::first);
        // A single unknown child fails the whole subject, even when the other attributes are
        // valid.
        if (it == std::end(kFields)) return base::fail("unsupported subject attribute " + std::string(name));
        std::string value = el.value();
        // Empty values are dropped silently. For example, an empty Country next to a CommonName
        // gives a one-entry name.
        if (value.empty()) continue;
        out.push_back({std::string(it->second), std::move(value)});
    }
    return out;
}

base::Result<crypto::Extension> parseExtension(const xml::Element& el) {
    crypto::Extension ext;
    ext.oid = childValue(el, "extnOID");
    // Only the character set is checked: the OID must be non-empty and use digits and dots only.
    if (ext.oid.empty() || ext.oid.find_first_not_of("0123456789.") != std::string::npos) {
        return base::fail("extnOID must be a dotted OID");
    }
    // An absent critical element leaves ext.critical at its default. An empty one is tested
    // through value() and set false, and any other text must parse as a boolean.
    if (const auto crit = el.child("critical")) {
        // An empty element takes the schema default, false.
        if (crit.value().empty())
            ext.critical = false;
        else if (auto b = parseBool(crit.text()))
            ext.critical = *b;
        else
            return base::fail("critical must be a boolean");
    }
    auto value = decodeBase64(childValue(el, "extnValue"));
    // A missing extnValue decodes to nothing and fails here, as does text that is not Base64, so
    // every stored extension has a non-empty value.
    if (!value || value->empty()) return base::fail("extnValue must be Base64 DER");
    ext.value = std::move(*value);
    return ext;
}

// xs:dateTime; without a zone it counts as UTC.
base::Result<base::Time> parseDateTime(std::string_view text) {
    const std::string t(base::trimSpace(text));
    // A value that carries a zone parses on the first try. A value without one fails, and the
    // retry with "Z" appended reads it as UTC.
    if (auto r = base::parseRFC3339(t)) return r;
    return base::parseRFC3339(t + "Z");
}

std::string isoSeconds(base::Duration d) {
    // Adding 999 ms before truncating rounds up to whole seconds. For example, 1500 ms becomes
    // 2499 ms, which gives "PT2S"; exactly 2000 ms gives "PT2S"; and 1 ms gives "PT1S". A negative
    // duration truncates toward zero and is then clamped, so it gives "PT0S".
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d + std::chrono::milliseconds(999)).count();
    return "PT" + std::to_string(std::max<std::int64_t>(0, secs)) + "S";
}

}  // namespace

// ---- Capabilities -------------------------------------------------------------------------------

std::string Camera::Impl::capabilitiesXml(std::string_view element) const {
    const auto& c = m_scenario.capabilities;
    xml::Writer::Attributes ks;
    // Each helper adds its attribute only when the optional is set, so unset capabilities are
    // omitted from the reply instead of being written as false or 0.
    auto addInt = [](xml::Writer::Attributes& a, std::string name, const std::optional<int>& v) {
        if (v) a.emplace_back(std::move(name), std::to_string(*v));
    };
    auto addBool = [](xml::Writer::Attributes& a, std::string name, const std::optional<bool>& v) {
        if (v) a.emplace_back(std::move(name), boolText(*v));
    };
    auto addText = [](xml::Writer::Attributes& a, std::string name, const std::optional<std::string>& v) {
        if (v) a.emplace_back(std::move(name), *v);
    };
    addInt(ks, "MaximumNumberOfKeys", c.maximumNumberOfKeys);
    addInt(ks, "MaximumNumberOfCertificates", c.maximumNumberOfCertificates);
    addInt(ks, "MaximumNumberOfCertificationPaths", c.maximumNumberOfCertificationPaths);
    addBool(ks, "RSAKeyPairGeneration", c.rsaKeyPairGeneration);
    addBool(ks, "ECCKeyPairGeneration", c.eccKeyPairGeneration);
    addText(ks, "KeyPairGeneration", c.keyPairGeneration);
    addText(ks, "RSAKeyLengths", c.rsaKeyLengths);
    addText(ks, "EllipticCurves", c.ellipticCurves);
    addBool(ks, "PKCS10ExternalCertificationWithRSA", c.pkcs10ExternalCertificationWithRSA);
    addBool(ks, "PKCS10", c.pkcs10);
    addBool(ks, "SelfSignedCertificateCreationWithRSA", c.selfSignedCertificateCreationWithRSA);
    addBool(ks, "SelfSignedCertificateCreation", c.selfSignedCertificateCreation);
    addBool(ks, "NoPrivateKeySharing", c.noPrivateKeySharing);
    addBool(ks, "AutoDeleteKey", c.autoDeleteKey);
    xml::Writer::Attributes tls;
    addText(tls, "TLSServerSupported", c.tlsServerSupported);
    addInt(tls, "MaximumNumberOfTLSCertificationPaths", c.maximumNumberOfTLSCertificationPaths);
    addText(tls, "SetupDuration", c.setupDuration);

    xml::Writer w;
    // Writer calls nest. The outer element and KeystoreCapabilities are both opened here, and each
    // SignatureAlgorithms child is closed inside the loop before the next one opens.
    w.open(element).open("tas:KeystoreCapabilities", ks);
    for (const auto& alg : c.signatureAlgorithms) {
        w.open("tas:SignatureAlgorithms").leaf("tas:algorithm", alg.algorithm);
        if (!alg.parameters.empty()) w.leaf("tas:parameters", alg.parameters);
        w.close();
    }
    // This closes KeystoreCapabilities only, so the TLS and media elements become siblings inside
    // the outer element.
    w.close();
    w.empty("tas:TLSServerCapabilities", tls);
    // The mediaSigning flag decides whether the element appears at all. Its two attributes are
    // each still optional inside it.
    if (c.mediaSigning) {
        xml::Writer::Attributes ms;
        addBool(ms, "MediaSigningSupported", c.mediaSigningSupported);
        addBool(ms, "UserMediaSigningKeySupported", c.userMediaSigningKeySupported);
        w.empty("tas:MediaSigning", ms);
    }
    w.close();
    return w.take();
}

// Wraps the shared capabilities XML. capabilitiesXml takes the outer element name, so the same
// body can appear under another element name.
Answer Camera::Impl::getServiceCapabilities() {
    return "<tas:GetServiceCapabilitiesResponse>" + capabilitiesXml("tas:Capabilities") +
           "</tas:GetServiceCapabilitiesResponse>";
}

// ---- Keys ---------------------------------------------------------------------------------------

Answer Camera::Impl::createKeyPair(const xml::Element& op, bool rsa) {
    const auto& caps = m_scenario.capabilities;
    std::string algorithm;
    if (rsa) {
        // RSA is allowed if either the boolean capability is true or the keyPairGeneration word
        // list names RSA in any case.
        if (!caps.rsaKeyPairGeneration.value_or(false) && !hasWord(caps.keyPairGeneration, "RSA", true)) {
            return notSupported("RSA key generation is not supported");
        }
        const std::string text = childValue(op, "KeyLength");
        int bits = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), bits);
        // All three tests are needed. from_chars stops at the first non-digit, so "2048x" parses
        // 2048 but fails the end check, and an empty string fails before the end comparison could
        // wrongly pass. A leading "+" or space also fails.
        if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
            return invalidArg("InvalidArgs", "KeyLength must be a number");
        }
        // The length must appear verbatim in rsaKeyLengths (an exact string match, so "02048" does
        // not match "2048") and must lie between 1024 and 8192. An accepted 2048 becomes the
        // algorithm "rsa-2048".
        if (!hasWord(caps.rsaKeyLengths, text, false) || bits < 1024 || bits > 8192) {
            return invalidArg("KeyLength", "Unsupported RSA key length " + text);
        }
        algorithm = "rsa-" + std::to_string(bits);
    } else {
        if (!caps.eccKeyPairGeneration.value_or(false) && !hasWord(caps.keyPairGeneration, "ECC", true)) {
            return notSupported("ECC key generation is not supported");
        }
        const std::string curve = childValue(op, "EllipticCurve");
        // secp256r1 and prime256v1 are two names for the same curve, so both map to ecc-p256.
        static const std::pair<std::string_view, std::string_view> kCurves[] = {{"secp256r1", "ecc-p256"},
                                                                                {"prime256v1", "ecc-p256"},
                                                                                {"secp384r1", "ecc-p384"},
                                                                                {"secp521r1", "ecc-p521"}};
        auto it = std::ranges::find(kCurves, curve, &std::pair<std::string_view, std::string_view>::first);
        // The curve must be both advertised in ellipticCurves and known to this table. A curve
        // that passes only one of the two checks is still refused.
        if (!hasWord(caps.ellipticCurves, curve, false) || it == std::end(kCurves)) {
            return invalidArg("EllipticCurve", "Unsupported elliptic curve " + base::quote(curve));
        }
        algorithm = std::string(it->second);
    }
    // The keystore limit is checked only after the arguments are validated, so a bad length or
    // curve faults even when the store is full.
    if (static_cast<int>(m_store.keys.size()) >= capacity(caps.maximumNumberOfKeys)) {
        return actionFault("MaximumNumberOfKeysReached", "The keystore holds the maximum number of keys");
    }
    KeyEntry e;
    e.id = m_store.newId("key");
    e.alias = childValue(op, "Alias");
    e.algorithm = algorithm;
    e.hasPrivateKey = true;
    // The entry is stored before generation starts. startGeneration receives the element now in
    // the vector, because e was moved from.
    m_store.keys.push_back(std::move(e));
    startGeneration(m_store.keys.back(), algorithm);
    xml::Writer w;
    w.open(rsa ? "tas:CreateRSAKeyPairResponse" : "tas:CreateECCKeyPairResponse");
    w.leaf("tas:KeyID", m_store.keys.back().id)
        .leaf("tas:EstimatedCreationTime", isoSeconds(generationTime(algorithm)));
    w.close();
    return w.take();
}

Answer Camera::Impl::getKeyStatus(const xml::Element& op) {
    // An absent KeyID becomes an empty string. The lookup is left to decide, and a null result
    // becomes InvalidKeyID.
    const KeyEntry* k = m_store.findKey(childValue(op, "KeyID"));
    if (!k) return invalidArg("InvalidKeyID", "No key with this ID");
    // The status is stored text, so it is escaped before it is spliced into the literal XML.
    return "<tas:GetKeyStatusResponse><tas:KeyStatus>" + xml::escape(k->status) +
           "</tas:KeyStatus></tas:GetKeyStatusResponse>";
}

Answer Camera::Impl::getAllKeys() {
    xml::Writer w;
    w.open("tas:GetAllKeysResponse");
    for (const auto& k : m_store.keys) {
        w.open("tas:KeyAttribute").leaf("tas:KeyID", k.id);
        // The alias is omitted when empty, so an alias of "" and no alias look the same to the
        // client.
        if (!k.alias.empty()) w.leaf("tas:Alias", k.alias);
        w.leaf("tas:hasPrivateKey", boolText(k.hasPrivateKey)).leaf("tas:KeyStatus", k.status);
        w.leaf("tas:externallyGenerated", boolText(k.externallyGenerated));
        w.close();
    }
    w.close();
    return w.take();
}

Answer Camera::Impl::deleteKey(const xml::Element& op) {
    // removeKey decides whether deletion is allowed. Its fault is passed through unchanged, and
    // only success produces the empty response.
    if (auto r = m_store.removeKey(childValue(op, "KeyID")); !r) return std::unexpected(r.error());
    return std::string("<tas:DeleteKeyResponse/>");
}

// ---- Certificates and requests ------------------------------------------------------------------

namespace {

struct SigningKey {
    const KeyEntry* key = nullptr;
    const EVP_MD* digest = nullptr;
};

}  // namespace

// Checks the key and signature algorithm of a CSR or self-signed request.
static std::expected<SigningKey, SoapFault> signingKey(KeyEntry* key, const xml::Element& op,
                                                       const Capabilities& caps) {
    // The checks run in a fixed order: existence, status, the one-time unready answer, then the
    // presence of a private key. The first check that fails chooses the fault.
    if (!key) return invalidArg("InvalidKeyID", "No key with this ID");
    if (key->status != "ok") return invalidArg("InvalidKeyStatus", "The key status is not ok");
    if (key->unusableOnce) {
        // Reported "ok" a moment too early: the first use still finds it unready.
        key->unusableOnce = false;
        return invalidArg("InvalidKeyStatus", "The key is not ready yet");
    }
    if (!key->hasPrivateKey || !key->key) {
        return invalidArg("InvalidKeyID", "The key has no private key");
    }
    const auto alg = op.child("SignatureAlgorithm");
    const std::string oid = alg ? childValue(alg, "algorithm") : std::string();
    if (oid.empty()) return invalidArg("InvalidArgs", "SignatureAlgorithm is required");
    // An empty advertised list accepts any OID. Otherwise the OID must equal one advertised
    // algorithm exactly.
    const bool advertised =
        caps.signatureAlgorithms.empty() ||
        std::ranges::any_of(caps.signatureAlgorithms, [&](const SignatureAlgorithm& s) { return s.algorithm == oid; });
    auto md = crypto::signatureDigest(oid, *key->key);
    // Both an unadvertised OID and a digest lookup that reports Unsupported give
    // UnsupportedSignatureAlgorithm. Any other digest problem falls through to the mismatch fault
    // below, which carries the library's text.
    if (!advertised || (!md && md.error().problem == crypto::SignatureProblem::Unsupported)) {
        return invalidArg("UnsupportedSignatureAlgorithm", "Signature algorithm " + oid + " is not supported");
    }
    if (!md) return invalidArg("KeySignatureAlgorithmMismatch", md.error().text);
    return SigningKey{key, *md};
}

// Firmware that writes another key usage than the request asked for; only an asked key usage changes.
static std::optional<std::unexpected<SoapFault>> applyCsrKeyUsageQuirk(std::string_view quirk,
                                                                       std::vector<crypto::Extension>& extensions) {
    auto it = std::ranges::find(extensions, kKeyUsageOid, &crypto::Extension::oid);
    // An empty quirk, an unrecognised quirk value, or a request without keyUsage all leave the
    // extensions untouched. Only the first keyUsage extension is altered.
    if (quirk.empty() || it == extensions.end()) return std::nullopt;
    if (quirk == "missing") {
        extensions.erase(it);
    } else if (quirk == "duplicated") {
        // The copy is taken first and then placed right after the original, so the request carries
        // two identical keyUsage extensions.
        crypto::Extension copy = *it;
        extensions.insert(it + 1, std::move(copy));
    } else if (quirk == "extra_bit") {
        auto value = crypto::keyUsageWithBit(it->value, 1);  // nonRepudiation
        if (!value) return invalidArg("InvalidArgs", "Cannot create the request: " + value.error().text());
        it->value = std::move(*value);
    }
    return std::nullopt;
}

Answer Camera::Impl::createCsr(const xml::Element& op) {
    const auto& caps = m_scenario.capabilities;
    // The generic pkcs10 capability allows any key type. Without it, the RSA-only capability must
    // be set, and the key type is checked after the signer is resolved.
    const bool generic = caps.pkcs10.value_or(false);
    if (!generic && !caps.pkcs10ExternalCertificationWithRSA.value_or(false)) {
        return notSupported("PKCS#10 requests are not supported");
    }
    // The subject is parsed before the key is looked at, so a malformed subject is reported even
    // when the key ID is also wrong.
    auto subject = parseSubject(op.child("Subject"));
    if (!subject) return invalidArg("InvalidArgs", subject.error().text());
    auto signer = signingKey(m_store.findKey(childValue(op, "KeyID")), op, caps);
    if (!signer) return std::unexpected(signer.error());
    if (!generic && !EVP_PKEY_is_a(signer->key->key.get(), "RSA")) {
        return notSupported("PKCS#10 requests are supported only for RSA keys");
    }
    std::vector<crypto::Extension> extensions;
    std::vector<crypto::RequestAttribute> attributes;
    // A single CSRAttribute may hold an extension, a basic attribute, both, or neither. Each part
    // is handled independently.
    for (const auto& attr : op.children("CSRAttribute")) {
        // Tolerated: the extension next to an empty BasicRequestAttribute and an empty anyAttribute.
        if (const auto ext = attr.child("X509v3Extension")) {
            auto parsed = parseExtension(ext);
            if (!parsed) return invalidArg("InvalidArgs", parsed.error().text());
            extensions.push_back(std::move(*parsed));
        }
        // A BasicRequestAttribute with an empty OID is skipped. This tolerates the empty
        // placeholder mentioned above, but a non-empty OID requires a non-empty Base64 value.
        if (const auto basic = attr.child("BasicRequestAttribute"); basic && !childValue(basic, "OID").empty()) {
            auto value = decodeBase64(childValue(basic, "value"));
            if (!value || value->empty())
                return invalidArg("InvalidArgs", "BasicRequestAttribute value must be Base64");
            attributes.push_back({childValue(basic, "OID"), std::move(*value)});
        }
    }
    // The quirk runs after all extensions are collected, so it sees the request's own keyUsage
    // regardless of which CSRAttribute carried it.
    if (auto f = applyCsrKeyUsageQuirk(m_scenario.quirks.csrKeyUsage, extensions)) return *f;
    // Firmware that answers a request of another key than the one asked for.
    crypto::SharedPkey requestKey = signer->key->key;
    if (const auto& signedBy = m_scenario.quirks.csrSignedBy; !signedBy.empty()) {
        crypto::SharedPkey other;
        if (signedBy == "other_key") {
            // The first usable other key is taken, but it is replaced by a later one that has the
            // same algorithm as the asked key. For example, with an ecc-p256 key listed before an
            // rsa-2048 key and an rsa-2048 key asked for, the rsa-2048 key wins.
            const KeyEntry* pick = nullptr;
            for (const auto& k : m_store.keys) {
                if (k.id == signer->key->id || k.status != "ok" || !k.hasPrivateKey || !k.key) continue;
                if (!pick || (k.algorithm == signer->key->algorithm && pick->algorithm != signer->key->algorithm)) {
                    pick = &k;
                }
            }
            if (pick) other = pick->key;
        }
        // A fresh key of the same description is generated when no other usable key exists, or
        // when csrSignedBy holds any value other than other_key.
        if (!other) {
            auto fresh = crypto::generateKey(crypto::describeKey(*requestKey));
            if (!fresh) return invalidArg("InvalidArgs", "Cannot create the request: " + fresh.error().text());
            other = crypto::share(std::move(*fresh));
        }
        requestKey = std::move(other);
    }
    auto der = crypto::makeCsr(*subject, *requestKey, extensions, attributes, signer->digest);
    if (!der) return invalidArg("InvalidArgs", "Cannot create the request: " + der.error().text());
    return "<tas:CreatePKCS10CSRResponse><tas:PKCS10CSR>" + base::base64Encode(*der) +
           "</tas:PKCS10CSR></tas:CreatePKCS10CSRResponse>";
}

// Refusal needs all three conditions: the enforcement quirk, the advertised NoPrivateKeySharing
// capability, and a key already bound to a certificate.
bool Camera::Impl::sharingRefused(std::string_view keyId) const {
    return m_scenario.quirks.enforceNoPrivateKeySharing &&
           m_scenario.capabilities.noPrivateKeySharing.value_or(false) && m_store.keyBoundToCertificate(keyId);
}

Answer Camera::Impl::createSelfSigned(const xml::Element& op) {
    const auto& caps = m_scenario.capabilities;
    const bool generic = caps.selfSignedCertificateCreation.value_or(false);
    if (!generic && !caps.selfSignedCertificateCreationWithRSA.value_or(false)) {
        return notSupported("Self-signed certificates are not supported");
    }
    // An absent X509Version is accepted. A present one must have the value "3".
    if (const auto version = op.child("X509Version"); version && version.value() != "3") {
        return invalidArg("X509Version", "Only X.509 version 3 is supported");
    }
    auto subject = parseSubject(op.child("Subject"));
    if (!subject) return invalidArg("InvalidArgs", subject.error().text());
    const std::string keyId = childValue(op, "KeyID");
    auto signer = signingKey(m_store.findKey(keyId), op, caps);
    if (!signer) return std::unexpected(signer.error());
    if (!generic && !EVP_PKEY_is_a(signer->key->key.get(), "RSA")) {
        return notSupported("Self-signed certificates are supported only for RSA keys");
    }
    // The sharing rule is checked only after the key has passed signingKey, so an unknown or
    // unready key reports that fault first.
    if (sharingRefused(keyId)) {
        return invalidArg("KeyAlreadyReferenced", "The key's private key already belongs to a certificate");
    }
    // Truncating to whole seconds keeps the default notBefore exactly representable in the
    // certificate. Without an explicit notValidAfter, validity runs to a fixed far-future end.
    const base::Time now = cameraNow().truncateToSecond();
    base::Time notBefore = now;
    base::Time notAfter = base::Time::fromCivil(9999, 12, 31, 23, 59, 59);
    // An empty notValidBefore or notValidAfter element keeps its default instead of failing to
    // parse.
    if (const auto nb = op.child("notValidBefore"); nb && !nb.value().empty()) {
        auto t = parseDateTime(nb.text());
        if (!t) return invalidArg("InvalidArgs", "notValidBefore is not a date and time");
        notBefore = *t;
    }
    if (const auto na = op.child("notValidAfter"); na && !na.value().empty()) {
        auto t = parseDateTime(na.text());
        if (!t) return invalidArg("InvalidArgs", "notValidAfter is not a date and time");
        notAfter = *t;
    }
    // Equal bounds are allowed, and the comparison uses the unshifted times.
    if (notAfter < notBefore) return invalidArg("InvalidArgs", "notValidAfter lies before notValidBefore");
    // The quirk shift is added to both bounds after validation, so it moves the whole validity
    // window without changing its length.
    const auto shift = std::chrono::seconds(m_scenario.quirks.selfSignedValidityShiftSeconds);
    std::vector<crypto::Extension> extensions;
    for (const auto& el : op.children("Extension")) {
        auto ext = parseExtension(el);
        if (!ext) return invalidArg("InvalidArgs", ext.error().text());
        // SAN extensions are parsed before they are dropped, so a malformed SAN still faults under
        // the quirk.
        if (m_scenario.quirks.omitSelfSignedSANs && ext->oid == kSanOid) continue;
        extensions.push_back(std::move(*ext));
    }
    // The certificate limit is checked after all parsing, so argument faults take precedence over
    // a full store.
    if (static_cast<int>(m_store.certs.size()) >= capacity(caps.maximumNumberOfCertificates)) {
        return actionFault("MaximumNumberOfCertificatesReached",
                           "The keystore holds the maximum number of certificates");
    }
    crypto::CertificateParams params;
    params.subject = std::move(*subject);
    params.notBefore = notBefore + shift;
    params.notAfter = notAfter + shift;
    params.extensions = std::move(extensions);
    // The same key supplies the subject key and, through the digest, the signature, which makes
    // the certificate self-signed.
    params.subjectKey = signer->key->key.get();
    params.digest = signer->digest;
    auto der = crypto::makeCertificate(params);
    if (!der) return invalidArg("InvalidArgs", "Cannot create the certificate: " + der.error().text());
    CertEntry e{m_store.newId("cert"), childValue(op, "Alias"), keyId, std::move(*der), true};
    m_store.certs.push_back(std::move(e));
    // The ID comes from newId and is spliced in without escaping, unlike the key status in
    // getKeyStatus.
    return "<tas:CreateSelfSignedCertificateResponse><tas:CertificateID>" + m_store.certs.back().id +
           "</tas:CertificateID></tas:CreateSelfSignedCertificateResponse>";
}

Answer Camera::Impl::uploadCertificate(const xml::Element& op) {
    const auto& caps = m_scenario.capabilities;
    auto der = decodeBase64(childValue(op, "Certificate"));
    // Base64 failure and DER failure share the BadCertificate code but carry different messages.
    if (!der) return invalidArg("BadCertificate", "The certificate is not Base64");
    auto cert = crypto::parseCertificate(*der);
    if (!cert) return invalidArg("BadCertificate", "The certificate cannot be processed");
    // X509_get0_pubkey returns a pointer borrowed from the certificate, which is why the reference
    // count is raised before the key is wrapped in an owning pointer below.
    EVP_PKEY* pub = X509_get0_pubkey(cert->get());
    if (!pub) return invalidArg("BadCertificate", "The certificate's public key cannot be processed");
    auto pubDer = crypto::publicKeyDer(*pub);
    if (!pubDer) return invalidArg("BadCertificate", "The certificate's public key cannot be processed");
    bool privateKeyRequired = false;
    // PrivateKeyRequired defaults to false when absent. When present, it must be a boolean.
    if (const auto req = op.child("PrivateKeyRequired")) {
        auto b = parseBool(req.text());
        if (!b) return invalidArg("InvalidArgs", "PrivateKeyRequired must be a boolean");
        privateKeyRequired = *b;
    }
    // Prefer a key pair with its private key when several keys carry the same public key.
    KeyEntry* match = nullptr;
    // Keys still generating are ignored. Among keys with the same public key, the first one that
    // holds a private key wins; failing that, the first match wins.
    for (auto& k : m_store.keys) {
        if (k.publicKeyDer != *pubDer || k.status == "generating") continue;
        if (!match || (k.hasPrivateKey && !match->hasPrivateKey)) match = &k;
    }
    // Getting past this check with privateKeyRequired set guarantees match is non-null, which the
    // sharing check below relies on.
    if (privateKeyRequired && (!match || !match->hasPrivateKey)) {
        return invalidArg("NoMatchingPrivateKey", "No private key in the keystore matches the certificate");
    }
    // A match whose status is neither generating nor ok faults here, even when no private key was
    // required.
    if (match && match->status != "ok") return invalidArg("InvalidKeyID", "The matching key's status is not ok");
    if (privateKeyRequired && sharingRefused(match->id)) {
        return invalidArg("KeyAlreadyReferenced", "The key's private key already belongs to a certificate");
    }
    if (static_cast<int>(m_store.certs.size()) >= capacity(caps.maximumNumberOfCertificates)) {
        return actionFault("MaximumNumberOfCertificatesReached",
                           "The keystore holds the maximum number of certificates");
    }
    std::string keyId;
    if (match) {
        keyId = match->id;
        // With the misbind quirk, the certificate records the first other key whose status is ok,
        // whatever its public key. If no such key exists, the correct match is kept.
        if (m_scenario.quirks.misbindUploadedCertificates) {
            // A firmware that records the wrong key: any other usable key will do.
            auto other = std::ranges::find_if(m_store.keys,
                                              [&](const KeyEntry& k) { return k.id != match->id && k.status == "ok"; });
            if (other != m_store.keys.end()) keyId = other->id;
        }
    } else {
        // A certificate with an unknown public key also needs room for a new key entry. A store
        // that has space for certificates but none for keys therefore faults with
        // MaximumNumberOfKeysReached.
        if (static_cast<int>(m_store.keys.size()) >= capacity(caps.maximumNumberOfKeys)) {
            return actionFault("MaximumNumberOfKeysReached", "The keystore holds the maximum number of keys");
        }
        KeyEntry k;
        k.id = m_store.newId("key");
        k.alias = childValue(op, "KeyAlias");
        // The new entry is a public-only, externally generated key, usable at once. Its public DER
        // is recorded so a later upload of the same key matches it.
        k.status = "ok";
        k.generated = true;
        k.hasPrivateKey = false;
        k.externallyGenerated = true;
        k.algorithm = crypto::describeKey(*pub);
        // The reference taken here balances the one that UniquePkey will release, leaving the
        // certificate's own reference intact.
        EVP_PKEY_up_ref(pub);
        k.key = crypto::share(crypto::UniquePkey(pub));
        k.publicKeyDer = *pubDer;
        keyId = k.id;
        m_store.keys.push_back(std::move(k));
    }
    CertEntry e{m_store.newId("cert"), childValue(op, "Alias"), keyId, std::move(*der), true};
    m_store.certs.push_back(std::move(e));
    // The reply reports the key ID actually recorded, which under the misbind quirk differs from
    // the matching key.
    return "<tas:UploadCertificateResponse><tas:CertificateID>" + m_store.certs.back().id +
           "</tas:CertificateID><tas:KeyID>" + keyId + "</tas:KeyID></tas:UploadCertificateResponse>";
}

namespace {

void writeCertificate(xml::Writer& w, const CertEntry& c, const KeyEntry* key) {
    // KeyID is written from the certificate entry even if that key no longer exists. HasPrivateKey
    // appears only when the key is found.
    w.open("tas:Certificate").leaf("tas:CertificateID", c.id).leaf("tas:KeyID", c.keyId);
    if (!c.alias.empty()) w.leaf("tas:Alias", c.alias);
    w.leaf("tas:CertificateContent", base::base64Encode(c.der));
    if (key) w.leaf("tas:HasPrivateKey", boolText(key->hasPrivateKey));
    w.close();
}

}  // namespace

Answer Camera::Impl::getCertificate(const xml::Element& op) {
    // A missing or unknown ID gives InvalidCertificateID.
    const CertEntry* c = m_store.findCert(childValue(op, "CertificateID"));
    if (!c) return invalidArg("InvalidCertificateID", "No certificate with this ID");
    xml::Writer w;
    w.open("tas:GetCertificateResponse");
    writeCertificate(w, *c, m_store.findKey(c->keyId));
    w.close();
    return w.take();
}

Answer Camera::Impl::getAllCertificates() {
    xml::Writer w;
    w.open("tas:GetAllCertificatesResponse");
    // The key is looked up per certificate, so a certificate whose key is gone is listed without
    // HasPrivateKey.
    for (const auto& c : m_store.certs) writeCertificate(w, c, m_store.findKey(c.keyId));
    w.close();
    return w.take();
}

Answer Camera::Impl::deleteCertificate(const xml::Element& op) {
    const std::string id = childValue(op, "CertificateID");
    const CertEntry* cert = m_store.findCert(id);
    // The key ID is copied before removal, because the certificate entry is gone afterwards.
    const std::string keyId = cert ? cert->keyId : std::string();
    if (auto r = m_store.removeCertificate(id); !r) return std::unexpected(r.error());
    // The result of removeKey is ignored. A refusal leaves the key in place, and the certificate
    // deletion still succeeds.
    if (m_scenario.quirks.deleteKeyWithCertificate && !keyId.empty()) {
        // Some cameras drop the key with its last certificate. DeleteKey's rules decide, so a key
        // that another certificate, a factory mark or another use still holds stays.
        (void)m_store.removeKey(keyId);
    }
    return std::string("<tas:DeleteCertificateResponse/>");
}

// ---- Certification paths ------------------------------------------------------------------------

Answer Camera::Impl::createPath(const xml::Element& op) {
    const auto ids = op.child("CertificateIDs");
    std::vector<std::string> certIds;
    if (ids) {
        for (const auto& el : ids.children("CertificateID")) certIds.push_back(el.value());
    }
    // An absent CertificateIDs element and an empty one both fault.
    if (certIds.empty()) return invalidArg("InvalidArgs", "CertificateIDs must name at least one certificate");
    std::vector<crypto::UniqueX509> chain;
    // Every ID must exist and parse as a certificate before any signature check runs. The first
    // bad ID ends the request.
    for (const auto& id : certIds) {
        const CertEntry* c = m_store.findCert(id);
        if (!c) return invalidArg("InvalidCertificateID", "No certificate with the ID " + base::quote(id));
        auto x = crypto::parseCertificate(c->der);
        if (!x) return invalidArg("BadCertificate", "The certificate " + base::quote(id) + " cannot be processed");
        chain.push_back(std::move(*x));
    }
    // The order is leaf first. Each certificate must be signed by the next one. For three
    // certificates, 0 is checked against 1 and 1 against 2; the last one is never checked.
    for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
        if (!crypto::signedBy(*chain[i], *chain[i + 1])) {
            return invalidArg("InvalidCertificateChain",
                              "The certificate " + base::quote(certIds[i]) + " is not signed by the next one");
        }
    }
    if (static_cast<int>(m_store.paths.size()) >= capacity(m_scenario.capabilities.maximumNumberOfCertificationPaths)) {
        return actionFault("MaximumNumberOfCertificationPathsReached",
                           "The keystore holds the maximum number of certification paths");
    }
    // A stored path always holds at least one certificate ID, which checkUsablePath relies on when
    // it takes the front one.
    m_store.paths.push_back(PathEntry{m_store.newId("path"), childValue(op, "Alias"), std::move(certIds), true});
    return "<tas:CreateCertificationPathResponse><tas:CertificationPathID>" + m_store.paths.back().id +
           "</tas:CertificationPathID></tas:CreateCertificationPathResponse>";
}

Answer Camera::Impl::getPath(const xml::Element& op) {
    const PathEntry* p = m_store.findPath(childValue(op, "CertificationPathID"));
    if (!p) return invalidArg("InvalidCertificationPathID", "No certification path with this ID");
    xml::Writer w;
    w.open("tas:GetCertificationPathResponse").open("tas:CertificationPath");
    // IDs are written in stored order (leaf first), with the alias after them.
    for (const auto& id : p->certificateIds) w.leaf("tas:CertificateID", id);
    if (!p->alias.empty()) w.leaf("tas:Alias", p->alias);
    w.close().close();
    return w.take();
}

Answer Camera::Impl::getAllPaths() {
    xml::Writer w;
    w.open("tas:GetAllCertificationPathsResponse");
    for (const auto& p : m_store.paths) w.leaf("tas:CertificationPathID", p.id);
    w.close();
    return w.take();
}

Answer Camera::Impl::deletePath(const xml::Element& op) {
    if (auto r = m_store.removePath(childValue(op, "CertificationPathID")); !r) return std::unexpected(r.error());
    return std::string("<tas:DeleteCertificationPathResponse/>");
}

// ---- TLS server ---------------------------------------------------------------------------------

namespace {

// A path whose leaf key can sign, as both assignment kinds require.
std::optional<std::unexpected<SoapFault>> checkUsablePath(const PathEntry* path, const std::vector<CertEntry>& certs,
                                                          const std::vector<KeyEntry>& keys) {
    // A null path stands for an unknown ID. The front ID is the leaf, because createPath never
    // stores an empty list.
    if (!path) return invalidArg("InvalidCertificationPathID", "No certification path with this ID");
    auto leaf = std::ranges::find(certs, path->certificateIds.front(), &CertEntry::id);
    if (leaf == certs.end()) return invalidArg("InvalidCertificationPathID", "The path's leaf certificate is missing");
    auto key = std::ranges::find(keys, leaf->keyId, &KeyEntry::id);
    // The leaf's key must exist and hold a private key. An uploaded certificate whose key is
    // public-only fails here.
    if (key == keys.end() || !key->hasPrivateKey || !key->key) {
        return invalidArg("NoPrivateKey", "The leaf certificate's key has no private key");
    }
    return std::nullopt;
}

}  // namespace

Answer Camera::Impl::addServerAssignment(const xml::Element& op) {
    const std::string id = childValue(op, "CertificationPathID");
    // The checks run in a fixed order: path usability, then duplicate assignment, then the limit.
    if (auto f = checkUsablePath(m_store.findPath(id), m_store.certs, m_store.keys)) return *f;
    if (std::ranges::count(m_store.tlsAssignments, id) > 0) {
        return invalidArg("AlreadyAssigned", "The certification path is already assigned");
    }
    // When the capability is unset, the TLS server takes a single path.
    if (static_cast<int>(m_store.tlsAssignments.size()) >=
        m_scenario.capabilities.maximumNumberOfTLSCertificationPaths.value_or(1)) {
        return actionFault("MaximumNumberOfCertificationPathsReached",
                           "The TLS server holds the maximum number of certification paths");
    }
    // With the quirk set, a request that passed every check is answered as success, but the list
    // stays unchanged and no change notification is sent.
    if (m_scenario.quirks.ignoreServerAssignmentChanges)
        return std::string("<tas:AddServerCertificateAssignmentResponse/>");
    m_store.tlsAssignments.push_back(id);
    // assignmentsChanged runs only after the list has really changed.
    assignmentsChanged(false);
    return std::string("<tas:AddServerCertificateAssignmentResponse/>");
}

Answer Camera::Impl::removeServerAssignment(const xml::Element& op) {
    const std::string id = childValue(op, "CertificationPathID");
    // Removal does not require the path to still exist, only to be assigned. std::erase removes
    // every occurrence.
    if (std::ranges::count(m_store.tlsAssignments, id) == 0) {
        return invalidArg("InvalidCertificationPathID", "The certification path is not assigned to the TLS server");
    }
    std::erase(m_store.tlsAssignments, id);
    assignmentsChanged(false);
    return std::string("<tas:RemoveServerCertificateAssignmentResponse/>");
}

Answer Camera::Impl::replaceServerAssignment(const xml::Element& op) {
    const std::string oldId = childValue(op, "OldCertificationPathID");
    const std::string newId = childValue(op, "NewCertificationPathID");
    auto it = std::ranges::find(m_store.tlsAssignments, oldId);
    if (it == m_store.tlsAssignments.end()) {
        return invalidArg("InvalidCertificationPathID", "The old certification path is not assigned to the TLS server");
    }
    if (auto f = checkUsablePath(m_store.findPath(newId), m_store.certs, m_store.keys)) return *f;
    // Replacing a path with itself is allowed. Any other new ID must not already be assigned.
    if (newId != oldId && std::ranges::count(m_store.tlsAssignments, newId) > 0) {
        return invalidArg("AlreadyAssigned", "The new certification path is already assigned");
    }
    if (m_scenario.quirks.ignoreServerAssignmentChanges) {
        return std::string("<tas:ReplaceServerCertificateAssignmentResponse/>");
    }
    *it = newId;
    assignmentsChanged(false);
    return std::string("<tas:ReplaceServerCertificateAssignmentResponse/>");
}

Answer Camera::Impl::getServerAssignments() {
    xml::Writer w;
    w.open("tas:GetAssignedServerCertificatesResponse");
    for (const auto& id : m_store.tlsAssignments) w.leaf("tas:CertificationPathID", id);
    w.close();
    return w.take();
}

// ---- Media signing ------------------------------------------------------------------------------

Answer Camera::Impl::getMediaSigningAssignments() {
    // Reading requires mediaSigningSupported, while adding and removing require
    // userMediaSigningKeySupported.
    if (!m_scenario.capabilities.mediaSigningSupported.value_or(false)) {
        return notSupported("Media signing is not supported");
    }
    xml::Writer w;
    w.open("tas:GetAssignedMediaSigningCertificatesResponse");
    for (const auto& id : m_store.mediaAssignments) w.leaf("tas:CertificationPathID", id);
    w.close();
    return w.take();
}

Answer Camera::Impl::addMediaSigningAssignment(const xml::Element& op) {
    if (!m_scenario.capabilities.userMediaSigningKeySupported.value_or(false)) {
        return notSupported("User media signing keys are not supported");
    }
    const std::string id = childValue(op, "CertificationPathID");
    if (auto f = checkUsablePath(m_store.findPath(id), m_store.certs, m_store.keys)) return *f;
    // The front entry is treated as the factory path. Adding that same path again is refused.
    if (!m_store.mediaAssignments.empty() && m_store.mediaAssignments.front() == id) {
        return invalidArg("InvalidCertificationPathID", "The factory certification path is already assigned");
    }
    if (m_scenario.quirks.ignoreMediaSigningAssignmentChanges) {
        return std::string("<tas:AddMediaSigningCertificateAssignmentResponse/>");
    }
    // Under this quirk, the new path replaces the front entry. For example, [F, U] plus N gives
    // [N, F, U] and then [N, U]; [F, U] plus U gives [F], then [U, F], then [U].
    if (m_scenario.quirks.mediaSigningAddReplacesFactory && !m_store.mediaAssignments.empty()) {
        // Firmware that writes the new path over the factory entry.
        std::erase(m_store.mediaAssignments, id);
        m_store.mediaAssignments.insert(m_store.mediaAssignments.begin(), id);
        m_store.mediaAssignments.erase(m_store.mediaAssignments.begin() + 1);
        return std::string("<tas:AddMediaSigningCertificateAssignmentResponse/>");
    }
    // The user path sits after the factory path and replaces an earlier user path.
    if (m_store.mediaAssignments.size() >= 2) m_store.mediaAssignments.resize(1);
    m_store.mediaAssignments.push_back(id);
    return std::string("<tas:AddMediaSigningCertificateAssignmentResponse/>");
}

Answer Camera::Impl::removeMediaSigningAssignment(const xml::Element& op) {
    if (!m_scenario.capabilities.userMediaSigningKeySupported.value_or(false)) {
        return notSupported("User media signing keys are not supported");
    }
    const std::string id = childValue(op, "CertificationPathID");
    // The front entry cannot be removed. This is checked before the search, so it gets its own
    // fault code.
    if (!m_store.mediaAssignments.empty() && m_store.mediaAssignments.front() == id) {
        return invalidArg("FactoryCertificationPath", "The factory certification path cannot be removed");
    }
    auto it = std::ranges::find(m_store.mediaAssignments, id);
    if (it == m_store.mediaAssignments.end()) {
        return invalidArg("InvalidCertificationPathID", "The certification path is not assigned to media signing");
    }
    // With the quirk set, a valid removal is answered as success, but the entry stays.
    if (m_scenario.quirks.ignoreMediaSigningAssignmentChanges) {
        return std::string("<tas:RemoveMediaSigningCertificateAssignmentResponse/>");
    }
    m_store.mediaAssignments.erase(it);
    return std::string("<tas:RemoveMediaSigningCertificateAssignmentResponse/>");
}

}  // namespace camsim
