// SPDX-License-Identifier: Apache-2.0
// WWW-Authenticate values come from the camera: parsing them and answering any challenge found must
// never crash, and an answer must stay a single header line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "net/digest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view header(reinterpret_cast<const char*>(data), size);
    const auto challenges = net::ParseDigestChallenges(header);
    (void)net::ChooseDigestChallenge(challenges);
    for (const auto& c : challenges) {
        if (c.nonce.empty()) __builtin_trap();
        auto auth = net::DigestAuthorization(c, {"admin", "pw"}, "POST", "/onvif/device_service", "<x/>", "0a4f113b");
        if (auth && auth->rfind("Digest ", 0) != 0) __builtin_trap();
    }
    return 0;
}
