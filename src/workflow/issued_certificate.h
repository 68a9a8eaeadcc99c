// SPDX-License-Identifier: Apache-2.0
// Offline checks on what a CA issued for an enrollment, before anything is sent to the camera. They
// read only the journal and the bundle; a failure changes nothing.
#pragma once

#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/time.h"
#include "trust/certificate.h"
#include "workflow/journal.h"

namespace workflow {

// A bundle that passed: its certificates in input order (leaf first) and the leaf as shown to the
// operator for the fingerprint question.
struct IssuedBundle {
    std::vector<base::Bytes> Chain;
    trust::Certificate Leaf;
};

// The TLS checks on a leaf-first DER chain against the journal's request, at `now`; returns the leaf.
[[nodiscard]] base::Result<trust::Certificate> validateIssuedCertificate(const Journal& journal,
                                                                         const std::vector<base::Bytes>& chain,
                                                                         base::Time now);

// Parses the bundle (PEM or one DER certificate) and runs the checks of `purpose`
// (kJournalPurposeTLS or kJournalPurposeMediaSigning). `uploadPending` is true while the journal is
// "csr-created" or "certificates-uploaded"; only the Media Signing checks look at it.
[[nodiscard]] base::Result<IssuedBundle> validateCertificateEnrollmentBundle(const Journal& journal,
                                                                             base::ByteView bundle, base::Time now,
                                                                             bool uploadPending,
                                                                             std::string_view purpose);

}  // namespace workflow
