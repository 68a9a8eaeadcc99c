// SPDX-License-Identifier: Apache-2.0
#include "trust/csr.h"

#include <openssl/err.h>

#include <climits>
#include <memory>

#include "trust/openssl.h"

namespace trust {
namespace {

using detail::drainOpenSslErrors;
using detail::OpenSSLDeleter;
using UniqueX509Req = std::unique_ptr<X509_REQ, OpenSSLDeleter<X509_REQ_free>>;

// d2i_X509_REQ takes a long length, so larger inputs are refused before the cast. It moves `p`
// past the bytes it used, and comparing `p` with the end is what rejects trailing data. The queue
// is cleared first so the error text holds only this parse's reasons.
base::Result<UniqueX509Req> parseReq(base::ByteView der) {
    if (der.size() > static_cast<std::size_t>(LONG_MAX)) return base::fail("request too large");
    ERR_clear_error();
    const unsigned char* p = der.data();
    UniqueX509Req req(d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size())));
    if (!req) return base::fail(drainOpenSslErrors("malformed request"));
    if (p != der.data() + der.size()) return base::fail("trailing data after request");
    return req;
}

}  // namespace

// A CSR keeps only its DER, so each call parses the request again. The signature is checked
// against the key inside the request itself, which shows the request is self-consistent but says
// nothing about who sent it.
base::Result<void> CSR::verifySignature() const {
    auto req = parseReq(DER);
    if (!req) return base::fail(req.error());
    ERR_clear_error();
    // get0 borrows the key from `req`; it is freed with the request, not here.
    EVP_PKEY* key = X509_REQ_get0_pubkey(req->get());
    if (!key) return base::fail(drainOpenSslErrors("unreadable public key"));
    // X509_REQ_verify gives 1 on success and 0 or a negative value otherwise; anything other than
    // 1 counts as failure.
    if (X509_REQ_verify(req->get(), key) != 1) return base::fail(drainOpenSslErrors("signature does not verify"));
    return {};
}

// Because parseReq already refused trailing bytes, all of `der` is the request and is stored
// unchanged.
base::Result<CSR> ParseCSR(base::ByteView der) {
    auto req = parseReq(der);
    if (!req) return base::wrapFail("parse PKCS#10 request", req.error());
    CSR csr;
    csr.DER.assign(der.begin(), der.end());
    csr.Subject = detail::nameText(X509_REQ_get_subject_name(req->get()));
    ERR_clear_error();
    const EVP_PKEY* key = X509_REQ_get0_pubkey(req->get());
    if (!key) return base::wrapFail("parse PKCS#10 request", base::Error(drainOpenSslErrors("malformed public key")));
    csr.PublicKey = detail::describePublicKey(*key);
    // No PSS digest is passed, so an RSA-PSS request reaches signatureName's fallthrough and reads
    // as its number.
    csr.SignatureAlgorithm = detail::signatureName(X509_REQ_get_signature_nid(req->get()));
    return csr;
}

}  // namespace trust
