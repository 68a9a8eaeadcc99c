// SPDX-License-Identifier: Apache-2.0
// Outside text reaches these helpers from cameras and files: none may crash or misbehave on any input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/encoding.h"
#include "base/json.h"
#include "base/text.h"
#include "base/time.h"
#include "base/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    (void)base::quote(in);
    (void)base::fields(in);
    (void)base::trimSpace(in);
    (void)base::equalFold(in, in);
    if (auto t = base::parseRFC3339(in); t && t->civil().year >= 0 && t->civil().year <= 9999) {
        // Whatever parses must print and parse back to the same instant.
        auto again = base::parseRFC3339(base::formatRFC3339Nano(*t));
        if (!again || *again != *t) __builtin_trap();
    }
    if (auto b = base::base64Decode(in)) {
        auto again = base::base64Decode(base::base64Encode(*b));
        if (!again || *again != *b) __builtin_trap();
    }
    if (auto u = base::parseUrl(in)) (void)u->toString();
    (void)base::encodeJson(base::Json(base::toValidUTF8(in)));
    return 0;
}
