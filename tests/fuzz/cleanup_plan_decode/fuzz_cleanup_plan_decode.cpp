// SPDX-License-Identifier: Apache-2.0
// A cleanup plan file is the operator's reviewed consent and may have been edited by hand: decoding
// must never crash, and whatever decodes must be written back so that it reads as the same plans.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "workflow/cleanup.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto plans = workflow::decodeCleanupPlans(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!plans) return 0;
    for (const auto& plan : *plans) (void)workflow::cleanupDescription(plan);
    const auto text = workflow::encodeCleanupPlans(*plans);
    const auto again = workflow::decodeCleanupPlans(text);
    if (!again || *again != *plans) __builtin_trap();
    if (workflow::encodeCleanupPlans(*again) != text) __builtin_trap();
    return 0;
}
