// SPDX-License-Identifier: Apache-2.0
#pragma once

// The camera's own key and certificate handling over OpenSSL: key generation, self-signed and
// issued certificates, PKCS#10 requests. Independent of the client's certificate code.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "base/bytes.h"
#include "base/error.h"
#include "base/time.h"

namespace camsim::crypto {

struct FreePkey {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct FreeX509 {
    void operator()(X509* p) const { X509_free(p); }
};
struct FreeX509Req {
    void operator()(X509_REQ* p) const { X509_REQ_free(p); }
};
using UniquePkey = std::unique_ptr<EVP_PKEY, FreePkey>;
using UniqueX509 = std::unique_ptr<X509, FreeX509>;
using UniqueX509Req = std::unique_ptr<X509_REQ, FreeX509Req>;
// Keys are shared between the keystore, the TLS server and generation threads.
using SharedPkey = std::shared_ptr<EVP_PKEY>;

[[nodiscard]] SharedPkey share(UniquePkey key);
[[nodiscard]] UniqueX509 upRef(X509& cert);

// An error with the phrase and the drained OpenSSL error queue.
[[nodiscard]] base::Error opensslError(std::string_view phrase);

// "rsa-<bits>" (1024 to 8192), "ecc-p256", "ecc-p384", "ecc-p521".
[[nodiscard]] base::Result<UniquePkey> generateKey(std::string_view algorithm);
[[nodiscard]] base::Result<UniquePkey> generateRsa(int bits);
[[nodiscard]] base::Result<UniquePkey> generateEc(std::string_view curve);
// A PKCS#8 (or traditional) PEM private key.
[[nodiscard]] base::Result<UniquePkey> parsePrivateKeyPem(std::string_view pem);
// "rsa-2048", "ecc-p256", ...
[[nodiscard]] std::string describeKey(const EVP_PKEY& key);

[[nodiscard]] base::Result<base::Bytes> publicKeyDer(const EVP_PKEY& key);
[[nodiscard]] base::Result<UniquePkey> parsePublicKeyDer(base::ByteView der);
// PKCS#8 PEM, unencrypted: only for the state file a resumed simulator reads back.
[[nodiscard]] base::Result<std::string> privateKeyPem(const EVP_PKEY& key);

// The whole input must be one DER certificate.
[[nodiscard]] base::Result<UniqueX509> parseCertificate(base::ByteView der);
[[nodiscard]] base::Result<base::Bytes> certificateDer(const X509& cert);
// True when `cert`'s signature verifies with `issuer`'s public key.
[[nodiscard]] bool signedBy(const X509& cert, const X509& issuer);

// Why a signature algorithm cannot be used.
enum class SignatureProblem { Unsupported, KeyMismatch };
struct SignatureError {
    SignatureProblem problem;
    std::string text;
};
// The digest for a signature algorithm OID with this key.
[[nodiscard]] std::expected<const EVP_MD*, SignatureError> signatureDigest(std::string_view oid, const EVP_PKEY& key);
// The signature algorithm OID a key signs with by default (SHA-256).
[[nodiscard]] std::string defaultSignatureOid(const EVP_PKEY& key);

// One attribute of a distinguished name by its OpenSSL short name ("CN", "O", "C", ...).
struct NameEntry {
    std::string field;
    std::string value;
};

struct Extension {
    std::string oid;  // dotted
    bool critical = false;
    base::Bytes value;  // the DER inside the extension's OCTET STRING
};

struct CertificateParams {
    std::vector<NameEntry> subject;
    const X509* issuerCert = nullptr;  // its subject becomes the issuer; nullptr: self-signed
    base::Time notBefore;
    base::Time notAfter;
    std::vector<Extension> extensions;
    const EVP_PKEY* subjectKey = nullptr;
    const EVP_PKEY* issuerKey = nullptr;  // signs; nullptr: subjectKey
    const EVP_MD* digest = nullptr;
    int version = 3;
};

[[nodiscard]] base::Result<base::Bytes> makeCertificate(const CertificateParams& params);

struct RequestAttribute {
    std::string oid;
    base::Bytes value;  // DER of one attribute value
};

[[nodiscard]] base::Result<base::Bytes> makeCsr(const std::vector<NameEntry>& subject, const EVP_PKEY& key,
                                                const std::vector<Extension>& extensions,
                                                const std::vector<RequestAttribute>& attributes, const EVP_MD* digest);

// Encodings of the extensions the inventory generator uses.
[[nodiscard]] base::Result<Extension> subjectAltNameExtension(const std::vector<std::string>& dnsNames,
                                                              const std::vector<std::string>& ipAddresses);
[[nodiscard]] base::Result<Extension> basicConstraintsExtension(bool ca);
// A key usage value (DER BIT STRING) with one more bit set (1: nonRepudiation).
[[nodiscard]] base::Result<base::Bytes> keyUsageWithBit(base::ByteView value, int bit);

}  // namespace camsim::crypto
