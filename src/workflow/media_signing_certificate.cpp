// SPDX-License-Identifier: Apache-2.0
#include "workflow/media_signing_certificate.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "base/text.h"
#include "trust/chain.h"
#include "trust/issuance.h"

namespace workflow {
namespace {

// OID of the X.509 key usage extension. Both the requested extension and the CSR check key on it.
constexpr std::string_view kKeyUsageOID = "2.5.29.15";
constexpr std::string_view kNotCurrentlyValid =
    "is not currently valid; newly assigned Media Signing identities must be valid at enrollment time";
// Used twice by validateMediaSigningJournalSnapshot: when the user assignment is gone, and when
// the old path's evidence can no longer be built.
constexpr std::string_view kCustomerIdentityMissing =
    "customer Media Signing identity is missing while the factory identity still matches; the journal is stale after "
    "reset or external cleanup";

// A view over the same memory with no copy, so it is only valid while `bytes` lives. skipSpace
// relies on the pointers matching.
std::string_view textOf(base::ByteView bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The rest of `input` after its leading white space.
base::ByteView skipSpace(base::ByteView input) {
    const std::string_view text = textOf(input);
    const std::string_view trimmed = base::trimSpace(text);
    // An all-space input yields an empty view. Otherwise the offset of the trimmed text's start is
    // also the byte offset into `input`. Only that start offset is used, so trailing white space
    // stays in the result.
    if (trimmed.empty()) return {};
    return input.subspan(static_cast<std::size_t>(trimmed.data() - text.data()));
}

// Closed interval: a certificate counts as valid exactly at NotBefore and exactly at NotAfter.
bool within(const trust::Certificate& c, base::Time t) {
    return c.NotBefore <= t && t <= c.NotAfter;
}

// Stops at the first certificate that does not parse and numbers it from 1 in the error.
base::Result<std::vector<trust::CertificateFacts>> examineChain(const std::vector<base::Bytes>& chain) {
    std::vector<trust::CertificateFacts> out;
    for (std::size_t i = 0; i < chain.size(); ++i) {
        auto facts = trust::ExamineCertificate(chain[i]);
        if (!facts) return base::wrapFail(fmt::format("parse certificate {}", i + 1), facts.error());
        out.push_back(std::move(*facts));
    }
    return out;
}

}  // namespace

// A single critical key usage extension with fixed DER. The Result wrapper never carries a failure
// here.
base::Result<std::vector<onvif::Extension>> mediaSigningCertificateExtensions() {
    return std::vector<onvif::Extension>{
        {.OID = std::string(kKeyUsageOID), .Critical = true, .DER = base::Bytes{0x03, 0x02, 0x07, 0x80}}};
}

// Checks run in order: the key profile, then an exact common-name match, then exactly one key
// usage extension whose decoded bit string has one bit and that bit set. Bits {1} pass, while {0}
// or {1,0} fail. A second key usage extension fails even if both are well formed.
base::Result<void> validateMediaSigningCSR(const trust::CSR& csr, std::string_view commonName,
                                           const deviceKeyProfile& profile) {
    if (auto fits = validateCSRKeyProfile(&csr, profile); !fits) return fits;
    auto request = trust::ExamineRequest(csr.DER);
    if (!request) return base::fail(request.error());
    if (request->CommonName != commonName) {
        return base::fail(fmt::format("CSR common name {} does not match requested name {}",
                                      base::quote(request->CommonName), base::quote(commonName)));
    }

    bool seen = false;
    for (const auto& ext : request->Extensions) {
        if (ext.OID != kKeyUsageOID) continue;
        if (seen) return base::fail("CSR contains duplicate key usage extensions");
        seen = true;
        auto bits = trust::DecodeBitString(ext.Value);
        if (!bits || bits->size() != 1 || !bits->front())
            return base::fail("CSR key usage must contain only digitalSignature");
    }
    if (!seen) return base::fail("CSR is missing the digitalSignature key usage request");
    return {};
}

// Takes either one raw DER certificate or a PEM bundle of CERTIFICATE blocks separated only by
// white space. The choice rests on whether the trimmed input starts with "-----BEGIN".
base::Result<std::vector<base::Bytes>> parseMediaSigningCertificates(base::ByteView bundle) {
    base::ByteView rest = skipSpace(bundle);
    if (rest.empty()) return base::fail("certificate bundle is empty");

    if (!textOf(rest).starts_with("-----BEGIN")) {
        // Note: the untrimmed input, since a DER certificate may well end in a byte that reads as space.
        auto facts = trust::ExamineCertificate(bundle);
        if (!facts)
            return base::wrapFail("input is neither a certificate PEM bundle nor one DER certificate", facts.error());
        // The parsed length must equal the whole input, so bytes appended after the certificate
        // are rejected rather than ignored.
        if (facts->Length != bundle.size()) return base::fail("DER certificate contains trailing data");
        return std::vector<base::Bytes>{base::Bytes(bundle.begin(), bundle.end())};
    }

    std::vector<base::Bytes> chain;
    // Each block must start right after the skipped white space, so any text between or after
    // blocks fails the whole bundle. PEM headers are refused as well.
    while (!rest.empty()) {
        if (!textOf(rest).starts_with("-----BEGIN")) return base::fail("certificate bundle contains non-PEM data");
        auto block = trust::ReadPEMBlock(rest);
        if (!block) return base::fail("certificate bundle contains malformed PEM");
        if (block->Type != "CERTIFICATE" || block->HasHeaders)
            return base::fail("certificate bundle contains unsupported PEM block " + base::quote(block->Type));
        auto facts = trust::ExamineCertificate(block->Body);
        if (!facts) return base::wrapFail("parse PEM certificate", facts.error());
        if (facts->Length != block->Body.size()) return base::fail("PEM certificate contains trailing DER data");
        chain.push_back(std::move(block->Body));
        // Advances past the block by its reported length, then skips white space so that a final
        // newline ends the loop.
        rest = skipSpace(rest.subspan(block->Length));
    }
    return chain;
}

// Steps: the chain must have at least two certificates; the journal's CSR is re-validated; each
// certificate must parse exactly, use a strong signature and, if asked, be current; the leaf must
// match the CSR; each link must be signed by the next; the last certificate must be a self-signed
// CA; the times must overlap; the constraint verifier must produce the imported order. Returns the
// leaf's description.
base::Result<trust::Certificate> validateMediaSigningIssuedCertificate(const Journal& journal,
                                                                       const std::vector<base::Bytes>& chain,
                                                                       base::Time now, bool requireCurrent) {
    // A lone self-signed leaf, or a leaf without its root, fails here.
    if (chain.size() < 2)
        return base::fail("media signing enrollment requires a leaf-first CA chain including its self-signed root");

    // The same DER is read twice. ParseCSR feeds the profile check, and ExamineRequest supplies
    // the public key and subject that the leaf is compared against.
    auto csr = trust::ParseCSR(journal.CSRDER);
    if (!csr) return base::wrapFail("journal contains an invalid CSR", csr.error());
    auto request = trust::ExamineRequest(journal.CSRDER);
    if (!request) return base::wrapFail("journal contains an invalid CSR", request.error());
    auto profile = profileForJournal(journal);
    if (!profile) return base::fail(profile.error());
    if (auto fits = validateMediaSigningCSR(*csr, journal.CommonName, *profile); !fits)
        return base::wrapFail("journal contains an unsuitable Media Signing CSR", fits.error());

    std::vector<trust::CertificateFacts> certs;
    for (std::size_t i = 0; i < chain.size(); ++i) {
        const std::size_t n = i + 1;
        auto facts = trust::ExamineCertificate(chain[i]);
        if (!facts) return base::wrapFail(fmt::format("parse certificate {}", n), facts.error());
        if (facts->Length != chain[i].size())
            return base::fail(fmt::format("certificate {} contains trailing DER data", n));
        if (!facts->StrongSignature) {
            return base::fail(fmt::format("certificate {} uses weak signature algorithm {}", n,
                                          facts->Description.SignatureAlgorithm));
        }
        // With requireCurrent false nothing is checked against `now` here.
        // mediaSigningVerificationTime below still demands a common validity interval.
        if (requireCurrent && !within(facts->Description, now))
            return base::fail(fmt::format("certificate {} {}", n, kNotCurrentlyValid));
        certs.push_back(std::move(*facts));
    }

    const auto& leaf = certs.front();
    if (leaf.CA) return base::fail("issued Media Signing leaf certificate must not be a CA");
    if (!leaf.DigitalSignature)
        return base::fail("issued Media Signing leaf certificate lacks digitalSignature key usage");
    if (auto fits = validateLeafKeyProfile(&leaf.Description, *profile); !fits)
        return base::fail("issued Media Signing " + fits.error().text());
    // Ties the leaf to this enrollment: the public key and subject must be byte-identical to those
    // in the journal's CSR.
    if (leaf.PublicKeyDER != request->PublicKeyDER)
        return base::fail("issued Media Signing certificate does not contain the camera key from the CSR");
    if (leaf.SubjectDER != request->SubjectDER)
        return base::fail("issued Media Signing certificate subject does not match the CSR");

    // Checks adjacent pairs: with three certificates, 1 by 2 and 2 by 3. A non-empty refusal text
    // means the signature was rejected, while an error means the check itself could not run.
    for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
        auto refusal = trust::CheckSignedBy(chain[i], chain[i + 1]);
        if (!refusal) return base::fail(refusal.error());
        if (!refusal->empty()) {
            return base::fail(
                fmt::format("certificate bundle is not a valid leaf-first chain at item {}: {}", i + 1, *refusal));
        }
    }

