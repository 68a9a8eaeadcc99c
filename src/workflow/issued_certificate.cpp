// SPDX-License-Identifier: Apache-2.0
#include "workflow/issued_certificate.h"

#include <fmt/format.h>

#include <string>

#include "base/text.h"
#include "trust/csr.h"
#include "trust/issuance.h"
#include "workflow/key_profile.h"
#include "workflow/media_signing_certificate.h"

namespace workflow {

// The checks run in a fixed order and the first failure is returned; the described leaf comes back
// only when every check passed, so a caller never gets a leaf from a half-checked bundle.
base::Result<trust::Certificate> validateIssuedCertificate(const Journal& journal,
                                                           const std::vector<base::Bytes>& chain, base::Time now) {
    // Note: the order is part of the contract: a CA-first bundle must fail at the key comparison.
    if (chain.empty()) return base::fail("certificate bundle is empty");

    // The CSR is read twice on purpose: the parsed request feeds the key-profile check, while the
    // raw public key bytes are what the leaf is compared against.
    auto csr = trust::ParseCSR(journal.CSRDER);
    if (!csr) return base::wrapFail("journal contains an invalid CSR", csr.error());
    auto csrKey = trust::RequestPublicKeyDER(journal.CSRDER);
    if (!csrKey) return base::wrapFail("journal contains an invalid CSR", csrKey.error());

    // A profile error is passed on as it is, without the "journal contains" prefix used for CSR
    // errors.
    auto profile = profileForJournal(journal);
    if (!profile) return base::fail(profile.error());
    if (auto fits = validateCSRKeyProfile(&*csr, *profile); !fits)
        return base::wrapFail("journal CSR does not match its recorded key algorithm", fits.error());

    auto leaf = trust::Describe(chain.front());
    if (!leaf) return base::wrapFail("parse issued leaf certificate", leaf.error());
    auto leafKey = trust::CertificatePublicKeyDER(chain.front());
    if (!leafKey) return base::wrapFail("parse issued leaf certificate", leafKey.error());
    // The keys are compared as DER byte strings, so the leaf must carry exactly the
    // SubjectPublicKeyInfo of the request; an equivalent key encoded differently fails here.
    if (*leafKey != *csrKey) return base::fail("issued certificate does not contain the camera key from the CSR");

    if (auto fits = validateLeafKeyProfile(&*leaf, *profile); !fits) return base::fail(fits.error());

    // Both ends of the validity window count as valid: now equal to NotBefore or NotAfter passes.
    if (now < leaf->NotBefore || now > leaf->NotAfter) return base::fail("issued certificate is not currently valid");

    // Every requested name must appear in the leaf; an empty SANs list skips this loop, and extra
    // names in the leaf are not refused.
    for (const auto& name : journal.SANs)
        if (!trust::NamesIdentity(*leaf, name))
            return base::fail("issued certificate is missing requested identity " + base::quote(name));

    // An error means the leaf could not be read; a readable leaf without server-authentication use
    // is a separate refusal.
    auto serverUse = trust::AllowsServerAuthentication(chain.front());
    if (!serverUse) return base::wrapFail("parse issued leaf certificate", serverUse.error());
    if (!*serverUse) return base::fail("issued certificate is not valid for TLS server authentication");

    // Each adjacent pair (i, i+1) is checked, so a three-item chain checks 0 by 1 and 1 by 2; a
    // single certificate has no pairs and passes. The last certificate is checked only as the
    // signer of the one before it.
    for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
        // An error means the check itself failed; a non-empty text is a refusal, reported with the
        // one-based position of the signed item (i = 0 gives "item 1").
        auto refusal = trust::CheckSignedBy(chain[i], chain[i + 1]);
        if (!refusal) return base::fail(refusal.error());
        if (!refusal->empty())
            return base::fail(fmt::format("certificate bundle is not leaf-first at item {}: {}", i + 1, *refusal));
    }
    return leaf;
}

base::Result<IssuedBundle> validateCertificateEnrollmentBundle(const Journal& journal, base::ByteView bundle,
                                                               base::Time now, bool uploadPending,
                                                               std::string_view purpose) {
    // The one place the purposes part ways.
    if (purpose == kJournalPurposeMediaSigning) {
        // Media Signing bundles go through their own parser rather than trust::ParseCertificates.
        auto chain = parseMediaSigningCertificates(bundle);
        if (!chain) return base::fail(chain.error());
        // The time of the chain is judged by its common validity interval here; the present only
        // matters while certificates are still to be uploaded.
        auto leaf = validateMediaSigningIssuedCertificate(journal, *chain, now, false);
        if (!leaf) return base::fail(leaf.error());
        // Once the journal is past "certificates-uploaded", a chain whose validity has since ended
        // is still accepted here, so a later stage can finish.
        if (uploadPending) {
            if (auto current = validateMediaSigningCertificateTimes(*chain, now); !current)
                return base::fail(current.error());
        }
        return IssuedBundle{.Chain = std::move(*chain), .Leaf = std::move(*leaf)};
    }
    // Any purpose other than the two constants, including an empty one, is refused before anything
    // is parsed.
    if (purpose != kJournalPurposeTLS) return base::fail("unknown enrollment purpose " + base::quote(purpose));

    auto chain = trust::ParseCertificates(bundle);
    if (!chain) return base::fail(chain.error());
    auto leaf = validateIssuedCertificate(journal, *chain, now);
    if (!leaf) return base::fail(leaf.error());
    return IssuedBundle{.Chain = std::move(*chain), .Leaf = std::move(*leaf)};
}

}  // namespace workflow
