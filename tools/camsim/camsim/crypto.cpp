// SPDX-License-Identifier: Apache-2.0
#include "camsim/crypto.h"

#include <charconv>
#include <climits>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include "base/text.h"

namespace camsim::crypto {
namespace {

// Adapts an OpenSSL free function into a stateless deleter, so each handle alias below releases
// its object with the matching free call and the unique_ptr stays pointer-sized.
template <class T, void (*F)(T*)>
struct Deleter {
    void operator()(T* p) const { F(p); }
};
using UniqueBio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using UniqueName = std::unique_ptr<X509_NAME, Deleter<X509_NAME, X509_NAME_free>>;
using UniqueExt = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;
using UniqueObj = std::unique_ptr<ASN1_OBJECT, Deleter<ASN1_OBJECT, ASN1_OBJECT_free>>;
using UniqueOctets = std::unique_ptr<ASN1_OCTET_STRING, Deleter<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>>;
using UniqueBn = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using UniqueCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using UniqueGeneralNames = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, GENERAL_NAMES_free>>;
using UniqueBasicConstraints = std::unique_ptr<BASIC_CONSTRAINTS, Deleter<BASIC_CONSTRAINTS, BASIC_CONSTRAINTS_free>>;
using UniqueAsn1Type = std::unique_ptr<ASN1_TYPE, Deleter<ASN1_TYPE, ASN1_TYPE_free>>;

// Pops and frees every extension before the stack itself. makeCsr releases each pushed extension
// to the stack, so a plain stack free would leak them.
void freeExtStack(STACK_OF(X509_EXTENSION) * s) {
    sk_X509_EXTENSION_pop_free(s, X509_EXTENSION_free);
}
using UniqueExtStack = std::unique_ptr<STACK_OF(X509_EXTENSION), Deleter<STACK_OF(X509_EXTENSION), freeExtStack>>;

// Each entry is appended at the end (location -1) as a new RDN in the given order, with its value
// taken as UTF-8. An unknown field name fails with OpenSSL's queued errors. The size check is
// there because the OpenSSL call takes an int length.
base::Result<UniqueName> buildName(const std::vector<NameEntry>& entries) {
    UniqueName name(X509_NAME_new());
    if (!name) return base::fail(opensslError("allocate name"));
    for (const auto& e : entries) {
        if (e.value.size() > INT_MAX) return base::fail("name attribute too long");
        if (X509_NAME_add_entry_by_txt(name.get(), e.field.c_str(), MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(e.value.data()),
                                       static_cast<int>(e.value.size()), -1, 0) != 1) {
            return base::fail(opensslError("name attribute " + e.field));
        }
    }
    return name;
}

// The OID must be in dotted numeric form, because no_name is 1. The value is the extension's
// already-encoded DER content and is wrapped as it is, without checks. The create call copies both
// the object and the octets, so the local handles free the originals on every return.
base::Result<UniqueExt> buildExtension(const Extension& ext) {
    UniqueObj obj(OBJ_txt2obj(ext.oid.c_str(), 1));
    if (!obj) return base::fail(opensslError("extension OID " + base::quote(ext.oid)));
    UniqueOctets octets(ASN1_OCTET_STRING_new());
    if (!octets || ext.value.size() > INT_MAX ||
        ASN1_OCTET_STRING_set(octets.get(), ext.value.data(), static_cast<int>(ext.value.size())) != 1) {
        return base::fail(opensslError("extension value"));
    }
    UniqueExt out(X509_EXTENSION_create_by_OBJ(nullptr, obj.get(), ext.critical ? 1 : 0, octets.get()));
    if (!out) return base::fail(opensslError("extension " + ext.oid));
    return out;
}

// ASN1_TIME_set picks UTCTime for years 1950–2049 and GeneralizedTime outside that range, so
// certificates far in the future still encode.
base::Result<void> setTime(ASN1_TIME* field, base::Time t) {
    if (!ASN1_TIME_set(field, static_cast<time_t>(t.unixSeconds()))) return base::fail(opensslError("set validity"));
    return {};
}

// Writes 16 random bytes into the certificate's existing serial field. Clearing the top bit keeps
// the DER INTEGER positive with no leading zero byte. Setting the low bit makes the first byte
// non-zero, so the serial always encodes as 16 bytes. For example, a first byte of 0x80 becomes
// 0x00 and then 0x01.
base::Result<void> setRandomSerial(X509* cert) {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return base::fail(opensslError("serial number"));
    bytes[0] &= 0x7f;
    bytes[0] |= 0x01;  // positive and full length
    UniqueBn bn(BN_bin2bn(bytes, sizeof bytes, nullptr));
    if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert))) {
        return base::fail(opensslError("serial number"));
    }
    return {};
}

