// SPDX-License-Identifier: Apache-2.0
#include "camsim/keystore.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/text.h"

namespace camsim {

namespace {

// Does a linear search by the `id` member and returns a pointer to the first match, or nullptr.
// Because `auto*` takes the vector's constness, the same template serves both the const and
// non-const finders.
template <class Vec>
auto* findIn(Vec& v, std::string_view id) {
    auto it = std::ranges::find(v, id, [](const auto& e) -> const std::string& { return e.id; });
    return it == v.end() ? nullptr : &*it;
}

bool listed(const std::vector<std::string>& ids, std::string_view id) {
    return std::ranges::find(ids, id) != ids.end();
}

// Builds the SOAP fault (Sender, ter:OperationProhibited) that the remove methods return when an
// entry's `deletable` flag is false.
std::unexpected<SoapFault> factoryObject(std::string_view what) {
    return std::unexpected(
        SoapFault{"Sender", {"ter:OperationProhibited"}, "The " + std::string(what) + " is a factory object"});
}

}  // namespace

// Each finder looks only in its own vector, so a certificate ID passed to findKey gives nullptr.
KeyEntry* Keystore::findKey(std::string_view id) {
    return findIn(keys, id);
}
CertEntry* Keystore::findCert(std::string_view id) {
    return findIn(certs, id);
}
PathEntry* Keystore::findPath(std::string_view id) {
    return findIn(paths, id);
}
const KeyEntry* Keystore::findKey(std::string_view id) const {
    return findIn(keys, id);
}
const CertEntry* Keystore::findCert(std::string_view id) const {
    return findIn(certs, id);
}
const PathEntry* Keystore::findPath(std::string_view id) const {
    return findIn(paths, id);
}

// Keys, certificates and paths share one ID space. An ID used by any of the three cannot be given
// to another, so "key1" can never also name a path.
bool Keystore::idTaken(std::string_view id) const {
    return findKey(id) || findCert(id) || findPath(id);
}

// Any prefix other than "key" or "cert" uses the path counter. With reuseIds set, the search
// starts at 1: if key1 and key3 exist, it returns key2. Otherwise it starts at the counter: with
// the counter at 4 it returns key4, or the next free number if key4 is taken.
std::string Keystore::newId(std::string_view prefix) {
    int& counter = prefix == "key" ? m_nextKey : prefix == "cert" ? m_nextCert : m_nextPath;
    // ONVIF allows a deleted ID to come back; some cameras hand out the lowest free one.
    int n = reuseIds ? 1 : counter;
    for (;; ++n) {
        std::string id = fmt::format("{}{}", prefix, n);
        if (idTaken(id)) continue;
        // The counter is only ever raised. After a reused key2 with the counter at 5 it stays 5,
        // so a later non-reusing call never starts below an ID already handed out.
        counter = std::max(counter, n + 1);
        return id;
    }
}

// The checks run in a fixed order (exists, deletable, referenced by a certificate, listed in
// otherUses), and the first one that fails decides the fault. Nothing is erased unless all of them
// pass.
Outcome Keystore::removeKey(std::string_view id) {
    const KeyEntry* k = findKey(id);
    if (!k) return invalidArg("InvalidKeyID", "No key with this ID");
    if (!k->deletable) return factoryObject("key");
    // Any certificate naming this key blocks removal, whatever its own deletable flag.
    if (std::ranges::any_of(certs, [&](const CertEntry& c) { return c.keyId == id; })) {
        return invalidArg("ReferenceExists", "The key is used by a certificate");
    }
    if (listed(otherUses, id)) return invalidArg("ReferenceExists", "The key is in use");
    std::erase_if(keys, [&](const KeyEntry& e) { return e.id == id; });
    return {};
}

Outcome Keystore::removeCertificate(std::string_view id) {
    const CertEntry* c = findCert(id);
    if (!c) return invalidArg("InvalidCertificateID", "No certificate with this ID");
    if (!c->deletable) return factoryObject("certificate");
    // A certificate anywhere in a path's list blocks removal, not only in the leaf position.
    if (std::ranges::any_of(paths, [&](const PathEntry& p) { return listed(p.certificateIds, id); })) {
        return invalidArg("ReferenceExists", "The certificate is used by a certification path");
    }
    if (listed(otherUses, id)) return invalidArg("ReferenceExists", "The certificate is in use");
    std::erase_if(certs, [&](const CertEntry& e) { return e.id == id; });
    return {};
}

Outcome Keystore::removePath(std::string_view id) {
    const PathEntry* p = findPath(id);
    if (!p) return invalidArg("InvalidCertificationPathID", "No certification path with this ID");
    if (!p->deletable) return factoryObject("certification path");
    // TLS assignment is checked before media signing, so a path listed in both reports the TLS
    // reason.
    if (listed(tlsAssignments, id)) {
        return invalidArg("ReferenceExists", "The certification path is assigned to the TLS server");
    }
    if (listed(mediaAssignments, id)) {
        return invalidArg("ReferenceExists", "The certification path is assigned to media signing");
    }
    if (listed(otherUses, id)) return invalidArg("ReferenceExists", "The certification path is in use");
    std::erase_if(paths, [&](const PathEntry& e) { return e.id == id; });
    return {};
}

// Returns false for an unknown key or one without a private key, even when certificates name it.
// Otherwise it returns true as soon as any certificate uses the key.
bool Keystore::keyBoundToCertificate(std::string_view keyId) const {
    const KeyEntry* k = findKey(keyId);
    if (!k || !k->hasPrivateKey) return false;
    return std::ranges::any_of(certs, [&](const CertEntry& c) { return c.keyId == keyId; });
}

// Loading runs keys, then certificates, then paths, because certificates look up their key and
// issuer, and paths look up their certificates. The first error stops loading and leaves the
// entries already added in place.
base::Result<void> Keystore::load(const Inventory& inventory, base::Time now) {
    for (const auto& k : inventory.keys) {
        if (auto r = addKey(k); !r) return base::wrapFail("inventory key " + base::quote(k.id), r.error());
    }
    for (const auto& c : inventory.certificates) {
        if (auto r = addCertificate(c, now); !r) {
            return base::wrapFail("inventory certificate " + base::quote(c.id), r.error());
        }
    }
    for (const auto& p : inventory.paths) {
        if (auto r = addPath(p); !r) return base::wrapFail("inventory path " + base::quote(p.id), r.error());
    }
    // Only the TLS assignments are checked against the loaded paths. The media and other-use lists
    // are copied as given.
    for (const auto& id : inventory.tlsServerAssignments) {
        if (!findPath(id)) return base::fail("TLS server assignment names unknown path " + base::quote(id));
    }
    tlsAssignments = inventory.tlsServerAssignments;
    mediaAssignments = inventory.mediaSigningAssignments;
    otherUses = inventory.otherUses;
    return {};
}

// Keys still generating, or without key material, are left out. Certificates are written as their
// DER bytes, so loading this output takes the stored-content branch of addCertificate and does not
// sign them again.
base::Json Keystore::resumeInventory() const {
    base::Json keyList = base::Json::array();
    for (const auto& k : keys) {
        if (k.status == "generating" || !k.key) continue;
        base::Json j{{"id", k.id},
                     {"alias", k.alias},
                     {"status", k.status},
                     {"has_private_key", k.hasPrivateKey},
                     {"externally_generated", k.externallyGenerated},
                     {"deletable", k.deletable}};
        // A key with a private key is written as PEM. If that conversion fails, the entry carries
        // neither the PEM nor the public-key field.
        if (k.hasPrivateKey) {
            if (auto pem = crypto::privateKeyPem(*k.key)) j["private_key_pem"] = *pem;
        } else {
            j["public_key_base64"] = base::base64Encode(k.publicKeyDer);
        }
        keyList.push_back(std::move(j));
    }
    base::Json certList = base::Json::array();
    for (const auto& c : certs) {
        certList.push_back(base::Json{{"id", c.id},
                                      {"alias", c.alias},
                                      {"key_id", c.keyId},
                                      {"content_base64", base::base64Encode(c.der)},
                                      {"deletable", c.deletable}});
    }
    base::Json pathList = base::Json::array();
    for (const auto& p : paths) {
        pathList.push_back(base::Json{
            {"id", p.id}, {"alias", p.alias}, {"certificate_ids", p.certificateIds}, {"deletable", p.deletable}});
    }
    base::Json out = base::Json::object();
    out["keys"] = std::move(keyList);
    out["certificates"] = std::move(certList);
    out["paths"] = std::move(pathList);
    out["tls_server_assignments"] = tlsAssignments;
    out["media_signing_assignments"] = mediaAssignments;
    out["other_uses"] = otherUses;
    return out;
}

// The chain follows the path's order, and its first certificate is the leaf whose key signs the
// handshake. The result is nullptr for an unknown or empty path, a missing or unparsable
// certificate, or a leaf key without private material.
std::shared_ptr<const TlsIdentity> Keystore::identityFor(std::string_view pathId) const {
    const PathEntry* path = findPath(pathId);
    if (!path || path->certificateIds.empty()) return nullptr;
    auto id = std::make_shared<TlsIdentity>();
    id->pathId = path->id;
    for (const auto& certId : path->certificateIds) {
        const CertEntry* cert = findCert(certId);
        if (!cert) return nullptr;
        auto x509 = crypto::parseCertificate(cert->der);
        if (!x509) return nullptr;
        // release() hands the X509 to the chain's pointer, which frees it with X509_free.
        id->chain.emplace_back(x509->release(), X509_free);
    }
    // This lookup cannot fail, because the loop above already found every certificate of the path.
    const CertEntry* leaf = findCert(path->certificateIds.front());
    const KeyEntry* key = findKey(leaf->keyId);
    if (!key || !key->hasPrivateKey || !key->key) return nullptr;
    id->key = key->key;
    return id;
}

// Each call makes a fresh P-256 key and a self-signed certificate with no extensions, valid from
// one day before `now` to 3650 days after. It sets no pathId, so this identity belongs to no path.
base::Result<std::shared_ptr<const TlsIdentity>> factoryIdentity(const std::string& commonName, base::Time now) {
    auto key = crypto::generateKey("ecc-p256");
    if (!key) return base::wrapFail("factory HTTPS key", key.error());
    crypto::CertificateParams params;
    // An empty common name becomes "factory".
    params.subject = {{"CN", commonName.empty() ? std::string("factory") : commonName}};
    params.notBefore = now.truncateToSecond() - std::chrono::hours(24);
    params.notAfter = now.truncateToSecond() + std::chrono::hours(24 * 3650);
    params.subjectKey = key->get();
    params.issuerKey = key->get();
    auto md = crypto::signatureDigest(crypto::defaultSignatureOid(**key), **key);
    if (!md) return base::fail("factory HTTPS certificate: " + md.error().text);
    params.digest = *md;
    auto der = crypto::makeCertificate(params);
    if (!der) return base::wrapFail("factory HTTPS certificate", der.error());
    auto x509 = crypto::parseCertificate(*der);
    if (!x509) return base::wrapFail("factory HTTPS certificate", x509.error());
    auto id = std::make_shared<TlsIdentity>();
    id->chain.emplace_back(x509->release(), X509_free);
    id->key = crypto::share(std::move(*key));
    return std::shared_ptr<const TlsIdentity>(std::move(id));
}

namespace {

// An ID needs 1 to 64 bytes and must not start with a digit, '-' or '.'. For example, "key1"
// passes, "1key" fails on its first byte, and "a b" fails at the space.
base::Result<void> checkId(std::string_view id) {
    if (id.empty() || id.size() > 64) return base::fail("an ID must have 1 to 64 characters");
    const unsigned char first = static_cast<unsigned char>(id.front());
    if (std::isdigit(first) || first == '-' || first == '.')
        return base::fail("an ID must not start with " + std::string(1, id.front()));
    for (char c : id) {
        const unsigned char u = static_cast<unsigned char>(c);
        // Only ASCII bytes are tested. A byte of 0x80 or above passes unchecked, so UTF-8 letters
        // are accepted without being validated.
        if (!std::isalnum(u) && c != '_' && c != '-' && c != '.' && u < 0x80) {
            return base::fail("an ID must be an XML NCName: " + base::quote(id));
        }
    }
    return {};
}

}  // namespace

base::Result<void> Keystore::addKey(const InventoryKey& k) {
    if (auto r = checkId(k.id); !r) return r;
    if (idTaken(k.id)) return base::fail("duplicate ID " + base::quote(k.id));
    // Any status other than ok, generating or corrupt is rejected. `generated` is false only for a
    // key loaded as generating.
    if (k.status != "ok" && k.status != "generating" && k.status != "corrupt") {
        return base::fail("key status must be ok, generating or corrupt");
    }
    KeyEntry e;
    e.id = k.id;
    e.alias = k.alias;
    e.status = k.status;
    e.hasPrivateKey = k.hasPrivateKey;
    e.externallyGenerated = k.externallyGenerated;
    e.deletable = k.deletable;
    e.generated = k.status != "generating";
    // Key material comes from the first source present: private key PEM, then public key DER, then
    // a new key of `k.algorithm`.
    auto key = !k.privateKeyPem.empty() ? crypto::parsePrivateKeyPem(k.privateKeyPem)
               : k.publicKeyDer         ? crypto::parsePublicKeyDer(*k.publicKeyDer)
                                        : crypto::generateKey(k.algorithm);
    if (!key) return base::fail(key.error());
    auto pub = crypto::publicKeyDer(**key);
    if (!pub) return base::fail(pub.error());
    // The stored algorithm describes the key actually parsed or generated, not the inventory's
    // `algorithm` text.
    e.algorithm = crypto::describeKey(**key);
    e.key = crypto::share(std::move(*key));
    e.publicKeyDer = std::move(*pub);
    keys.push_back(std::move(e));
    return {};
}

base::Result<void> Keystore::addCertificate(const InventoryCertificate& c, base::Time cameraNow) {
    if (auto r = checkId(c.id); !r) return r;
    if (idTaken(c.id)) return base::fail("duplicate ID " + base::quote(c.id));
    const KeyEntry* key = findKey(c.keyId);
    if (!key) return base::fail("unknown key " + base::quote(c.keyId));
    CertEntry e{c.id, c.alias, c.keyId, {}, c.deletable};
    // Given content is stored as it is, without parsing it or checking that it matches the named
    // key. The key only has to exist.
    if (c.content) {
        e.der = *c.content;
        certs.push_back(std::move(e));
        return {};
    }
    if (!key->key) return base::fail("key " + base::quote(c.keyId) + " has no key material");
    crypto::CertificateParams params;
    params.subject = {{"CN", c.commonName.empty() ? c.id : c.commonName}};
    // Validity is offset from camera time truncated to the second. For example, notBefore of -1h
    // and notAfter of 365 days at 12:00:00.7 give 11:00:00 and a year after 12:00:00.
    const base::Time now = cameraNow.truncateToSecond();
    params.notBefore = now + c.notBefore;
    params.notAfter = now + c.notAfter;
    params.subjectKey = key->key.get();
    crypto::UniqueX509 issuerCert;
    const EVP_PKEY* signer = key->key.get();
    // Without an issuer the certificate is self-signed with its own key. With one, the issuer must
    // already be in the store and its key must hold material, which is why certificates load in
    // inventory order.
    if (!c.issuer.empty()) {
        const CertEntry* issuer = findCert(c.issuer);
        if (!issuer) return base::fail("unknown issuer certificate " + base::quote(c.issuer));
        auto parsed = crypto::parseCertificate(issuer->der);
        if (!parsed) return base::wrapFail("issuer certificate " + base::quote(c.issuer), parsed.error());
        issuerCert = std::move(*parsed);
        const KeyEntry* issuerKey = findKey(issuer->keyId);
        if (!issuerKey || !issuerKey->key) return base::fail("issuer key has no key material");
        signer = issuerKey->key.get();
        params.issuerCert = issuerCert.get();
    }
    params.issuerKey = signer;
    // The default signature OID follows the signer's key, so a P-256 key issued by an RSA CA gets
    // an RSA signature.
    const std::string oid = c.signatureAlgorithm.empty() ? crypto::defaultSignatureOid(*signer) : c.signatureAlgorithm;
    auto md = crypto::signatureDigest(oid, *signer);
    if (!md) return base::fail(md.error().text);
    params.digest = *md;
    // A basic constraints extension is always added, with its CA flag from `c.ca`. A subject
    // alternative name is added only when DNS names or IP addresses were given.
    auto bc = crypto::basicConstraintsExtension(c.ca);
    if (!bc) return base::fail(bc.error());
    params.extensions.push_back(std::move(*bc));
    if (!c.dnsNames.empty() || !c.ipAddresses.empty()) {
        auto san = crypto::subjectAltNameExtension(c.dnsNames, c.ipAddresses);
        if (!san) return base::fail(san.error());
        params.extensions.push_back(std::move(*san));
    }
    auto der = crypto::makeCertificate(params);
    if (!der) return base::fail(der.error());
    e.der = std::move(*der);
    certs.push_back(std::move(e));
    return {};
}

// A path needs at least one certificate, and every certificate must already exist. The order is
// kept as given, and identityFor treats the first certificate as the leaf.
base::Result<void> Keystore::addPath(const InventoryPath& p) {
    if (auto r = checkId(p.id); !r) return r;
    if (idTaken(p.id)) return base::fail("duplicate ID " + base::quote(p.id));
    if (p.certificateIds.empty()) return base::fail("a path needs at least one certificate");
    for (const auto& id : p.certificateIds) {
        if (!findCert(id)) return base::fail("unknown certificate " + base::quote(id));
    }
    paths.push_back(PathEntry{p.id, p.alias, p.certificateIds, p.deletable});
    return {};
}

}  // namespace camsim
