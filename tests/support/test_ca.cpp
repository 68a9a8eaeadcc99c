// SPDX-License-Identifier: Apache-2.0
#include "support/test_ca.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

#include "base/text.h"

namespace support {
namespace {

// Turns an OpenSSL free function, given as a template argument, into a stateless unique_ptr
// deleter. Each alias below then carries its free function in its type and stays the size of a
// plain pointer.
template <auto Free>
struct Deleter {
    template <class T>
    void operator()(T* p) const noexcept {
        Free(p);
    }
};
using UniqueX509 = std::unique_ptr<X509, Deleter<X509_free>>;
using UniqueX509Req = std::unique_ptr<X509_REQ, Deleter<X509_REQ_free>>;
using UniqueX509Ext = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;
using UniqueBio = std::unique_ptr<BIO, Deleter<BIO_free>>;
using UniqueBn = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using UniqueMdCtx = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;
// A stack of extensions owns its entries. pop_free frees each extension and then the stack, so one
// reset releases everything a request collected.
struct ExtStackDeleter {
    void operator()(STACK_OF(X509_EXTENSION) * s) const noexcept { sk_X509_EXTENSION_pop_free(s, X509_EXTENSION_free); }
};
using UniqueExtStack = std::unique_ptr<STACK_OF(X509_EXTENSION), ExtStackDeleter>;

// Every failure below ends here. It drains this thread's OpenSSL error queue into the message,
// each entry after "; ", so the runtime_error names OpenSSL's reasons and no stale errors remain
// for the next call.
[[noreturn]] void fail(std::string_view what) {
    std::string text = "test CA: " + std::string(what);
    // ERR_get_error returns 0 once the queue is empty, which ends the loop.
    while (const unsigned long e = ERR_get_error()) {
        char buf[256];
        // ERR_error_string_n truncates to the 256-byte buffer and always NUL-terminates, so `text
        // += buf` stays in bounds.
        ERR_error_string_n(e, buf, sizeof buf);
        text += "; ";
        text += buf;
    }
    throw std::runtime_error(text);
}

// Wraps each OpenSSL result test: a false condition throws with `what` plus the queued OpenSSL
// errors, so callers never see a half-built object.
void check(bool ok, std::string_view what) {
    if (!ok) fail(what);
}

// Takes ownership of a freshly generated key. Null becomes an exception, otherwise EVP_PKEY_free
// runs when the last Key copy sharing it goes away.
Key wrapKey(EVP_PKEY* p, std::string_view what) {
    check(p != nullptr, what);
    return Key(std::shared_ptr<evp_pkey_st>(p, EVP_PKEY_free));
}

// The pointer from BIO_get_mem_data points into the BIO's own buffer and is not terminated, so the
// n bytes are copied out before the caller frees the BIO.
std::string bioText(BIO* bio) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(n));
}

// With a null output pointer, i2d_X509 allocates a buffer of n bytes; it is copied into Bytes and
// released with OPENSSL_free, the allocator OpenSSL used.
base::Bytes certDer(X509* x) {
    unsigned char* out = nullptr;
    const int n = i2d_X509(x, &out);
    check(n > 0, "encode certificate");
    base::Bytes der(out, out + n);
    OPENSSL_free(out);
    return der;
}

// Cert keeps only DER bytes, so each operation that needs an X509 object parses it again here; a
// Cert whose bytes do not parse throws.
UniqueX509 parseCert(const base::Bytes& der) {
    const unsigned char* p = der.data();
    UniqueX509 x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    check(x != nullptr, "parse issuer certificate");
    return x;
}

// Example: "CN=cam1,OU=Cameras,O=Example" splits into three parts, and walking them backwards
// appends O, then OU, then CN at position -1, so the encoded order is O, OU, CN. Field names are
// trimmed, values are kept as written, and there is no escaping.
void setName(X509_NAME* name, std::string_view text) {
    // Written last RDN first, so the entries go in from the end.
    const auto parts = base::split(text, ",");
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        const auto eq = it->find('=');
        check(eq != std::string::npos, "name component without '=': " + *it);
        const std::string field(base::trimSpace(std::string_view(*it).substr(0, eq)));
        const std::string value = it->substr(eq + 1);
        check(X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_UTF8,
                                         reinterpret_cast<const unsigned char*>(value.data()),
                                         static_cast<int>(value.size()), -1, 0) == 1,
              "add name component " + field);
    }
}

// The context names both issuer and subject so that "hash" can read the subject's public key and
// "keyid" can read the issuer's key identifier. nodb means the value text cannot refer to
// configuration sections.
void addExt(X509* x, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, x, nullptr, nullptr, 0);
    UniqueX509Ext ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
    check(ext != nullptr, "build extension " + value);
    check(X509_add_ext(x, ext.get(), -1) == 1, "add extension");
}

