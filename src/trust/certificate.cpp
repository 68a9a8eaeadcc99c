// SPDX-License-Identifier: Apache-2.0
#include "trust/certificate.h"

#include <arpa/inet.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>

#include <climits>
#include <ctime>

#include "base/encoding.h"
#include "base/text.h"
#include "trust/openssl.h"

namespace trust {
namespace {

using detail::drainOpenSslErrors;
using detail::nameText;
using detail::UniqueBio;
using detail::UniqueGeneralNames;

// Converts any ASN.1 string type to UTF-8 in a buffer OpenSSL allocates; when the conversion fails
// the result is an empty string, so an unconvertible entry reads as absent.
std::string utf8Text(const ASN1_STRING* s) {
    unsigned char* out = nullptr;
    const int n = ASN1_STRING_to_UTF8(&out, s);
    if (n < 0) return {};
    std::string text(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
    OPENSSL_free(out);
    return text;
}

std::string commonName(const X509_NAME* name) {
    // The last CN wins when a subject carries several.
    std::string cn;
    // The search starts at the first entry with -1 and resumes after the previous index; with CN=a
    // then CN=b the result is "b", and if that last entry fails to convert the result is empty,
    // not "a".
    for (int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1); i >= 0;
         i = X509_NAME_get_index_by_NID(name, NID_commonName, i)) {
        cn = utf8Text(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i)));
    }
    return cn;
}

std::string ipText(const ASN1_OCTET_STRING* ip) {
    const unsigned char* b = ASN1_STRING_get0_data(ip);
    const int len = ASN1_STRING_length(ip);
    char buf[INET6_ADDRSTRLEN] = {};
    // An IPv4-mapped IPv6 address reads as the IPv4 address it carries.
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (len == 16 && std::equal(kMapped, kMapped + 12, b)) {
        b += 12;
        if (inet_ntop(AF_INET, b, buf, sizeof buf)) return buf;
    } else if (len == 4) {
        if (inet_ntop(AF_INET, b, buf, sizeof buf)) return buf;
    } else if (len == 16) {
        if (inet_ntop(AF_INET6, b, buf, sizeof buf)) return buf;
    }
    // Lengths other than 4 and 16 end here as "?" plus lower-case hex of the raw bytes, e.g. an
    // 8-byte value becomes "?" and 16 hex digits, so an odd entry is shown rather than dropped.
    return "?" + base::hexLower(base::ByteView(b, static_cast<std::size_t>(len)));
}

base::Result<void> readSANs(const X509& x, Certificate& c) {
    // X509_get_ext_d2i reports through this value: -1 when the extension is absent, -2 when it
    // occurs more than once, otherwise it was found but could not be decoded.
    int critical = -1;
    UniqueGeneralNames names(
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(&x, NID_subject_alt_name, &critical, nullptr)));
    if (!names) {
        if (critical == -1) return {};  // no extension
        if (critical == -2) return base::fail("duplicate subject alternative name extension");
        return base::fail(drainOpenSslErrors("malformed subject alternative name extension"));
    }
    // Only DNS and IP entries are kept; other name kinds such as e-mail or URI are skipped.
    for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
        const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names.get(), i);
        if (gn->type == GEN_DNS) {
            const ASN1_IA5STRING* s = gn->d.dNSName;
            // Created on the first DNS entry, so a certificate without the extension or with only
            // IP entries leaves DNSNames unset rather than an empty list.
            if (!c.DNSNames) c.DNSNames.emplace();
            c.DNSNames->emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                                     static_cast<std::size_t>(ASN1_STRING_length(s)));
        } else if (gn->type == GEN_IPADD) {
            c.IPAddresses.push_back(ipText(gn->d.iPAddress));
        }
    }
    return {};
}