    // Must be a CA with valid extensions and self-signed, so a chain ending at an intermediate is
    // refused.
    const auto& root = certs.back();
    if (!root.CA || !root.ValidExtensions || !root.Description.SelfSigned)
        return base::fail("certificate bundle must end with its self-signed CA root");

    // The chain's times are settled here, ends included; the verifier below leaves them alone.
    if (auto at = mediaSigningVerificationTime(chain, now, requireCurrent); !at) return base::fail(at.error());

    auto built = trust::VerifyChainConstraints(chain);
    if (!built) return base::wrapFail("verify Media Signing certificate chain constraints", built.error());
    // Note: the verifier may build a different path than the one imported (a cross-signed root, an
    // unused CA); only the imported order is uploaded, so it must be the one that verified.
    if (std::ranges::none_of(*built, [&](const auto& path) { return path == chain; }))
        return base::fail("certificate bundle contains an incomplete, unordered, or unused CA chain");
    return leaf.Description;
}

// Parses only enough to read validity, and every certificate must contain `now`, ends included.
base::Result<void> validateMediaSigningCertificateTimes(const std::vector<base::Bytes>& chain, base::Time now) {
    for (std::size_t i = 0; i < chain.size(); ++i) {
        auto c = trust::Describe(chain[i]);
        if (!c) return base::wrapFail(fmt::format("parse certificate {}", i + 1), c.error());
        if (!within(*c, now)) return base::fail(fmt::format("certificate {} {}", i + 1, kNotCurrentlyValid));
    }
    return {};
}

base::Result<base::Time> mediaSigningVerificationTime(const std::vector<base::Bytes>& chain, base::Time now,
                                                      bool useGiven) {
    if (useGiven) return now;
    auto certs = examineChain(chain);
    if (!certs) return base::fail(certs.error());
    if (certs->empty())
        return base::fail("media signing certificate chain has no common recording-date validity interval");
    base::Time start = certs->front().Description.NotBefore;
    base::Time end = certs->front().Description.NotAfter;
    for (const auto& c : *certs) {
        start = std::max(start, c.Description.NotBefore);
        end = std::min(end, c.Description.NotAfter);
    }
    // start equal to end is still accepted as a one-instant interval.
    if (start > end)
        return base::fail("media signing certificate chain has no common recording-date validity interval");
    return start;
}

// The factory path ID and its evidence digest must equal the journal's. The user path must be the
// journal's old path or, when newPathAllowed, its new one. The old path, if any, must still have
// the recorded digest, or may be absent only once the new path is assigned.
base::Result<void> validateMediaSigningJournalSnapshot(bool newPathAllowed, const Journal& journal,
                                                       const mediaSigningState& state) {
    const auto& inspection = state.Inspection;
    if (auto ok = requireUserMediaSigning(inspection); !ok) return ok;
    if (inspection.FactoryPathID != journal.FactoryPathID)
        return base::fail("factory Media Signing assignment changed after this enrollment began");
    auto factory = mediaSigningPathEvidence(inspection.FactoryPathID, inspection.Paths, state.Certificates);
    if (!factory || factory->Digest != journal.FactoryPathDigest)
        return base::fail("factory Media Signing identity does not match this enrollment journal");

    const std::string& user = inspection.UserPathID;
    // An empty NewPathID never counts as new, so an empty user path cannot pass as the new
    // identity.
    const bool userIsNew = newPathAllowed && !journal.NewPathID.empty() && user == journal.NewPathID;
    if (user != journal.OldPathID && !userIsNew) {
        // A user path that vanished while the journal recorded one is reported as a stale journal,
        // not as a changed assignment.
        if (user.empty() && !journal.OldPathID.empty()) return base::fail(std::string(kCustomerIdentityMissing));
        return base::fail(
            "media signing user assignment changed after this enrollment began; inspect the camera and "
            "start again");
    }

    // Without an old path in the journal there is nothing to compare.
    if (!journal.OldPathID.empty()) {
        auto old = mediaSigningPathEvidence(journal.OldPathID, inspection.Paths, state.Certificates);
        // Any failure to build evidence for the old path is treated as the path being absent.
        if (!old) {
            // The old path may go once the new one has taken its place.
            if (!userIsNew) return base::fail(std::string(kCustomerIdentityMissing));
        } else if (old->Digest != journal.OldPathDigest) {
            return base::fail("previous user Media Signing identity no longer matches this enrollment journal");
        }
    }
    return {};
}

}  // namespace workflow