// With a null output pointer, the i2d encoder allocates the buffer itself. Its bytes are copied
// into Bytes and then freed with OPENSSL_free. A length of zero or less counts as failure.
template <class T, int (*I2d)(const T*, unsigned char**)>
base::Result<base::Bytes> toDer(const T& obj, std::string_view what) {
    unsigned char* out = nullptr;
    const int len = I2d(&obj, &out);
    if (len <= 0) return base::fail(opensslError(std::string("encode ") + std::string(what)));
    base::Bytes der(out, out + len);
    OPENSSL_free(out);
    return der;
}

// These wrappers give each OpenSSL encoder an ordinary function with the exact const signature
// that toDer's function-pointer template parameter needs.
int i2dX509(const X509* x, unsigned char** out) {
    return i2d_X509(x, out);
}
int i2dReq(const X509_REQ* x, unsigned char** out) {
    return i2d_X509_REQ(x, out);
}
int i2dPubkey(const EVP_PKEY* k, unsigned char** out) {
    return i2d_PUBKEY(k, out);
}
int i2dGeneralNames(const GENERAL_NAMES* g, unsigned char** out) {
    return i2d_GENERAL_NAMES(g, out);
}
int i2dBasicConstraints(const BASIC_CONSTRAINTS* b, unsigned char** out) {
    return i2d_BASIC_CONSTRAINTS(b, out);
}

}  // namespace

// Moves ownership into a shared handle that calls EVP_PKEY_free when the last copy goes away; the
// unique handle passed in is left empty.
SharedPkey share(UniquePkey key) {
    return SharedPkey(key.release(), EVP_PKEY_free);
}

// Takes an extra reference before wrapping the certificate. The returned handle and the existing
// owner then each drop their own reference, and neither frees the certificate under the other.
UniqueX509 upRef(X509& cert) {
    X509_up_ref(&cert);
    return UniqueX509(&cert);
}

// Drains the calling thread's whole OpenSSL error queue into the text, for example "sign
// certificate: <first>; <second>". With an empty queue the result is the phrase alone. This is why
// most callers clear the queue first: otherwise an older, unrelated error would be reported.
base::Error opensslError(std::string_view phrase) {
    std::string text(phrase);
    bool first = true;
    while (unsigned long code = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        text += first ? ": " : "; ";
        text += buf;
        first = false;
    }
    return base::Error(std::move(text));
}

// The bit count is not range-checked here; generateKey limits it to 1024–8192 before calling.
base::Result<UniquePkey> generateRsa(int bits) {
    ERR_clear_error();
    UniquePkey key(EVP_RSA_gen(static_cast<unsigned>(bits)));
    if (!key) return base::fail(opensslError("generate RSA key"));
    return key;
}

// Accepts the common aliases and maps them to OpenSSL curve names, so "P-384" becomes "secp384r1".
// Any other curve fails as Unsupported before OpenSSL is touched, and the message quotes the name
// as given.
base::Result<UniquePkey> generateEc(std::string_view curve) {
    std::string name(curve);
    if (name == "secp256r1" || name == "P-256") name = "prime256v1";
    if (name == "P-384") name = "secp384r1";
    if (name == "P-521") name = "secp521r1";
    if (name != "prime256v1" && name != "secp384r1" && name != "secp521r1") {
        return base::fail("unsupported elliptic curve " + base::quote(curve), base::ErrorKind::Unsupported);
    }
    ERR_clear_error();
    UniquePkey key(EVP_EC_gen(name.c_str()));
    if (!key) return base::fail(opensslError("generate EC key"));
    return key;
}