base::Result<base::Time> timeOf(const ASN1_TIME* t) {
    std::tm tm{};
    if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return base::fail(drainOpenSslErrors("malformed validity time"));
    // std::tm counts years from 1900 and months from 0, hence the two offsets.
    return base::Time::fromCivil(tm.tm_year + 1900LL, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

base::Result<std::string> serialText(const ASN1_INTEGER* serial) {
    detail::OpenSSLDeleter<BN_free> freeBn;
    // Going through a BIGNUM renders serials of any length, including those wider than 64 bits,
    // and a negative one with a leading minus sign.
    std::unique_ptr<BIGNUM, decltype(freeBn)> bn(ASN1_INTEGER_to_BN(serial, nullptr));
    if (!bn) return base::fail(drainOpenSslErrors("malformed serial number"));
    char* dec = BN_bn2dec(bn.get());
    if (!dec) return base::fail(drainOpenSslErrors("render serial number"));
    std::string text(dec);
    OPENSSL_free(dec);
    return text;
}

bool isSelfSigned(X509& x) {
    const unsigned char* subj = nullptr;
    const unsigned char* iss = nullptr;
    size_t subjLen = 0;
    size_t issLen = 0;
    // The names are compared as DER bytes, so two names that print alike but use different string
    // types do not count as equal.
    if (X509_NAME_get0_der(X509_get_subject_name(&x), &subj, &subjLen) != 1 ||
        X509_NAME_get0_der(X509_get_issuer_name(&x), &iss, &issLen) != 1)
        return false;
    if (subjLen != issLen || !std::equal(subj, subj + subjLen, iss)) return false;
    EVP_PKEY* key = X509_get0_pubkey(&x);
    const bool ok = key && X509_verify(&x, key) == 1;
    // A failed verification leaves errors on the OpenSSL queue; clearing them keeps later
    // drainOpenSslErrors calls from reporting them.
    ERR_clear_error();
    return ok;
}

base::Result<void> readPublicKey(X509& x, Certificate& c) {
    EVP_PKEY* key = X509_get0_pubkey(&x);
    if (!key) {
        // A key type OpenSSL cannot load is reported by number; a known type that fails to load is
        // a broken certificate.
        ASN1_OBJECT* oid = nullptr;
        X509_PUBKEY_get0_param(&oid, nullptr, nullptr, nullptr, X509_get_X509_PUBKEY(&x));
        const int nid = oid ? OBJ_obj2nid(oid) : NID_undef;
        if (nid == NID_rsaEncryption || nid == NID_dsa || nid == NID_X9_62_id_ecPublicKey || nid == NID_ED25519)
            return base::fail(drainOpenSslErrors("malformed public key"));
        ERR_clear_error();
        // The number is recorded as decimal text and the bit fields stay 0, so an unknown key type
        // is still described rather than refused.
        c.PublicKeyAlgorithm = std::to_string(nid);
        return {};
    }
    const PublicKeyInfo info = detail::describePublicKey(*key);
    c.PublicKeyAlgorithm = info.Algorithm;
    c.PublicKeyExactBits = info.Bits;
    c.PublicKeyCurve = info.Curve;
    // Whole bytes, so a 2047-bit modulus reads as 2048.
    c.PublicKeyBits = info.Algorithm == "RSA" ? (info.Bits + 7) / 8 * 8 : info.Bits;
    return {};
}

std::string signatureAlgorithm(const X509& x) {
    const int nid = X509_get_signature_nid(&x);
    int pssDigest = NID_undef;
    // For RSA-PSS the hash sits in the signature parameters; when they cannot be read, pssDigest
    // stays NID_undef and the errors are cleared so a name is still produced.
    if (nid == NID_rsassaPss &&
        X509_get_signature_info(const_cast<X509*>(&x), &pssDigest, nullptr, nullptr, nullptr) != 1) {
        ERR_clear_error();
    }
    return detail::signatureName(nid, pssDigest);
}

// Fills the description field by field; the first field that fails to decode fails the whole
// description.
base::Result<Certificate> describe(X509& x, base::ByteView der) {
    Certificate c;
    c.DER.assign(der.begin(), der.end());
    c.Subject = nameText(X509_get_subject_name(&x));
    c.Issuer = nameText(X509_get_issuer_name(&x));
    c.CommonName = commonName(X509_get_subject_name(&x));
    if (auto r = readSANs(x, c); !r) return base::fail(r.error());
    auto serial = serialText(X509_get0_serialNumber(&x));
    if (!serial) return base::fail(serial.error());
    c.Serial = std::move(*serial);
    auto nb = timeOf(X509_get0_notBefore(&x));
    if (!nb) return base::fail(nb.error());
    auto na = timeOf(X509_get0_notAfter(&x));
    if (!na) return base::fail(na.error());
    c.NotBefore = *nb;
    c.NotAfter = *na;
    // The fingerprint covers the bytes as given, not a re-encoding of the parsed certificate.
    c.Fingerprint = Fingerprint(der);
    c.SelfSigned = isSelfSigned(x);
    if (auto r = readPublicKey(x, c); !r) return base::fail(r.error());
    c.SignatureAlgorithm = signatureAlgorithm(x);
    return c;
}

bool onlyWhiteSpace(base::ByteView rest) {
    return base::trimSpace(std::string_view(reinterpret_cast<const char*>(rest.data()), rest.size())).empty();
}

// Everything Describe reads must decode, so a certificate that ParseCertificates accepts is one
// Describe can read too.
base::Result<Certificate> parseCertificate(base::ByteView der) {
    auto x = detail::parseX509(der);
    if (!x) return base::fail(x.error());
    return describe(**x, der);
}

}  // namespace

base::Result<Certificate> Describe(base::ByteView der) {
    auto c = parseCertificate(der);
    if (!c) return base::wrapFail("parse X.509 certificate", c.error());
    return c;
}

// E.g. 32 digest bytes give 64 hex digits in 32 pairs joined by 31 colons, 95 characters, which is
// what the reserve computes.
std::string Fingerprint(base::ByteView data) {
    const auto digest = base::sha256(data);
    const std::string hex = base::hexUpper(digest);
    std::string out;
    out.reserve(digest.size() * 3 - 1);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        if (i) out += ':';
        out.append(hex, i, 2);
    }
    return out;
}

