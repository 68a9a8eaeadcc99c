// SPDX-License-Identifier: Apache-2.0
// Advanced Security responses come from the camera: no capability, key, certificate, path or CSR
// answer, and no setup duration, may crash the decoders or break their invariants.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/encoding.h"
#include "base/json.h"
#include "onvif/security.h"
#include "onvif/security_wire.h"
#include "onvif/xml.h"

namespace {

void decodeAll(const onvif::xml::Node& node) {
    if (auto caps = onvif::wire::decodeCapabilities(node)) {
        (void)base::encodeJson(toJson(*caps));
        const auto t = caps->ActivationTimeout();
        if (t < std::chrono::seconds(30) || t > std::chrono::seconds(600)) __builtin_trap();
    }
    if (auto keys = onvif::wire::decodeKeys(node))
        for (const auto& k : *keys) (void)base::encodeJson(toJson(k));
    if (auto certs = onvif::wire::decodeCertificates(node))
        for (const auto& c : *certs) (void)base::encodeJson(toJson(c));
    if (auto c = onvif::wire::decodeCertificateResponse(node)) (void)base::encodeJson(toJson(*c));
    (void)base::encodeJson(toJson(onvif::wire::decodePath(node, "p")));
    if (auto der = onvif::wire::decodePKCS10CSR(node); der && der->empty()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);

    // The lenient decoder agrees with the strict one wherever the strict one succeeds.
    const auto prefix = base::base64DecodePrefix(in);
    if (auto strict = base::base64Decode(in); strict && *strict != prefix) __builtin_trap();
    if (base::base64DecodePrefix(base::base64Encode(prefix)) != prefix) __builtin_trap();

    onvif::Capabilities caps;
    caps.TLSServer.SetupDuration = in;
    const auto t = caps.ActivationTimeout();
    if (t < std::chrono::seconds(30) || t > std::chrono::seconds(600)) __builtin_trap();

    if (auto doc = onvif::xml::Document::Parse(in)) {
        const auto root = doc->root();
        decodeAll(root);
        for (const auto& child : root.elements()) decodeAll(child);
    }
    return 0;
}
