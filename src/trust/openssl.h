// SPDX-License-Identifier: Apache-2.0
// RAII handles and error reporting for the OpenSSL objects trust works with. Internal to trust.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "net/openssl_error.h"
#include "trust/csr.h"

namespace trust::detail {

using net::detail::drainOpenSslErrors;

template <auto Free>
struct OpenSSLDeleter {
    template <class T>
    void operator()(T* p) const noexcept {
        Free(p);
    }
};

using UniqueX509 = std::unique_ptr<X509, OpenSSLDeleter<X509_free>>;
using UniqueX509Store = std::unique_ptr<X509_STORE, OpenSSLDeleter<X509_STORE_free>>;
using UniqueX509StoreCtx = std::unique_ptr<X509_STORE_CTX, OpenSSLDeleter<X509_STORE_CTX_free>>;
using UniqueEvpPkey = std::unique_ptr<EVP_PKEY, OpenSSLDeleter<EVP_PKEY_free>>;
using UniqueBio = std::unique_ptr<BIO, OpenSSLDeleter<BIO_free>>;
using UniqueGeneralNames = std::unique_ptr<GENERAL_NAMES, OpenSSLDeleter<GENERAL_NAMES_free>>;
using UniqueSslCtx = std::unique_ptr<SSL_CTX, OpenSSLDeleter<SSL_CTX_free>>;

// Owns a stack of X509 together with its elements.
struct X509StackDeleter {
    void operator()(STACK_OF(X509) * s) const noexcept { sk_X509_pop_free(s, X509_free); }
};
using UniqueX509Stack = std::unique_ptr<STACK_OF(X509), X509StackDeleter>;

// Parses exactly one DER certificate; trailing bytes are an error. The error text carries
// OpenSSL's reason.
[[nodiscard]] base::Result<UniqueX509> parseX509(base::ByteView der);

// RFC 2253 as OpenSSL renders it, except that non-ASCII text stays readable UTF-8 instead of \XX
// escapes.
[[nodiscard]] std::string nameText(const X509_NAME* name);

// Algorithm, exact size and curve of a certificate's or a request's public key.
[[nodiscard]] PublicKeyInfo describePublicKey(const EVP_PKEY& key);

// "SHA256-RSA", "ECDSA-SHA384", ... for a signature algorithm; `pssDigest` names the hash of an
// RSA-PSS signature (it lives in the parameters). Unknown algorithms read as their number.
[[nodiscard]] std::string signatureName(int nid, int pssDigest = NID_undef);

// The DER encoding of a parsed certificate.
[[nodiscard]] base::Result<base::Bytes> encodeX509(const X509& cert);

}  // namespace trust::detail
