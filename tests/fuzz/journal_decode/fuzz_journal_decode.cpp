// SPDX-License-Identifier: Apache-2.0
// Journal files are operator-chosen files that other tools or hands may have touched: decoding must
// never crash, and whatever decodes must be written back so that it reads as the same record.
#include <cstddef>
#include <cstdint>

#include "workflow/journal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto journal = workflow::decodeJournal(base::ByteView(data, size));
    if (!journal) return 0;
    (void)workflow::EnrollmentJournalPurpose(*journal);
    const auto bytes = workflow::encodeJournal(*journal);
    if (!bytes) return 0;  // a creation time outside four-digit years is refused, not written
    const auto again = workflow::decodeJournal(*bytes);
    if (!again || !(*again == *journal)) __builtin_trap();
    const auto bytesAgain = workflow::encodeJournal(*again);
    if (!bytesAgain || *bytesAgain != *bytes) __builtin_trap();
    return 0;
}