// "rsa-" must be followed only by decimal digits in 1024–8192. "rsa-2048" gives 2048 bits.
// "rsa-2048x" fails because parsing stops before the end. "rsa-" with no digits fails in
// from_chars. Only the three listed "ecc-p" names are accepted; anything else is Unsupported.
base::Result<UniquePkey> generateKey(std::string_view algorithm) {
    if (algorithm.starts_with("rsa-")) {
        int bits = 0;
        const auto digits = algorithm.substr(4);
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
        if (ec != std::errc() || end != digits.data() + digits.size() || bits < 1024 || bits > 8192) {
            return base::fail("unsupported RSA key length " + base::quote(digits), base::ErrorKind::Unsupported);
        }
        return generateRsa(bits);
    }
    if (algorithm == "ecc-p256") return generateEc("prime256v1");
    if (algorithm == "ecc-p384") return generateEc("secp384r1");
    if (algorithm == "ecc-p521") return generateEc("secp521r1");
    return base::fail("unknown key algorithm " + base::quote(algorithm), base::ErrorKind::Unsupported);
}

// Reads from a read-only memory BIO over the caller's text, which only has to live for this call.
// Only the first private key in the text is returned.
base::Result<UniquePkey> parsePrivateKeyPem(std::string_view pem) {
    ERR_clear_error();
    if (pem.size() > INT_MAX) return base::fail("private key PEM too long");
    UniqueBio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return base::fail(opensslError("read private key"));
    UniquePkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (!key) return base::fail(opensslError("read private key"));
    return key;
}

// Produces names in the same form generateKey accepts, from the key's bit size. A P-256 key has
// 256 bits and gives "ecc-p256", a P-521 key gives "ecc-p521", and a key that is neither RSA nor
// EC gives "other".
std::string describeKey(const EVP_PKEY& key) {
    const int bits = EVP_PKEY_get_bits(&key);
    if (EVP_PKEY_is_a(&key, "RSA")) return "rsa-" + std::to_string(bits);
    if (EVP_PKEY_is_a(&key, "EC")) return "ecc-p" + std::to_string(bits);
    return "other";
}

// Encodes the public half as a DER SubjectPublicKeyInfo, the form Key::publicKeyDer holds.
base::Result<base::Bytes> publicKeyDer(const EVP_PKEY& key) {
    return toDer<EVP_PKEY, i2dPubkey>(key, "public key");
}

// The buffer must hold exactly one SubjectPublicKeyInfo. A valid key followed by even one extra
// byte fails, because d2i leaves p short of the end.
base::Result<UniquePkey> parsePublicKeyDer(base::ByteView der) {
    ERR_clear_error();
    if (der.empty() || der.size() > INT_MAX) return base::fail("public key has a bad length");
    const unsigned char* p = der.data();
    UniquePkey key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
    if (!key) return base::fail(opensslError("parse public key"));
    if (p != der.data() + der.size()) return base::fail("parse public key: trailing bytes");
    return key;
}

// Writes unencrypted PKCS#8 PEM, since no cipher is given. The text is copied out before the BIO
// is freed, because the data pointer points into the BIO's own memory.
base::Result<std::string> privateKeyPem(const EVP_PKEY& key) {
    ERR_clear_error();
    UniqueBio bio(BIO_new(BIO_s_mem()));
    if (!bio) return base::fail(opensslError("write private key"));
    if (PEM_write_bio_PrivateKey(bio.get(), &key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        return base::fail(opensslError("write private key"));
    }
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    if (n <= 0 || !data) return base::fail("write private key: empty output");
    return std::string(data, static_cast<std::size_t>(n));
}

// Same whole-buffer rule as parsePublicKeyDer: one DER certificate, no trailing bytes. Empty input
// is rejected before OpenSSL is called.
base::Result<UniqueX509> parseCertificate(base::ByteView der) {
    ERR_clear_error();
    if (der.empty()) return base::fail("empty certificate");
    if (der.size() > INT_MAX) return base::fail("certificate too long");
    const unsigned char* p = der.data();
    UniqueX509 cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert) return base::fail(opensslError("parse certificate"));
    if (p != der.data() + der.size()) return base::fail("parse certificate: trailing bytes after the certificate");
    return cert;
}

base::Result<base::Bytes> certificateDer(const X509& cert) {
    return toDer<X509, i2dX509>(cert, "certificate");
}

