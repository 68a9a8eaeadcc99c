// SPDX-License-Identifier: Apache-2.0
#include "trust/issuance.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/text.h"
#include "trust/openssl.h"

namespace trust {
namespace {

using UniqueX509Req = std::unique_ptr<X509_REQ, detail::OpenSSLDeleter<X509_REQ_free>>;

// Adds the "parse X.509 certificate" prefix to parseX509's reason, and callers pass that text on
// unchanged.
base::Result<detail::UniqueX509> parse(base::ByteView der) {
    auto x = detail::parseX509(der);
    if (!x) return base::wrapFail("parse X.509 certificate", x.error());
    return x;
}

// With `out` null, i2d allocates the buffer itself; it is copied into Bytes and then released with
// OPENSSL_free. A length of zero or less is a failure.
base::Result<base::Bytes> encodePublicKey(X509_PUBKEY* key) {
    if (!key) return base::fail("no public key");
    unsigned char* out = nullptr;
    const int n = i2d_X509_PUBKEY(key, &out);
    if (n <= 0) return base::fail(detail::drainOpenSslErrors("encode public key"));
    base::Bytes der(out, out + n);
    OPENSSL_free(out);
    return der;
}

// Both address families as 16 bytes, IPv4 in its IPv4-mapped form, so the two spellings compare equal.
std::optional<std::array<std::uint8_t, 16>> ipBytes(std::string_view text) {
    const std::string s(text);
    std::array<std::uint8_t, 16> out{};
    std::array<std::uint8_t, 4> v4{};
    if (inet_pton(AF_INET, s.c_str(), v4.data()) == 1) {
        out[10] = 0xff;
        out[11] = 0xff;
        std::copy(v4.begin(), v4.end(), out.begin() + 12);
        return out;
    }
    if (inet_pton(AF_INET6, s.c_str(), out.data()) == 1) return out;
    return std::nullopt;
}

std::string dnsKey(std::string_view name) {
    // Strips only one trailing dot ("example.com." becomes "example.com") and lowercases ASCII
    // only.
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    return base::toLowerASCII(name);
}

// The caller has already normalised `name`, and `entry` is normalised here. With "*.example.com",
// "a.example.com" matches because the text after its first dot equals the text after "*.".
// "a.b.example.com" leaves "b.example.com" and fails, and "example.com" leaves "com" and fails. A
// pattern such as "f*.example.com" does not start with "*." and so is compared only as exact text.
bool dnsMatches(std::string_view entry, const std::string& name) {
    const std::string pattern = dnsKey(entry);
    if (pattern.empty() || name.empty()) return false;
    if (pattern == name) return true;
    if (!pattern.starts_with("*.") || pattern.size() == 2) return false;
    const auto dot = name.find('.');
    // A name with no dot, or one that starts with a dot, has no left-most label for the wildcard
    // to stand for.
    if (dot == std::string::npos || dot == 0) return false;
    return std::string_view(name).substr(dot + 1) == std::string_view(pattern).substr(2);
}

// A null key and every base id outside these five count as unknown.
bool knownKeyType(const EVP_PKEY* key) {
    if (!key) return false;
    switch (EVP_PKEY_get_base_id(key)) {
        case EVP_PKEY_RSA:
        case EVP_PKEY_RSA_PSS:
        case EVP_PKEY_EC:
        case EVP_PKEY_DSA:
        case EVP_PKEY_ED25519:
            return true;
        default:
            return false;
    }
}

}  // namespace

base::Result<base::Bytes> CertificatePublicKeyDER(base::ByteView certificate) {
    auto x = parse(certificate);
    if (!x) return base::fail(x.error());
    // The queue is cleared after parsing so that any error text comes from encoding alone.
    ERR_clear_error();
    return encodePublicKey(X509_get_X509_PUBKEY(x->get()));
}

// Applies the same size, parse and trailing-byte checks as parseReq, with the "parse PKCS#10
// request: " prefix that ParseCSR also uses.
base::Result<base::Bytes> RequestPublicKeyDER(base::ByteView request) {
    if (request.size() > static_cast<std::size_t>(LONG_MAX)) return base::fail("request too large");
    ERR_clear_error();
    const unsigned char* p = request.data();
    UniqueX509Req req(d2i_X509_REQ(nullptr, &p, static_cast<long>(request.size())));
    if (!req) return base::fail("parse PKCS#10 request: " + detail::drainOpenSslErrors("malformed request"));
    if (p != request.data() + request.size()) return base::fail("parse PKCS#10 request: trailing data after request");
    return encodePublicKey(X509_REQ_get_X509_PUBKEY(req.get()));
}

base::Result<bool> AllowsServerAuthentication(base::ByteView certificate) {
    auto x = parse(certificate);
    if (!x) return base::fail(x.error());
    // Caches the extensions; afterwards only recognised usages are set as bits.
    const std::uint32_t flags = X509_get_extension_flags(x->get());
    // A certificate with no extended key usage extension is not restricted.
    if (!(flags & EXFLAG_XKUSAGE)) return true;
    const std::uint32_t usages = X509_get_extended_key_usage(x->get());
    // The extension is present but lists only usages OpenSSL does not know, so no bit is set and
    // it is allowed.
    if (usages == 0) return true;
    return (usages & (XKU_SSL_SERVER | XKU_ANYEKU)) != 0;
}

bool NamesIdentity(const Certificate& certificate, std::string_view name) {
    // Once `name` parses as an address, only IP entries are compared and DNS entries are never
    // tried. An entry that does not parse yields nullopt and cannot equal `want`.
    if (auto want = ipBytes(name)) {
        for (const auto& entry : certificate.IPAddresses)
            if (ipBytes(entry) == want) return true;
        return false;
    }
    // With no DNS names the result is false; the subject's common name is not consulted.
    if (!certificate.DNSNames) return false;
    const std::string key = dnsKey(name);
    for (const auto& entry : *certificate.DNSNames)
        if (dnsMatches(entry, key)) return true;
    return false;
}

// Refusals are returned as text in a successful result, and only a parse failure is an error. The
// checks run in order: CA flag, key usage, key type, digest, then the signature itself.
base::Result<std::string> CheckSignedBy(base::ByteView subject, base::ByteView issuer) {
    auto child = parse(subject);
    if (!child) return base::fail(child.error());
    auto parent = parse(issuer);
    if (!parent) return base::fail(parent.error());
    X509* c = child->get();
    X509* p = parent->get();

    ERR_clear_error();
    const std::uint32_t flags = X509_get_extension_flags(p);
    // X509_get_version is zero-based, so X509_VERSION_3 is a v3 certificate; v1 and v2 issuers
    // skip the basic constraints check. The flags call also caches the extensions that
    // X509_get_key_usage reads.
    if (X509_get_version(p) == X509_VERSION_3 && !((flags & EXFLAG_BCONS) && (flags & EXFLAG_CA)))
        return std::string("issuer is not a certificate authority");
    if ((flags & EXFLAG_KUSAGE) && !(X509_get_key_usage(p) & KU_KEY_CERT_SIGN))
        return std::string("issuer key usage does not allow certificate signing");
    // The key is borrowed from `p` and not freed here.
    EVP_PKEY* key = X509_get0_pubkey(p);
    if (!knownKeyType(key)) {
        ERR_clear_error();
        return std::string("issuer public key algorithm is not supported");
    }

    int digest = NID_undef;
    // The queue is cleared on failure so its reasons do not leak into later messages.
    if (X509_get_signature_info(c, &digest, nullptr, nullptr, nullptr) != 1) {
        ERR_clear_error();
        return std::string("signature algorithm is not supported");
    }
    switch (digest) {
        case NID_md2:
        case NID_md5:
        case NID_md5_sha1:
        case NID_sha1:
            // The message names the signature algorithm by its OpenSSL short name.
            return std::string("signature algorithm ") + OBJ_nid2sn(X509_get_signature_nid(c)) + " is insecure";
        default:
            break;
    }
    if (X509_verify(c, key) != 1) {
        // Called without a fallback, so an empty queue yields the bare message.
        const std::string why = detail::drainOpenSslErrors();
        return why.empty() ? std::string("signature does not verify") : "signature does not verify: " + why;
    }
    // An empty reason means the issuer counts as the signer.
    return std::string();
}

}  // namespace trust
