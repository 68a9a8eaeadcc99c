// SPDX-License-Identifier: Apache-2.0
// Issued Media Signing chains come from operator-chosen files: the strict bundle reader and the chain
// rules must hold up against any bytes. The journal's request is fixed so that chains issued for it
// (see the corpus) reach the signature, root and chain-verification steps.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/encoding.h"
#include "trust/certificate.h"
#include "workflow/journal.h"
#include "workflow/media_signing_certificate.h"

namespace {

// A P-256 request for "fuzz signing" asking for the critical digitalSignature key usage alone.
constexpr std::string_view kRequest =
    "MIH0MIGaAgEAMBcxFTATBgNVBAMMDGZ1enogc2lnbmluZzBZMBMGByqGSM49AgEGCCqGSM49AwEHA0IABJDBTBYuHaKCAvDW6ua9"
    "7z+y4tHDC/DmZgoR3+cAPRFOkPKXcsMcUwmC5jvhwKcLy6F24U8HuYTKIs8eVg7ThfegITAfBgkqhkiG9w0BCQ4xEjAQMA4GA1Ud"
    "DwEB/wQEAwIHgDAKBggqhkjOPQQDAgNJADBGAiEAzMnmUiaDcCGU8yLktXqAjELIsktn1G/CsWhrC3GrjlECIQDsdLjVcqktjoXS"
    "lT1hV/3/Uu1+dbld5QgeoKM4PJgqyQ==";

workflow::Journal journal() {
    workflow::Journal j;
    j.Version = workflow::kJournalVersionMediaSigning;
    j.Purpose = std::string(workflow::kJournalPurposeMediaSigning);
    j.KeyAlgorithm = "ecc-p256";
    j.CommonName = "fuzz signing";
    j.CSRDER = base::base64Decode(kRequest).value();
    return j;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const workflow::Journal kJournal = journal();
    const auto chain = workflow::parseMediaSigningCertificates(base::ByteView(data, size));
    if (!chain) return 0;
    if (chain->empty()) __builtin_trap();

    // Whatever the reader accepts reads back the same from PEM.
    std::string pem;
    for (const auto& der : *chain) pem += trust::EncodePEM(der);
    const auto again = workflow::parseMediaSigningCertificates(base::asBytes(pem));
    if (!again || *again != *chain) __builtin_trap();

    const base::Time now = base::Time::fromUnix(1'800'000'000);
    (void)workflow::validateMediaSigningCertificateTimes(*chain, now);
    (void)workflow::mediaSigningVerificationTime(*chain, now, false);
    const auto leaf = workflow::validateMediaSigningIssuedCertificate(kJournal, *chain, now, false);
    if (leaf && leaf->DER != chain->front()) __builtin_trap();
    return 0;
}