// Checks only that the issuer's public key verifies the certificate's signature; names, validity
// dates and constraints are not compared. The error queue is cleared on every path, so a failed
// check cannot leak into a later opensslError message.
bool signedBy(const X509& cert, const X509& issuer) {
    EVP_PKEY* pub = X509_get0_pubkey(&issuer);
    if (!pub) {
        ERR_clear_error();
        return false;
    }
    const bool ok = X509_verify(const_cast<X509*>(&cert), pub) == 1;
    ERR_clear_error();
    return ok;
}

// Maps a signature algorithm OID to its digest and checks the key family against the OID's rsa
// flag. For example, "1.2.840.10045.4.3.2" gives SHA-256 with an EC key but KeyMismatch with an
// RSA key. An OID not in the table is Unsupported.
std::expected<const EVP_MD*, SignatureError> signatureDigest(std::string_view oid, const EVP_PKEY& key) {
    struct Known {
        std::string_view oid;
        bool rsa;
        const EVP_MD* (*md)();
    };
    static const Known kKnown[] = {
        {"1.2.840.113549.1.1.5", true, EVP_sha1},    {"1.2.840.113549.1.1.11", true, EVP_sha256},
        {"1.2.840.113549.1.1.12", true, EVP_sha384}, {"1.2.840.113549.1.1.13", true, EVP_sha512},
        {"1.2.840.10045.4.1", false, EVP_sha1},      {"1.2.840.10045.4.3.2", false, EVP_sha256},
        {"1.2.840.10045.4.3.3", false, EVP_sha384},  {"1.2.840.10045.4.3.4", false, EVP_sha512},
    };
    for (const auto& k : kKnown) {
        if (k.oid != oid) continue;
        const bool keyIsRsa = EVP_PKEY_is_a(&key, "RSA");
        const bool keyIsEc = EVP_PKEY_is_a(&key, "EC");
        if ((k.rsa && !keyIsRsa) || (!k.rsa && !keyIsEc)) {
            return std::unexpected(SignatureError{SignatureProblem::KeyMismatch,
                                                  "the key cannot sign with algorithm " + std::string(oid)});
        }
        return k.md();
    }
    return std::unexpected(
        SignatureError{SignatureProblem::Unsupported, "signature algorithm " + std::string(oid) + " is not supported"});
}

// RSA keys get the RSA/SHA-256 OID; every other key gets the EC/SHA-256 OID. signatureDigest
// accepts that OID only when the key is EC.
std::string defaultSignatureOid(const EVP_PKEY& key) {
    return EVP_PKEY_is_a(&key, "RSA") ? "1.2.840.113549.1.1.11" : "1.2.840.10045.4.3.2";
}

// version is the human number, so 3 is stored as 2. Without issuerCert, the issuer name equals the
// subject, making the certificate self-issued. Without issuerKey, it is signed by subjectKey,
// which must then hold a private key. Extensions are added in the given order, unchecked, and the
// result is re-encoded as DER.
base::Result<base::Bytes> makeCertificate(const CertificateParams& params) {
    ERR_clear_error();
    if (!params.subjectKey || !params.digest) return base::fail("certificate needs a key and a digest");
    UniqueX509 cert(X509_new());
    if (!cert) return base::fail(opensslError("allocate certificate"));
    if (X509_set_version(cert.get(), params.version - 1) != 1) return base::fail(opensslError("set version"));
    if (auto r = setRandomSerial(cert.get()); !r) return base::fail(r.error());
    auto subject = buildName(params.subject);
    if (!subject) return base::fail(subject.error());
    const X509_NAME* issuer = params.issuerCert ? X509_get_subject_name(params.issuerCert) : subject->get();
    if (X509_set_subject_name(cert.get(), subject->get()) != 1 || X509_set_issuer_name(cert.get(), issuer) != 1) {
        return base::fail(opensslError("set names"));
    }
    if (auto r = setTime(X509_getm_notBefore(cert.get()), params.notBefore); !r) return base::fail(r.error());
    if (auto r = setTime(X509_getm_notAfter(cert.get()), params.notAfter); !r) return base::fail(r.error());
    if (X509_set_pubkey(cert.get(), const_cast<EVP_PKEY*>(params.subjectKey)) != 1) {
        return base::fail(opensslError("set public key"));
    }
    for (const auto& e : params.extensions) {
        auto ext = buildExtension(e);
        if (!ext) return base::fail(ext.error());
        if (X509_add_ext(cert.get(), ext->get(), -1) != 1) return base::fail(opensslError("add extension " + e.oid));
    }
    // The signer's key must match the issuer's public key, or the result will fail signedBy
    // against that issuer.
    const EVP_PKEY* signer = params.issuerKey ? params.issuerKey : params.subjectKey;
    if (X509_sign(cert.get(), const_cast<EVP_PKEY*>(signer), params.digest) <= 0) {
        return base::fail(opensslError("sign certificate"));
    }
    return certificateDer(*cert);
}

