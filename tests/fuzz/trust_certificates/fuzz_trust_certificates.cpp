// SPDX-License-Identifier: Apache-2.0
// Certificate bundles come from operator-chosen files and certificates from cameras: parsing and
// describing them must hold up against any bytes.
#include <cstddef>
#include <cstdint>

#include "trust/certificate.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const base::ByteView in(data, size);
    (void)trust::Describe(in);
    if (auto certs = trust::ParseCertificates(in)) {
        for (const auto& der : *certs) {
            auto described = trust::Describe(der);
            // Everything ParseCertificates accepts is a certificate Describe can read.
            if (!described || described->DER != der) __builtin_trap();
            // Re-encoding as PEM reads back to the same bytes.
            auto again = trust::ParseCertificates(base::asBytes(trust::EncodePEM(der)));
            if (!again || again->size() != 1 || again->front() != der) __builtin_trap();
        }
    }
    return 0;
}
