// SPDX-License-Identifier: Apache-2.0
#include "trust/openssl.h"

#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/objects.h>

#include <climits>
#include <string>

namespace trust::detail {

// d2i takes a long length, so larger input is refused before the cast. Trailing bytes are caught
// by checking where d2i left `p`.
base::Result<UniqueX509> parseX509(base::ByteView der) {
    if (der.size() > static_cast<std::size_t>(LONG_MAX)) return base::fail("certificate too large");
    ERR_clear_error();
    const unsigned char* p = der.data();
    UniqueX509 cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert) return base::fail(drainOpenSslErrors("malformed certificate"));
    if (p != der.data() + der.size()) return base::fail("trailing data after certificate");
    return cert;
}

// With `out` null, i2d allocates the buffer; the bytes are copied out and then freed with
// OPENSSL_free.
base::Result<base::Bytes> encodeX509(const X509& cert) {
    ERR_clear_error();
    unsigned char* out = nullptr;
    const int n = i2d_X509(&cert, &out);
    if (n <= 0) return base::fail(drainOpenSslErrors("encode certificate"));
    base::Bytes der(out, out + n);
    OPENSSL_free(out);
    return der;
}

// Returns an empty string when the BIO cannot be made or printing fails, which cannot be told
// apart from an empty name.
std::string nameText(const X509_NAME* name) {
    UniqueBio bio(BIO_new(BIO_s_mem()));
    if (!bio) return {};
    // Removing ESC_MSB keeps bytes of 0x80 and above as they are, so UTF-8 text is not turned into
    // \XX escapes.
    constexpr unsigned long kFlags = XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB;
    if (X509_NAME_print_ex(bio.get(), name, 0, kFlags) < 0) return {};
    char* data = nullptr;
    // The pointer refers into the BIO's buffer, so the text is copied before the BIO is freed.
    const long n = BIO_get_mem_data(bio.get(), &data);
    return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

// RSA-PSS keys have their own base id and so take the default branch, reading as that number. DSA
// and Ed25519 keep Bits at 0.
PublicKeyInfo describePublicKey(const EVP_PKEY& key) {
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
            // If the group name cannot be read, Curve stays empty while Bits is still set.
            if (EVP_PKEY_get_group_name(&key, group, sizeof group, &len) == 1) {
                // Curves that have a NIST name read as that name, for example "prime256v1" as
                // "P-256". Other curves keep OpenSSL's group name.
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
    // The getters above can leave errors queued, and clearing them keeps them out of later
    // messages.
    ERR_clear_error();
    return info;
}

std::string signatureName(int nid, int pssDigest) {
    switch (nid) {
        case NID_sha256WithRSAEncryption:
            return "SHA256-RSA";
        case NID_sha384WithRSAEncryption:
            return "SHA384-RSA";
        case NID_sha512WithRSAEncryption:
            return "SHA512-RSA";
        case NID_sha1WithRSAEncryption:
        // Both OpenSSL identifiers for SHA-1 with RSA give the same name.
        case NID_sha1WithRSA:
            return "SHA1-RSA";
        case NID_md5WithRSAEncryption:
            return "MD5-RSA";
        case NID_ecdsa_with_SHA256:
            return "ECDSA-SHA256";
        case NID_ecdsa_with_SHA384:
            return "ECDSA-SHA384";
        case NID_ecdsa_with_SHA512:
            return "ECDSA-SHA512";
        case NID_ecdsa_with_SHA1:
            return "ECDSA-SHA1";
        case NID_dsaWithSHA1:
            return "DSA-SHA1";
        case NID_dsa_with_SHA256:
            return "DSA-SHA256";
        case NID_ED25519:
            return "Ed25519";
        case NID_rsassaPss:
            // RSA-PSS with any other digest, or with none given, falls through to its number.
            if (pssDigest == NID_sha256) return "SHA256-RSAPSS";
            if (pssDigest == NID_sha384) return "SHA384-RSAPSS";
            if (pssDigest == NID_sha512) return "SHA512-RSAPSS";
            break;
        default:
            break;
    }
    return std::to_string(nid);
}

}  // namespace trust::detail