// Request version field 0 is the only one defined (v1). Every extension goes into one
// extensionRequest attribute. The request is signed with the same key whose public part it
// carries.
base::Result<base::Bytes> makeCsr(const std::vector<NameEntry>& subject, const EVP_PKEY& key,
                                  const std::vector<Extension>& extensions,
                                  const std::vector<RequestAttribute>& attributes, const EVP_MD* digest) {
    ERR_clear_error();
    UniqueX509Req req(X509_REQ_new());
    if (!req) return base::fail(opensslError("allocate request"));
    if (X509_REQ_set_version(req.get(), 0) != 1) return base::fail(opensslError("set request version"));
    auto name = buildName(subject);
    if (!name) return base::fail(name.error());
    if (X509_REQ_set_subject_name(req.get(), name->get()) != 1) return base::fail(opensslError("set request subject"));
    if (X509_REQ_set_pubkey(req.get(), const_cast<EVP_PKEY*>(&key)) != 1) {
        return base::fail(opensslError("set request key"));
    }
    if (!extensions.empty()) {
        UniqueExtStack stack(sk_X509_EXTENSION_new_null());
        if (!stack) return base::fail(opensslError("allocate extensions"));
        for (const auto& e : extensions) {
            auto ext = buildExtension(e);
            if (!ext) return base::fail(ext.error());
            // If the push fails, ext still owns the extension and frees it. After a successful
            // push, the stack owns it, so it is released to avoid a double free.
            if (!sk_X509_EXTENSION_push(stack.get(), ext->get())) return base::fail(opensslError("add extension"));
            (void)ext->release();
        }
        if (X509_REQ_add_extensions(req.get(), stack.get()) != 1) return base::fail(opensslError("add extensions"));
    }
    // Each attribute value must be exactly one DER value. It is parsed into an ASN1_TYPE, and the
    // parsed content is handed back to OpenSSL for the request.
    for (const auto& a : attributes) {
        UniqueObj obj(OBJ_txt2obj(a.oid.c_str(), 1));
        if (!obj) return base::fail(opensslError("attribute OID " + base::quote(a.oid)));
        const unsigned char* p = a.value.data();
        UniqueAsn1Type value(d2i_ASN1_TYPE(nullptr, &p, static_cast<long>(a.value.size())));
        if (!value || p != a.value.data() + a.value.size()) {
            return base::fail(opensslError("attribute value of " + a.oid + " is not one DER value"));
        }
        // Note: with length -1 OpenSSL copies the value as the given ASN.1 type (a SEQUENCE keeps its
        // whole encoding), so any single DER value round-trips.
        const void* data = value->type == V_ASN1_BOOLEAN ? (value->value.boolean ? value.get() : nullptr)
                                                         : static_cast<const void*>(value->value.ptr);
        // An ASN1_TYPE holds a BOOLEAN as an int rather than a pointer, so true is passed as any
        // non-null pointer and false as null. This is how OpenSSL sets a BOOLEAN from a data
        // pointer.
        if (X509_REQ_add1_attr_by_OBJ(req.get(), obj.get(), value->type, static_cast<const unsigned char*>(data), -1) !=
            1) {
            return base::fail(opensslError("add attribute " + a.oid));
        }
    }
    if (X509_REQ_sign(req.get(), const_cast<EVP_PKEY*>(&key), digest) <= 0) {
        return base::fail(opensslError("sign request"));
    }
    return toDer<X509_REQ, i2dReq>(*req, "request");
}