// ASN1_TIME_set writes UTCTime for years 1950 to 2049 and GeneralizedTime outside them, so the
// encoding follows from the year alone.
void setTime(ASN1_TIME* (*get)(const X509*), X509* x, base::Time t) {
    // X509_getm_notBefore/After hand out the certificate's own field.
    check(ASN1_TIME_set(get(x), static_cast<time_t>(t.unixSeconds())) != nullptr, "set validity");
}

// Ed25519 and Ed448 sign the message directly, so X509_sign gets no digest and spec.digest is
// never looked up for them. Other keys go through a digest-sign context, so that PSS options can
// be set between init and signing.
void sign(X509* x, const Key& signer, const CertSpec& spec) {
    const int type = EVP_PKEY_get_base_id(signer.get());
    if (type == EVP_PKEY_ED25519 || type == EVP_PKEY_ED448) {
        check(X509_sign(x, signer.get(), nullptr) > 0, "sign certificate");
        return;
    }
    const EVP_MD* md = EVP_get_digestbyname(spec.digest.c_str());
    check(md != nullptr, "unknown digest " + spec.digest);
    UniqueMdCtx mctx(EVP_MD_CTX_new());
    check(mctx != nullptr, "allocate digest context");
    EVP_PKEY_CTX* pctx = nullptr;
    // pctx is filled in by EVP_DigestSignInit and belongs to mctx, so it is not freed on its own
    // and is only valid while mctx lives.
    check(EVP_DigestSignInit(mctx.get(), &pctx, md, nullptr, signer.get()) == 1, "start signature");
    if (spec.rsaPss) {
        // Only RSA keys accept PSS padding; rsaPss with an EC signer fails here and throws.
        check(EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1, "select PSS padding");
        // RSA_PSS_SALTLEN_DIGEST makes the salt as long as the digest, for example 32 bytes with
        // SHA256.
        check(EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1, "set PSS salt length");
    }
    check(X509_sign_ctx(x, mctx.get()) > 0, "sign certificate");
}

// Builds and signs a certificate. `issuer` is null for a self-signed one; `subjectName`, when set,
// replaces the subject the CertSpec names.
Cert build(X509* issuer, const Key& signer, const CertSpec& spec, EVP_PKEY* subjectPublic,
           const X509_NAME* subjectName = nullptr) {
    // The order matters. Subject comes before issuer, because a self-signed issuer name is copied
    // from it. The public key comes before the extensions, because the subject key identifier
    // hashes it. Signing comes last, because the signature covers every field set here.
    UniqueX509 x(X509_new());
    check(x != nullptr, "allocate certificate");
    check(X509_set_version(x.get(), X509_VERSION_3) == 1, "set version");

    UniqueBn serial;
    if (spec.serial) {
        BIGNUM* bn = nullptr;
        // BN_dec2bn returns how many characters it consumed, so zero, meaning no leading digit, is
        // refused.
        check(BN_dec2bn(&bn, spec.serial->c_str()) > 0, "parse serial " + *spec.serial);
        serial.reset(bn);
    } else {
        serial.reset(BN_new());
        // 64 random bits with the top bit forced to one, so the serial always has exactly 64
        // significant bits and is never zero.
        check(serial && BN_rand(serial.get(), 64, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY) == 1, "random serial");
    }
    // X509_get_serialNumber hands out the certificate's own INTEGER, which BN_to_ASN1_INTEGER
    // overwrites in place.
    check(BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x.get())) != nullptr, "set serial");

    if (subjectName) {
        // The request's name is copied with its encoding as it stands, not rebuilt from text.
        check(X509_set_subject_name(x.get(), subjectName) == 1, "copy request subject");
    } else {
        setName(X509_get_subject_name(x.get()), spec.subject);
    }
    if (issuer) {
        check(X509_set_issuer_name(x.get(), X509_get_subject_name(issuer)) == 1, "set issuer");
    } else {
        // For a self-signed certificate the issuer is a copy of the subject set just above.
        check(X509_set_issuer_name(x.get(), X509_get_subject_name(x.get())) == 1, "set issuer");
    }
    setTime(X509_getm_notBefore, x.get(), spec.notBefore);
    setTime(X509_getm_notAfter, x.get(), spec.notAfter);
    check(X509_set_pubkey(x.get(), subjectPublic) == 1, "set public key");

    // A self-signed certificate is its own issuer in the extension context.
    X509* ctxIssuer = issuer ? issuer : x.get();
    if (spec.ca) {
        // For example, pathLength 0 gives "critical,CA:TRUE,pathlen:0"; without pathLength the
        // suffix is empty.
        const std::string pathLength = spec.pathLength ? ",pathlen:" + std::to_string(*spec.pathLength) : "";
        addExt(x.get(), ctxIssuer, NID_basic_constraints, "critical,CA:TRUE" + pathLength);
    }
    // An explicit keyUsage wins. Otherwise a CA gets critical keyCertSign and cRLSign, and a leaf
    // gets non-critical digitalSignature. The literal "none" then skips the extension entirely.
    const std::string usage =
        !spec.keyUsage.empty() ? spec.keyUsage : (spec.ca ? "critical,keyCertSign,cRLSign" : "digitalSignature");
    if (usage != "none") addExt(x.get(), ctxIssuer, NID_key_usage, usage);
    if (!spec.extKeyUsage.empty()) addExt(x.get(), ctxIssuer, NID_ext_key_usage, spec.extKeyUsage);
    std::string san;
    for (const auto& d : spec.dnsNames) san += (san.empty() ? "DNS:" : ",DNS:") + d;
    for (const auto& ip : spec.ipAddresses) san += (san.empty() ? "IP:" : ",IP:") + ip;
    if (!san.empty()) addExt(x.get(), ctxIssuer, NID_subject_alt_name, san);
    // Every certificate built here gets a subject key identifier. Issuers built by this code can
    // therefore satisfy "keyid:always" below, which makes the authority key identifier step fail
    // when the issuer has none.
    addExt(x.get(), ctxIssuer, NID_subject_key_identifier, "hash");
    if (issuer) addExt(x.get(), ctxIssuer, NID_authority_key_identifier, "keyid:always");

    sign(x.get(), signer, spec);
    // The key is left empty; each caller decides which key, if any, the Cert carries.
    return Cert{certDer(x.get()), Key()};
}

}  // namespace