std::string EncodePEM(base::ByteView der) {
    const std::string b64 = base::base64Encode(der);
    std::string out = "-----BEGIN CERTIFICATE-----\n";
    // Each step takes up to 64 characters; the last line holds the remainder, and an empty input
    // gives only the two boundary lines.
    for (std::size_t i = 0; i < b64.size(); i += 64) out.append(b64, i, 64).append("\n");
    out += "-----END CERTIFICATE-----\n";
    return out;
}

base::Result<std::vector<base::Bytes>> ParseCertificates(base::ByteView input) {
    // BIO_new_mem_buf takes an int length, so larger inputs are refused before the cast.
    if (input.size() > static_cast<std::size_t>(INT_MAX)) return base::fail("certificate input too large");
    UniqueBio bio(BIO_new_mem_buf(input.data(), static_cast<int>(input.size())));
    if (!bio) return base::fail(drainOpenSslErrors("read certificate input"));

    std::vector<base::Bytes> certs;
    for (;;) {
        // The bytes the BIO has not consumed yet; rest is computed before each read, so after a
        // failed read it starts where the failed or absent block would be, just after the last
        // good block.
        const auto pending = static_cast<std::size_t>(BIO_pending(bio.get()));
        const base::ByteView rest = input.subspan(input.size() - pending);
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long len = 0;
        ERR_clear_error();
        if (PEM_read_bio_ex(bio.get(), &name, &header, &data, &len, PEM_FLAG_EAY_COMPATIBLE) != 1) {
            // No further block (or a broken one, which counts as text that is not PEM).
            ERR_clear_error();
            if (!certs.empty()) {
                // A broken block after good ones lands here too, since its text is not whitespace;
                // e.g. two certificates followed by a truncated third fail the whole bundle.
                if (!onlyWhiteSpace(rest)) return base::fail("certificate bundle contains trailing non-PEM data");
                return certs;
            }
            // No certificate block was found, even if blocks of other types were skipped, so the
            // input is tried as one DER certificate.
            break;
        }
        const std::string type(name);
        const base::Bytes body(data, data + len);
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
        // Any type containing the phrase refuses the whole input, e.g. "RSA PRIVATE KEY" or
        // "ENCRYPTED PRIVATE KEY", even after good certificates.
        if (type.find("PRIVATE KEY") != std::string::npos)
            return base::fail("certificate input contains a private key");
        if (type != "CERTIFICATE") continue;
        // Each certificate must also be fully describable, so the first one that fails aborts the
        // bundle.
        if (auto c = parseCertificate(body); !c) return base::wrapFail("parse PEM certificate", c.error());
        certs.push_back(body);
    }

    if (auto c = parseCertificate(input); !c)
        return base::wrapFail("input is neither a PEM bundle nor a DER certificate", c.error());
    return std::vector<base::Bytes>{base::Bytes(input.begin(), input.end())};
}

}  // namespace trust