// All DNS names come first, then all IP addresses, each group in the given order. The value is the
// DER GeneralNames, marked non-critical. IP text goes through a2i_IPADDRESS, which accepts IPv4
// and IPv6 literals; anything else fails the whole extension.
base::Result<Extension> subjectAltNameExtension(const std::vector<std::string>& dnsNames,
                                                const std::vector<std::string>& ipAddresses) {
    ERR_clear_error();
    UniqueGeneralNames names(GENERAL_NAMES_new());
    if (!names) return base::fail(opensslError("allocate names"));
    for (const auto& dns : dnsNames) {
        // Until set0_value, gn and s are owned separately and freed separately; freeing null is
        // harmless.
        GENERAL_NAME* gn = GENERAL_NAME_new();
        ASN1_IA5STRING* s = ASN1_IA5STRING_new();
        if (!gn || !s || ASN1_STRING_set(s, dns.data(), static_cast<int>(dns.size())) != 1) {
            GENERAL_NAME_free(gn);
            ASN1_IA5STRING_free(s);
            return base::fail(opensslError("DNS name"));
        }
        // From here gn owns s. After a successful push the stack owns gn, so only a failed push
        // frees gn by hand.
        GENERAL_NAME_set0_value(gn, GEN_DNS, s);
        if (!sk_GENERAL_NAME_push(names.get(), gn)) {
            GENERAL_NAME_free(gn);
            return base::fail(opensslError("DNS name"));
        }
    }
    for (const auto& ip : ipAddresses) {
        ASN1_OCTET_STRING* octets = a2i_IPADDRESS(ip.c_str());
        if (!octets) return base::fail(opensslError("IP address " + base::quote(ip)));
        GENERAL_NAME* gn = GENERAL_NAME_new();
        if (!gn) {
            ASN1_OCTET_STRING_free(octets);
            return base::fail(opensslError("IP address"));
        }
        // As with the DNS names, gn takes ownership of octets here, and the stack takes gn once
        // the push succeeds.
        GENERAL_NAME_set0_value(gn, GEN_IPADD, octets);
        if (!sk_GENERAL_NAME_push(names.get(), gn)) {
            GENERAL_NAME_free(gn);
            return base::fail(opensslError("IP address"));
        }
    }
    auto der = toDer<GENERAL_NAMES, i2dGeneralNames>(*names, "subject alternative names");
    if (!der) return base::fail(der.error());
    return Extension{"2.5.29.17", false, std::move(*der)};
}

// Always marked critical, with no path length. True is encoded as 0xFF. False is a DEFAULT value
// and is left out, so ca=false encodes as an empty SEQUENCE.
base::Result<Extension> basicConstraintsExtension(bool ca) {
    ERR_clear_error();
    UniqueBasicConstraints bc(BASIC_CONSTRAINTS_new());
    if (!bc) return base::fail(opensslError("allocate basic constraints"));
    bc->ca = ca ? 0xFF : 0;
    auto der = toDer<BASIC_CONSTRAINTS, i2dBasicConstraints>(*bc, "basic constraints");
    if (!der) return base::fail(der.error());
    return Extension{"2.5.29.19", true, std::move(*der)};
}

// Decodes a KeyUsage BIT STRING, sets one bit and re-encodes it. Bits count from the most
// significant bit of the first byte, so bit 5 is mask 0x04 in byte 0; setting a bit past the end
// grows the string. Empty input is rejected before decoding.
base::Result<base::Bytes> keyUsageWithBit(base::ByteView value, int bit) {
    ERR_clear_error();
    if (value.empty() || value.size() > INT_MAX) return base::fail("key usage has a bad length");
    const unsigned char* p = value.data();
    std::unique_ptr<ASN1_BIT_STRING, Deleter<ASN1_BIT_STRING, ASN1_BIT_STRING_free>> bits(
        d2i_ASN1_BIT_STRING(nullptr, &p, static_cast<long>(value.size())));
    if (!bits) return base::fail(opensslError("parse key usage"));
    if (ASN1_BIT_STRING_set_bit(bits.get(), bit, 1) != 1) return base::fail(opensslError("set key usage bit"));
    unsigned char* out = nullptr;
    const int len = i2d_ASN1_BIT_STRING(bits.get(), &out);
    if (len <= 0) return base::fail(opensslError("encode key usage"));
    base::Bytes der(out, out + len);
    OPENSSL_free(out);
    return der;
}

}  // namespace camsim::crypto
