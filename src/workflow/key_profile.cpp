// SPDX-License-Identifier: Apache-2.0
#include "workflow/key_profile.h"

#include <arpa/inet.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "base/text.h"

namespace workflow {
namespace {

using namespace std::chrono_literals;

// The table every lookup walks. Its elements keep their addresses for the whole run, so keyProfile
// can hand out pointers into it. A nonzero RSABits marks an RSA entry and a non-empty Curve an
// elliptic-curve one, which is how isRSA and create tell them apart.
const std::array<deviceKeyProfile, 4>& profiles() {
    static const std::array<deviceKeyProfile, 4> kProfiles = {{
        {std::string(kKeyRSA2048), "2048-bit RSA", "1.2.840.113549.1.1.11", 2048, "", "SHA256-RSA"},
        {std::string(kKeyRSA3072), "3072-bit RSA", "1.2.840.113549.1.1.11", 3072, "", "SHA256-RSA"},
        {std::string(kKeyECCP256), "P-256 ECC", "1.2.840.10045.4.3.2", 0, "secp256r1", "ECDSA-SHA256"},
        {std::string(kKeyECCP384), "P-384 ECC", "1.2.840.10045.4.3.3", 0, "secp384r1", "ECDSA-SHA384"},
    }};
    return kProfiles;
}

// Dereferences without a check. Every caller in this file passes one of the four table names,
// never "auto" or user text, so the lookup always finds an entry.
const deviceKeyProfile& profile(std::string_view algorithm) {
    return *keyProfile(algorithm);
}

// Tries the candidates in order; the first the camera supports wins.
const deviceKeyProfile* firstSupported(bool selfSigned, const onvif::Capabilities& caps,
                                       std::initializer_list<std::string_view> candidates) {
    for (const auto name : candidates) {
        const auto& p = profile(name);
        // With P-256 unsupported but P-384 supported, the list P-256, P-384, RSA-3072, RSA-2048
        // yields P-384. When no candidate qualifies the result is nullptr, which each caller turns
        // into an error.
        if (supportsProfile(selfSigned, caps, p)) return &p;
    }
    return nullptr;
}

// DER definite length: short form below 128, else the fewest big-endian bytes after 0x80|count.
void appendLength(base::Bytes& out, std::size_t n) {
    if (n < 0x80) {
        out.push_back(static_cast<std::uint8_t>(n));
        return;
    }
    std::uint8_t bytes[sizeof(std::size_t)];
    int count = 0;
    // Bytes are collected least significant first. For n = 200 the output is 0x81 0xC8. For n =
    // 300 the loop collects 0x2C then 0x01, so count is 2, the header is 0x82 and the bytes are
    // written back in reverse as 0x01 0x2C. n = 0 takes the short form, so this loop never ends
    // with count 0.
    for (std::size_t v = n; v != 0; v >>= 8) bytes[count++] = static_cast<std::uint8_t>(v & 0xff);
    out.push_back(static_cast<std::uint8_t>(0x80 | count));
    while (count > 0) out.push_back(bytes[--count]);
}

// Writes the tag, the DER length and the value in that order. It is used both for each name entry
// and for the outer sequence that wraps them.
void appendTLV(base::Bytes& out, std::uint8_t tag, base::ByteView value) {
    out.push_back(tag);
    appendLength(out, value.size());
    out.insert(out.end(), value.begin(), value.end());
}

// RFC 5952: lower-case hex, the longest run of two or more zero groups (the first on a tie) as "::".
std::string ipv6Text(const std::uint8_t* b) {
    std::array<unsigned, 8> g{};
    // Each group is built from two network-order bytes, high byte first.
    for (int i = 0; i < 8; ++i) g[i] = (unsigned{b[2 * i]} << 8) | b[2 * i + 1];
    int bestStart = -1, bestLen = 0;
    // Finds the zero runs. The strict > keeps the earlier run on a tie, and the >= 2 test leaves a
    // lone zero group written as 0. For groups 1,0,0,2,0,0,0,3 the run at index 1 has length 2 and
    // the one at index 4 has length 3, so bestStart becomes 4 and bestLen 3.
    for (int i = 0; i < 8;) {
        if (g[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && g[j] == 0) ++j;
        if (j - i > bestLen && j - i >= 2) bestStart = i, bestLen = j - i;
        i = j;
    }
    std::string out;
    for (int i = 0; i < 8; ++i) {
        if (i == bestStart) {
            out += "::";
            // Jumps over the rest of the run. After "::" the text already ends in ':', so the next
            // group gets no extra separator, and the trace above prints 1:0:0:2::3. A run at the
            // start gives a leading "::", one at the end a trailing one, and all zeros give just
            // "::".
            i += bestLen - 1;
            continue;
        }
        if (!out.empty() && !out.ends_with(':')) out += ':';
        out += fmt::format("{:x}", g[i]);
    }
    return out;
}

// The bytes go into the certificate's IP address entry. The text goes into Names and into the
// duplicate key.
struct IPName {
    base::Bytes bytes;  // 4 or 16
    std::string text;   // canonical
};

// IPv4 is tried first. A string that is a literal for neither family yields nullopt, and the
// caller then treats it as a DNS name. The text is always rebuilt from the bytes, so different
// spellings of one address give the same text.
std::optional<IPName> parseIP(const std::string& s) {
    std::uint8_t b[16] = {};
    if (inet_pton(AF_INET, s.c_str(), b) == 1) {
        IPName ip{base::Bytes(b, b + 4), {}};
        ip.text = fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
        return ip;
    }
    if (inet_pton(AF_INET6, s.c_str(), b) != 1) return std::nullopt;
    static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    // An IPv4-mapped IPv6 literal is reduced to its last four bytes and dotted text. It then
    // counts as the same name as the plain IPv4 form and is encoded as a 4-byte address.
    if (std::memcmp(b, kMapped, sizeof kMapped) == 0) {
        IPName ip{base::Bytes(b + 12, b + 16), {}};
        ip.text = fmt::format("{}.{}.{}.{}", b[12], b[13], b[14], b[15]);
        return ip;
    }
    return IPName{base::Bytes(b, b + 16), ipv6Text(b)};
}

constexpr std::uint8_t kTagDNSName = 0x82;    // [2] IMPLICIT IA5String
constexpr std::uint8_t kTagIPAddress = 0x87;  // [7] IMPLICIT OCTET STRING
constexpr std::uint8_t kTagSequence = 0x30;

const base::Bytes kKeyUsageRSA = {0x03, 0x02, 0x05, 0xA0};  // digitalSignature, keyEncipherment
const base::Bytes kKeyUsageECC = {0x03, 0x02, 0x07, 0x80};  // digitalSignature
const base::Bytes kServerAuth = {0x30, 0x0A, 0x06, 0x08, 0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x01};

}  // namespace

// The empty string is not in the table either and gives nullptr. profileForJournal relies on that
// to reject version 3 and 4 journals that name no algorithm.
const deviceKeyProfile* keyProfile(std::string_view algorithm) {
    for (const auto& p : profiles())
        if (p.Algorithm == algorithm) return &p;
    return nullptr;
}

bool supportsProfile(bool selfSigned, const onvif::Capabilities& caps, const deviceKeyProfile& p) {
    const auto& ks = caps.Keystore;
    // The mode flag is checked first for both key kinds. A camera without the requested mode
    // rejects every profile, whatever keys it can generate.
    if (!(selfSigned ? ks.SelfSigned : ks.PKCS10)) return false;
    if (p.isRSA()) {
        // For RSA, an empty signature-algorithm list from the camera counts as no restriction. The
        // ECC branch below always requires the signature OID to be listed.
        return ks.RSAKeyGeneration && caps.SupportsRSA(p.RSABits) &&
               (ks.SignatureAlgorithms.empty() || caps.SupportsSignatureAlgorithm(p.SignatureOID));
    }
    // Note: the legacy flags promise RSA only, so ECC needs the generic one of the mode.
    if (!(selfSigned ? ks.GenericSelfSigned : ks.GenericPKCS10)) return false;
    // The Curve test stops an entry without a curve from passing. Both ECC entries in the table
    // have one.
    return !p.Curve.empty() && ks.ECCKeyGeneration && caps.SupportsEllipticCurve(p.Curve) &&
           caps.SupportsSignatureAlgorithm(p.SignatureOID);
}

base::Result<deviceKeyProfile> resolveKeyProfile(std::string_view algorithm, bool mediaSigning,
                                                 const onvif::Capabilities& caps) {
    // An empty choice means auto for media signing but RSA-2048 otherwise. A plain TLS enrollment
    // without a choice therefore never switches to ECC.
    if (algorithm.empty()) algorithm = mediaSigning ? kKeyAuto : kKeyRSA2048;
    if (algorithm == kKeyAuto) {
        // Media signing tries only the two algorithms it accepts. TLS prefers P-256, then P-384,
        // RSA-3072 and RSA-2048. Both use the PKCS#10 mode (selfSigned false).
        const auto* p = mediaSigning
                            ? firstSupported(false, caps, {kKeyECCP256, kKeyRSA2048})
                            : firstSupported(false, caps, {kKeyECCP256, kKeyECCP384, kKeyRSA3072, kKeyRSA2048});
        if (!p) return base::fail("camera advertises no compatible PKCS#10 enrollment profile");
        return *p;
    }
    // For an explicit choice, an unknown name, the media-signing restriction and missing camera
    // support each fail here rather than falling back to another profile. The order decides the
    // message: rsa-3072 with media signing reports the restriction even when the camera supports
    // it.
    const auto* p = keyProfile(algorithm);
    if (!p) return base::fail(fmt::format("unknown key algorithm {}", base::quote(algorithm)));
    if (mediaSigning && p->Algorithm != kKeyRSA2048 && p->Algorithm != kKeyECCP256)
        return base::fail("media signing supports RSA-2048 or P-256 only");
    if (!supportsProfile(false, caps, *p))
        return base::fail(fmt::format("camera does not advertise {} PKCS#10 enrollment support", p->DisplayName));
    return *p;
}

base::Result<deviceKeyProfile> resolveSelfSignedProfile(std::string_view algorithm, const onvif::Capabilities& caps) {
    const deviceKeyProfile* p = nullptr;
    // Unlike resolveKeyProfile, an empty choice here always means auto, and there is no
    // media-signing case. A named profile that is unknown or unsupported gets the same single
    // error.
    if (algorithm.empty() || algorithm == kKeyAuto) {
        p = firstSupported(true, caps, {kKeyECCP256, kKeyECCP384, kKeyRSA3072, kKeyRSA2048});
    } else if (const auto* named = keyProfile(algorithm); named && supportsProfile(true, caps, *named)) {
        p = named;
    }
    if (!p) return base::fail("camera does not advertise the requested self-signed key and signature profile");
    return *p;
}

std::vector<KeyAlgorithm> supportedMediaSigningKeyAlgorithms(const onvif::Capabilities& caps) {
    std::vector<KeyAlgorithm> out;
    // Checks PKCS#10 support, the same test resolveKeyProfile applies to an explicit media-signing
    // choice, so each returned name would resolve there.
    for (const auto name : {kKeyECCP256, kKeyRSA2048})
        if (supportsProfile(false, caps, profile(name))) out.emplace_back(name);
    return out;
}

base::Result<deviceKeyProfile> profileForJournal(const Journal& journal) {
    // Versions 1 and 2 map an empty or rsa-2048 field to RSA-2048 and fail on anything else.
    // Versions 3 and 4 need an exact table name, so an empty field fails. The media-signing
    // restriction applies only when Purpose is exactly "media-signing".
    switch (journal.Version) {
        case 1:
        case 2:
            if (journal.KeyAlgorithm.empty() || journal.KeyAlgorithm == kKeyRSA2048) return profile(kKeyRSA2048);
            return base::fail(
                fmt::format("legacy journal cannot select key algorithm {}", base::quote(journal.KeyAlgorithm)));
        case 3:
        case 4: {
            const auto* p = keyProfile(journal.KeyAlgorithm);
            const bool mediaOK = journal.Purpose != "media-signing" ||
                                 (p && (p->Algorithm == kKeyRSA2048 || p->Algorithm == kKeyECCP256));
            if (!p || !mediaOK)
                return base::fail(fmt::format("version {} journal has invalid key algorithm {}", journal.Version,
                                              base::quote(journal.KeyAlgorithm)));
            return *p;
        }
        default:
            return base::fail(fmt::format("unsupported enrollment journal version {}", journal.Version));
    }
}

base::Result<deviceKeyProfile> profileForCertificate(const trust::Certificate* certificate) {
    if (!certificate) return base::fail("certificate is missing");
    // Bits must be exactly 2048 and the curve exactly P-256. Any other key fails, RSA-3072 and
    // P-384 included.
    if (certificate->PublicKeyAlgorithm == "ECDSA" && certificate->PublicKeyCurve == "P-256")
        return profile(kKeyECCP256);
    if (certificate->PublicKeyAlgorithm == "RSA" && certificate->PublicKeyExactBits == 2048)
        return profile(kKeyRSA2048);
    return base::fail("existing Media Signing key is neither RSA-2048 nor ECDSA P-256");
}

base::Result<std::string> deviceKeyProfile::create(const base::Context& ctx, const onvif::SecurityClient& security,
                                                   std::string_view alias) const {
    // RSABits is tested before Curve, so an entry with both would create an RSA key. One with
    // neither fails without calling the camera.
    if (RSABits > 0) return security.CreateKey(ctx, RSABits, alias);
    if (!Curve.empty()) return security.CreateECCKey(ctx, Curve, alias);
    return base::fail(fmt::format("unsupported key profile {}", base::quote(Algorithm)));
}

base::Result<void> waitForKey(const base::Context& ctx, const base::Clock& clock, const onvif::SecurityClient& security,
                              std::string_view keyID, base::Duration timeout) {
    // Measured on the monotonic reading, so a wall-clock jump neither ends nor stretches the wait.
    const auto deadline = clock.steady() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
    // The timeout > 0 test makes a zero or negative timeout fail with the timeout error before any
    // status request. With a 3 s timeout and instant replies, polls happen at 0, 1 and 2 s, and
    // the check at 3 s ends the loop. Any status other than ok or corrupt keeps it going.
    while (timeout > base::Duration::zero() && clock.steady() < deadline) {
        auto status = security.KeyStatus(ctx, keyID);
        if (!status) return base::fail(status.error());
        if (*status == "ok") return {};
        if (*status == "corrupt") return base::fail("camera reported that key generation failed");
        // A failed sleep is returned as it is, so the caller sees that error rather than a
        // timeout.
        if (auto slept = clock.sleep(ctx, 1s); !slept) return slept;
    }
    // The Timeout kind lets callers tell an expired wait apart from a camera or transport failure.
    return base::fail("camera key generation timed out", base::ErrorKind::Timeout);
}

base::Result<void> validatePublicKeyProfile(const trust::PublicKeyInfo& key, const deviceKeyProfile& p) {
    bool ok = false;
    // RSA needs an exact bit match. ECC maps the camera's curve names to the certificate's curve
    // names. An ECC profile with a non-ECDSA key, or any curve pair not listed, leaves ok false.
    if (p.isRSA()) {
        ok = key.Algorithm == "RSA" && key.Bits == p.RSABits;
    } else if (key.Algorithm == "ECDSA") {
        ok = (p.Curve == "secp256r1" && key.Curve == "P-256") || (p.Curve == "secp384r1" && key.Curve == "P-384");
    }
    if (ok) return {};
    // The message upper-cases the ASCII letters of the algorithm name, so ecc-p256 becomes
    // ECC-P256.
    std::string upper = p.Algorithm;
    for (auto& ch : upper)
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    return base::fail(fmt::format("public key must match {} ({})", upper, p.DisplayName));
}

base::Result<void> validateCSRKeyProfile(const trust::CSR* csr, const deviceKeyProfile& p) {
    if (!csr) return base::fail("CSR is missing");
    // The checks run in this order: signature, then key, then signature algorithm name. A request
    // with a bad signature is rejected before its key is looked at. The name must equal
    // SignatureAlgorithm exactly, for example ECDSA-SHA256 for P-256.
    if (auto v = csr->verifySignature(); !v) return base::wrapFail("CSR signature is invalid", v.error());
    if (auto k = validatePublicKeyProfile(csr->PublicKey, p); !k) return k;
    if (csr->SignatureAlgorithm != p.SignatureAlgorithm)
        return base::fail(
            fmt::format("CSR signature algorithm is {}, want {}", csr->SignatureAlgorithm, p.SignatureAlgorithm));
    return {};
}

base::Result<void> validateLeafKeyProfile(const trust::Certificate* leaf, const deviceKeyProfile& p) {
    if (!leaf) return base::fail("issued leaf certificate is missing");
    // Copies the three leaf fields into a PublicKeyInfo, so leaves and requests share one check.
    return validatePublicKeyProfile(
        trust::PublicKeyInfo{leaf->PublicKeyAlgorithm, leaf->PublicKeyExactBits, leaf->PublicKeyCurve}, p);
}

base::Result<CertificateExtensions> certificateExtensions(const std::vector<std::string>& names) {
    CertificateExtensions out;
    base::Bytes entries;
    std::set<std::string, std::less<>> seen;
    for (const auto& raw : names) {
        const std::string name(base::trimSpace(raw));
        // Names are trimmed before any test. A name that is empty or only whitespace fails the
        // whole call instead of being skipped.
        if (name.empty()) return base::fail("subject alternative names cannot be empty");
        // IP literals are tried before the DNS rules, so a string that parses as an address is
        // never encoded as a DNS name. A duplicate by canonical text is dropped silently, and the
        // first one keeps its position.
        if (auto ip = parseIP(name)) {
            if (!seen.insert("ip:" + ip->text).second) continue;
            appendTLV(entries, kTagIPAddress, ip->bytes);
            out.Names.push_back(std::move(ip->text));
            continue;
        }
        // Names of 254 characters or more are rejected, as are spaces, tabs, line breaks and
        // slashes. This happens before the per-character loop checks the byte range.
        if (name.size() >= 254 || name.find_first_of(" \t\r\n/\\") != std::string::npos)
            return base::fail(fmt::format("invalid DNS subject alternative name {}", base::quote(name)));
        for (const char ch : name) {
            const auto u = static_cast<unsigned char>(ch);
            if (u < 0x21 || u > 0x7F)
                return base::fail(
                    fmt::format("DNS subject alternative name {} must be an ASCII A-label", base::quote(name)));
        }
        // DNS duplicates are compared case-insensitively, and the first spelling is kept. The ip:
        // and dns: prefixes keep IP and DNS entries in separate key spaces.
        if (!seen.insert("dns:" + base::toLowerASCII(name)).second) continue;
        appendTLV(entries, kTagDNSName, base::asBytes(name));
        out.Names.push_back(name);
    }
    // This fails only when the input list itself is empty, since every entry either fails the
    // call, is kept, or duplicates one already kept.
    if (out.Names.empty()) return base::fail("at least one DNS name or IP address is required");
    base::Bytes san;
    // All name entries are wrapped in one outer sequence, which becomes the value of the third
    // extension.
    appendTLV(san, kTagSequence, entries);
    // Key usage always comes first and is the only critical extension, here with the RSA value.
    // tlsCertificateExtensions relies on that position.
    out.Extensions = {
        {"2.5.29.15", true, kKeyUsageRSA},
        {"2.5.29.37", false, kServerAuth},
        {"2.5.29.17", false, std::move(san)},
    };
    return out;
}

base::Result<CertificateExtensions> tlsCertificateExtensions(const std::vector<std::string>& names,
                                                             const deviceKeyProfile& p) {
    auto out = certificateExtensions(names);
    if (!out) return out;
    // A non-empty Curve marks an ECC profile, so only the first extension's value is swapped and
    // its critical flag stays. Errors from the name checks pass through unchanged.
    if (!p.Curve.empty()) out->Extensions.front().DER = kKeyUsageECC;
    return out;
}

}  // namespace workflow
