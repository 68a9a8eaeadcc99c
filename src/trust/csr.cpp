// SPDX-License-Identifier: Apache-2.0
#include "trust/csr.h"

#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/objects.h>

#include <climits>
#include <memory>

#include "trust/openssl.h"

namespace trust {
namespace {

using detail::drainOpenSslErrors;
using detail::OpenSSLDeleter;
using detail::UniqueBio;
using UniqueX509Req = std::unique_ptr<X509_REQ, OpenSSLDeleter<X509_REQ_free>>;

base::Result<UniqueX509Req> parseReq(base::ByteView der) {
    if (der.size() > static_cast<std::size_t>(LONG_MAX)) return base::fail("request too large");
    ERR_clear_error();
    const unsigned char* p = der.data();
    UniqueX509Req req(d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size())));
    if (!req) return base::fail(drainOpenSslErrors("malformed request"));
    if (p != der.data() + der.size()) return base::fail("trailing data after request");
    return req;
}

std::string nameText(const X509_NAME* name) {
    UniqueBio bio(BIO_new(BIO_s_mem()));
    if (!bio) return {};
    constexpr unsigned long kFlags = XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB;
    if (X509_NAME_print_ex(bio.get(), name, 0, kFlags) < 0) return {};
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

PublicKeyInfo describeKey(const EVP_PKEY& key) {
    PublicKeyInfo info;
    switch (EVP_PKEY_get_base_id(&key)) {
        case EVP_PKEY_RSA:
            info.Algorithm = "RSA";
            info.Bits = EVP_PKEY_get_bits(&key);
            break;
        case EVP_PKEY_DSA:
            info.Algorithm = "DSA";
            break;
        case EVP_PKEY_EC: {
            info.Algorithm = "ECDSA";
            info.Bits = EVP_PKEY_get_bits(&key);
            char group[80] = {};
            size_t len = 0;
            if (EVP_PKEY_get_group_name(&key, group, sizeof group, &len) == 1) {
                const char* nist = EC_curve_nid2nist(OBJ_txt2nid(group));
                info.Curve = nist ? nist : group;
            }
            break;
        }
        case EVP_PKEY_ED25519:
            info.Algorithm = "Ed25519";
            break;
        default:
            info.Algorithm = std::to_string(EVP_PKEY_get_base_id(&key));
    }
    ERR_clear_error();
    return info;
}

std::string signatureName(int nid) {
    switch (nid) {
        case NID_sha256WithRSAEncryption:
            return "SHA256-RSA";
        case NID_sha384WithRSAEncryption:
            return "SHA384-RSA";
        case NID_sha512WithRSAEncryption:
            return "SHA512-RSA";
        case NID_sha1WithRSAEncryption:
            return "SHA1-RSA";
        case NID_ecdsa_with_SHA256:
            return "ECDSA-SHA256";
        case NID_ecdsa_with_SHA384:
            return "ECDSA-SHA384";
        case NID_ecdsa_with_SHA512:
            return "ECDSA-SHA512";
        case NID_ecdsa_with_SHA1:
            return "ECDSA-SHA1";
        case NID_ED25519:
            return "Ed25519";
        default:
            return std::to_string(nid);
    }
}

}  // namespace

base::Result<void> CSR::verifySignature() const {
    auto req = parseReq(DER);
    if (!req) return base::fail(req.error());
    ERR_clear_error();
    EVP_PKEY* key = X509_REQ_get0_pubkey(req->get());
    if (!key) return base::fail(drainOpenSslErrors("unreadable public key"));
    if (X509_REQ_verify(req->get(), key) != 1) return base::fail(drainOpenSslErrors("signature does not verify"));
    return {};
}

base::Result<CSR> ParseCSR(base::ByteView der) {
    auto req = parseReq(der);
    if (!req) return base::wrapFail("parse PKCS#10 request", req.error());
    CSR csr;
    csr.DER.assign(der.begin(), der.end());
    csr.Subject = nameText(X509_REQ_get_subject_name(req->get()));
    ERR_clear_error();
    const EVP_PKEY* key = X509_REQ_get0_pubkey(req->get());
    if (!key) return base::wrapFail("parse PKCS#10 request", base::Error(drainOpenSslErrors("malformed public key")));
    csr.PublicKey = describeKey(*key);
    csr.SignatureAlgorithm = signatureName(X509_REQ_get_signature_nid(req->get()));
    return csr;
}

}  // namespace trust
