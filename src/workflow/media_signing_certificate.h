// SPDX-License-Identifier: Apache-2.0
// The offline rules for a Media Signing identity: what its request asks for, what an issued chain
// must be (complete to a self-signed root, strong signatures, valid together at one moment) and
// the proof that the camera's factory and previous user identities are what the journal recorded.
// None of them changes the camera or the journal.
#pragma once

#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/time.h"
#include "onvif/security.h"
#include "trust/certificate.h"
#include "trust/csr.h"
#include "workflow/journal.h"
#include "workflow/key_profile.h"
#include "workflow/media_signing.h"

namespace workflow {

// The only extension a Media Signing request carries: critical key usage, digitalSignature alone.
[[nodiscard]] base::Result<std::vector<onvif::Extension>> mediaSigningCertificateExtensions();

// The camera's request fits the profile, names `commonName` exactly and asks for digitalSignature only.
[[nodiscard]] base::Result<void> validateMediaSigningCSR(const trust::CSR& csr, std::string_view commonName,
                                                         const deviceKeyProfile& profile);

// A PEM bundle of CERTIFICATE blocks or one DER certificate; anything else fails.
[[nodiscard]] base::Result<std::vector<base::Bytes>> parseMediaSigningCertificates(base::ByteView bundle);

// The chain rules against the journal's request; returns the leaf's description. With
// `requireCurrent` every certificate must also be valid at `now`.
[[nodiscard]] base::Result<trust::Certificate> validateMediaSigningIssuedCertificate(
    const Journal& journal, const std::vector<base::Bytes>& chain, base::Time now, bool requireCurrent);

// Every certificate is valid at `now`, both ends included.
[[nodiscard]] base::Result<void> validateMediaSigningCertificateTimes(const std::vector<base::Bytes>& chain,
                                                                      base::Time now);

// `now` when `useGiven`, else the start of the interval in which every certificate is valid.
[[nodiscard]] base::Result<base::Time> mediaSigningVerificationTime(const std::vector<base::Bytes>& chain,
                                                                    base::Time now, bool useGiven);

// The camera's factory and previous user identities still match the journal's evidence; with
// `newPathAllowed` the journal's new path may already be the user path.
[[nodiscard]] base::Result<void> validateMediaSigningJournalSnapshot(bool newPathAllowed, const Journal& journal,
                                                                     const mediaSigningState& state);

}  // namespace workflow