base::Time now() {
    // Certificates store whole seconds, so truncating makes a time from a CertSpec compare equal
    // after it is read back from the DER.
    return base::systemClock().now().truncateToSecond();
}

base::Time fromNow(std::chrono::seconds offset) {
    return now() + offset;
}

Key Key::rsa(int bits) {
    // EVP_PKEY_Q_keygen reads the RSA bit count as a size_t vararg, so the int must be cast or the
    // wrong width would be read.
    return wrapKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)), "generate RSA key");
}

Key Key::ec(std::string_view curve) {
    // The string_view may not be NUL-terminated, so a std::string copy supplies the C string
    // naming the curve group.
    const std::string name(curve);
    return wrapKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", name.c_str()), "generate EC key on " + name);
}

Key Key::ed25519() {
    return wrapKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), "generate Ed25519 key");
}

std::string Key::pem() const {
    check(m_pkey != nullptr, "empty key");
    UniqueBio bio(BIO_new(BIO_s_mem()));
    // PEM_write_bio_PrivateKey with no cipher writes an unencrypted PKCS#8 block; a null BIO
    // short-circuits before the write.
    check(bio && PEM_write_bio_PrivateKey(bio.get(), m_pkey.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "encode private key");
    return bioText(bio.get());
}

base::Bytes Key::publicDer() const {
    check(m_pkey != nullptr, "empty key");
    unsigned char* out = nullptr;
    // Same allocate, copy, free pattern as certDer, giving the SubjectPublicKeyInfo encoding.
    const int n = i2d_PUBKEY(m_pkey.get(), &out);
    check(n > 0, "encode public key");
    base::Bytes der(out, out + n);
    OPENSSL_free(out);
    return der;
}

std::string Cert::pem() const {
    auto x = parseCert(der);
    UniqueBio bio(BIO_new(BIO_s_mem()));
    check(bio && PEM_write_bio_X509(bio.get(), x.get()) == 1, "encode certificate PEM");
    return bioText(bio.get());
}

Cert selfSigned(const CertSpec& spec, Key key) {
    // key.get() is borrowed by build before the move on the next line, so the key is still owned
    // while signing.
    Cert c = build(nullptr, key, spec, key.get());
    c.key = std::move(key);
    return c;
}

Cert issue(const Cert& issuer, const CertSpec& spec, Key subjectKey) {
    // Signing needs the issuer's private key, which a Cert from issueForRequest lacks.
    check(static_cast<bool>(issuer.key), "issuer has no key");
    auto issuerX = parseCert(issuer.der);
    // Only the public half of subjectKey goes into the certificate; the whole key is then handed
    // to the result.
    Cert c = build(issuerX.get(), issuer.key, spec, subjectKey.get());
    c.key = std::move(subjectKey);
    return c;
}

Cert issueForRequest(const Cert& issuer, const CertSpec& spec, base::ByteView request) {
    check(static_cast<bool>(issuer.key), "issuer has no key");
    UniqueX509Req req;
    const std::string_view text(reinterpret_cast<const char*>(request.data()), request.size());
    // Any "-----BEGIN" in the bytes selects the PEM reader; everything else is treated as DER.
    if (text.find("-----BEGIN") != std::string_view::npos) {
        // BIO_new_mem_buf reads the request's bytes in place as a read-only BIO, without copying
        // them.
        UniqueBio bio(BIO_new_mem_buf(request.data(), static_cast<int>(request.size())));
        check(bio != nullptr, "read request");
        req.reset(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
    } else {
        const unsigned char* p = request.data();
        req.reset(d2i_X509_REQ(nullptr, &p, static_cast<long>(request.size())));
    }
    check(req != nullptr, "parse certificate request");
    // get0 returns a key owned by req, so req must stay alive through build, which it does as a
    // local.
    EVP_PKEY* pub = X509_REQ_get0_pubkey(req.get());
    check(pub != nullptr, "request public key");
    auto issuerX = parseCert(issuer.der);
    // Only the subject can come from the request; its extensions are never copied.
    return build(issuerX.get(), issuer.key, spec, pub,
                 spec.requestSubject ? X509_REQ_get_subject_name(req.get()) : nullptr);
}

std::string pemBundle(const std::vector<Cert>& certs) {
    std::string out;
    // Each certificate is parsed again by Cert::pem, so one bad DER entry throws for the whole
    // bundle.
    for (const auto& c : certs) out += c.pem();
    return out;
}

namespace {

base::Bytes requestWith(const Key& key, const EVP_MD* digest, std::string_view commonName,
                        const std::vector<std::string>& keyUsages) {
    UniqueX509Req req(X509_REQ_new());
    // Version value 0 is PKCS#10 version 1, the only defined one.
    check(req && X509_REQ_set_version(req.get(), 0) == 1, "new request");
    if (!commonName.empty()) {
        const std::string cn(commonName);
        // Length -1 makes OpenSSL measure the value up to its terminating NUL.
        check(X509_NAME_add_entry_by_txt(X509_REQ_get_subject_name(req.get()), "CN", MBSTRING_UTF8,
                                         reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0) == 1,
              "request subject");
    }
    // Each entry becomes a separate keyUsage extension, so two entries give the request two
    // keyUsage extensions.
    if (!keyUsages.empty()) {
        UniqueExtStack exts(sk_X509_EXTENSION_new_null());
        check(exts != nullptr, "allocate request extensions");
        for (const auto& usage : keyUsages) {
            X509V3_CTX ctx;
            X509V3_set_ctx_nodb(&ctx);
            // Only the request is set as context, since no certificate exists yet.
            X509V3_set_ctx(&ctx, nullptr, nullptr, req.get(), nullptr, 0);
            UniqueX509Ext ext(X509V3_EXT_conf_nid(nullptr, &ctx, NID_key_usage, usage.c_str()));
            check(ext != nullptr, "build request extension " + usage);
            // Once pushed, the stack owns the extension and release stops a double free. If the
            // push fails, check throws and the unique_ptr still frees it.
            check(sk_X509_EXTENSION_push(exts.get(), ext.get()) > 0, "collect request extension");
            ext.release();
        }
        // X509_REQ_add_extensions encodes the stack into a request attribute, so the stack is
        // still freed by exts at scope end.
        check(X509_REQ_add_extensions(req.get(), exts.get()) == 1, "add request extensions");
    }
    // The public key must be in the request before signing, because the signature covers it; a
    // null digest falls back to SHA-256.
    check(X509_REQ_set_pubkey(req.get(), key.get()) == 1 &&
              X509_REQ_sign(req.get(), key.get(), digest ? digest : EVP_sha256()) > 0,
          "sign request");
    unsigned char* out = nullptr;
    const int n = i2d_X509_REQ(req.get(), &out);
    check(n > 0, "encode request");
    base::Bytes der(out, out + n);
    OPENSSL_free(out);
    return der;
}

}  // namespace

base::Bytes makeRequest(const Key& key, const EVP_MD* digest, std::string_view commonName) {
    // No key-usage extensions, with the caller's digest.
    return requestWith(key, digest, commonName, {});
}

base::Bytes makeRequestWithKeyUsage(const Key& key, std::string_view commonName,
                                    const std::vector<std::string>& keyUsages) {
    // Always the default SHA-256 digest.
    return requestWith(key, nullptr, commonName, keyUsages);
}

}  // namespace support
