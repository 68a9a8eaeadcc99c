// SPDX-License-Identifier: Apache-2.0
#include "net/test_cert.h"

#include <memory>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/text.h"

namespace nettest {

namespace {

// Wraps an OpenSSL free function as a unique_ptr deleter, so each object is released on every
// exit, including throws from check().
template <class T, void (*F)(T*)>
struct Deleter {
    void operator()(T* p) const { F(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using Ext = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(what);
}

// Copies a memory BIO's contents into a string; the buffer itself stays owned by the BIO.
std::string bioText(BIO* bio) {
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(len));
}

}  // namespace

TestCert makeSelfSigned(const std::string& commonName, const std::vector<std::string>& altNames) {
    Pkey key(EVP_EC_gen("P-256"));
    check(key != nullptr, "generate key");
    Cert cert(X509_new());
    check(cert != nullptr, "new certificate");
    // Version value 2 denotes X.509 v3, which the subject alternative name extension requires.
    check(X509_set_version(cert.get(), 2) == 1, "version");
    check(ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 4242) == 1, "serial");
    // Offsets are in seconds from now: -3600 for the start and +86400 for the end.
    check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr, "not before");
    check(X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400) != nullptr, "not after");
    X509_NAME* name = X509_get_subject_name(cert.get());
    check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0) == 1,
          "subject");
    // The issuer set to the subject, plus the signature with the certificate's own key below, is
    // what makes it self-signed.
    check(X509_set_issuer_name(cert.get(), name) == 1, "issuer");
    check(X509_set_pubkey(cert.get(), key.get()) == 1, "public key");
    if (!altNames.empty()) {
        X509V3_CTX v3{};
        X509V3_set_ctx(&v3, cert.get(), cert.get(), nullptr, nullptr, 0);
        const std::string value = base::join(altNames, ",");
        Ext ext(X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, value.c_str()));
        check(ext != nullptr && X509_add_ext(cert.get(), ext.get(), -1) == 1, "subject alternative names");
    }
    check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "sign");

    TestCert out;
    Bio certBio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_X509(certBio.get(), cert.get()) == 1, "certificate PEM");
    out.certPem = bioText(certBio.get());
    Bio keyBio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1, "key PEM");
    out.keyPem = bioText(keyBio.get());
    // The first i2d_X509 call with a null buffer only measures the DER length; the second writes
    // into the sized vector through p, which it advances.
    const int len = i2d_X509(cert.get(), nullptr);
    check(len > 0, "DER");
    out.der.resize(static_cast<std::size_t>(len));
    unsigned char* p = out.der.data();
    check(i2d_X509(cert.get(), &p) == len, "DER");
    return out;
}

}  // namespace nettest
