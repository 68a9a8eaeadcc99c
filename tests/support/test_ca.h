// SPDX-License-Identifier: Apache-2.0
// Keys and certificates made in-process for tests: self-signed identities, CAs, intermediates and
// leaves with chosen names, validity, usages and signature algorithms. A fixture that cannot be built
// throws std::runtime_error with OpenSSL's reason, which GoogleTest reports as the test's failure.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/time.h"

struct evp_pkey_st;
struct evp_md_st;

namespace support {

// The wall clock in whole seconds, the resolution certificates carry.
[[nodiscard]] base::Time now();
// now() plus an offset, for validity relative to the moment the test runs.
[[nodiscard]] base::Time fromNow(std::chrono::seconds offset);

// A private key. Copies share the same key.
class Key {
  public:
    Key() = default;
    // Takes a key made elsewhere.
    explicit Key(std::shared_ptr<evp_pkey_st> p) : m_pkey(std::move(p)) {}
    [[nodiscard]] static Key rsa(int bits = 2048);
    // "P-256", "P-384" or "P-521".
    [[nodiscard]] static Key ec(std::string_view curve = "P-256");
    [[nodiscard]] static Key ed25519();

    // PKCS#8 "PRIVATE KEY" PEM.
    [[nodiscard]] std::string pem() const;
    // SubjectPublicKeyInfo DER.
    [[nodiscard]] base::Bytes publicDer() const;
    // The OpenSSL key, for tests that hand it to a TLS server. Owned by this object.
    [[nodiscard]] evp_pkey_st* get() const { return m_pkey.get(); }
    explicit operator bool() const { return m_pkey != nullptr; }

  private:
    std::shared_ptr<evp_pkey_st> m_pkey;
};

// Every field has a default, so designated initialisers name only what a test cares about.
struct CertSpec {
    // Written the way it is displayed, last RDN first: "CN=cam1,O=Example". Commas cannot be escaped.
    std::string subject = "CN=test";
    std::vector<std::string> dnsNames{};
    std::vector<std::string> ipAddresses{};  // "192.0.2.1", "::1"
    base::Time notBefore = fromNow(-std::chrono::hours(1));
    base::Time notAfter = fromNow(std::chrono::days(30));
    // Decimal; random 64 bits when absent.
    std::optional<std::string> serial{};
    // basicConstraints CA:TRUE (critical); the default key usage becomes keyCertSign, cRLSign.
    bool ca = false;
    // OpenSSL extension text, for example "critical,digitalSignature,keyEncipherment". Empty: the
    // CA default above, or digitalSignature for a leaf; "none" leaves the extension out.
    std::string keyUsage{};
    // For example "serverAuth" or "serverAuth,clientAuth"; empty leaves the extension out.
    std::string extKeyUsage{};
    // "SHA1", "SHA256", "SHA384", "SHA512", "MD5"; ignored for Ed25519 signers.
    std::string digest = "SHA256";
    // RSA signers only: RSASSA-PSS with the digest above, salt length equal to the digest length.
    bool rsaPss = false;
    // With `ca`: the path length constraint of basic constraints.
    std::optional<int> pathLength{};
    // issueForRequest only: the request's subject exactly as encoded there instead of `subject`.
    bool requestSubject = false;
};

struct Cert {
    base::Bytes der;
    Key key;  // the subject's private key; empty for a certificate issued for a request

    // One "CERTIFICATE" PEM block.
    [[nodiscard]] std::string pem() const;
};

// Subject and issuer are CertSpec::subject; signed with the certificate's own key.
[[nodiscard]] Cert selfSigned(const CertSpec& spec, Key key = Key::ec());
// A certificate for `subjectKey`, named and signed by `issuer` (which must carry its key).
[[nodiscard]] Cert issue(const Cert& issuer, const CertSpec& spec, Key subjectKey = Key::ec());
// A certificate for the public key of a PKCS#10 request (DER or PEM); the request's own subject and
// extensions are ignored in favour of the CertSpec. The result carries no key.
[[nodiscard]] Cert issueForRequest(const Cert& issuer, const CertSpec& spec, base::ByteView request);

// A PKCS#10 request for `key` as any producer makes it, signed with `digest` (SHA-256 when null),
// with the subject "CN=<commonName>" or an empty one; DER.
[[nodiscard]] base::Bytes makeRequest(const Key& key, const evp_md_st* digest = nullptr,
                                      std::string_view commonName = {});

// The same, with one key-usage extension per entry of `keyUsages`, each in OpenSSL's extension text
// ("critical,digitalSignature", or raw "DER:03:02:07:80"), so a test can ask for odd or repeated ones.
[[nodiscard]] base::Bytes makeRequestWithKeyUsage(const Key& key, std::string_view commonName,
                                                  const std::vector<std::string>& keyUsages);

// PEM blocks of the certificates, in the order given.
[[nodiscard]] std::string pemBundle(const std::vector<Cert>& certs);

}  // namespace support
