// SPDX-License-Identifier: Apache-2.0
// Media answers come from the camera: no profile, URI, options or encoder answer may crash the
// decoders, and whatever the client would write back must read back as exactly what it wrote.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "base/json.h"
#include "onvif/endpoint.h"
#include "onvif/media.h"
#include "onvif/media_wire.h"
#include "onvif/namespaces.h"
#include "onvif/xml.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

// A configuration that passes the round-trip check is written, read again and written again: the
// two writes must agree and the second read must find nothing it does not model.
void rewrite(onvif::wire::VideoEncoderConfigurationWire c) {
    if (!onvif::wire::roundTripError(c)) return;
    onvif::wire::discardNamespaceDeclarations(c);
    const auto first = onvif::wire::setVideoEncoderConfiguration(c).str();
    auto doc = onvif::xml::Document::Parse(first);
    check(doc.has_value());
    const auto cfg = doc->root().element(onvif::kMedia2NS, "Configuration");
    check(cfg.has_value());
    const auto again = onvif::wire::decodeVideoEncoderConfiguration(*cfg);
    check(static_cast<bool>(onvif::wire::roundTripError(again)));
    check(onvif::wire::setVideoEncoderConfiguration(again).str() == first);
}

void decodeAll(const onvif::xml::Node& node) {
    for (const auto& c : onvif::wire::decodeVideoEncoderConfigurations(node)) rewrite(c);
    rewrite(onvif::wire::decodeVideoEncoderConfiguration(node));
    (void)onvif::wire::decodeVideoEncoderOptions(node);
    for (const auto& t : onvif::wire::decodeProfileTokens(node))
        check(!t.empty() && t.front() != ' ' && t.back() != ' ');
    (void)onvif::wire::decodeMediaUri(node);
    (void)onvif::wire::decodeRTSPWebSocketUri(node);
}

// An accepted URI stays on the device host, keeps no user information, and is accepted unchanged.
void checkURI(const base::Url& device, std::string_view in) {
    const auto schemes = onvif::wire::streamSchemes("other");
    const auto got = onvif::wire::safeURI(device, in, schemes);
    if (!got) return;
    const auto u = base::parseUrl(*got);
    check(u.has_value() && !u->hasUserInfo && !u->hasFragment && !u->path.empty());
    const auto again = onvif::wire::safeURI(device, *got, schemes);
    check(again.has_value() && *again == *got);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);

    if (const auto f = onvif::wire::parseFloat(in)) {
        const auto back = onvif::wire::parseFloat(onvif::wire::formatFloat(*f));
        check(back.has_value());
        check(std::isnan(*f) ? std::isnan(*back) : std::memcmp(&*f, &*back, sizeof(float)) == 0);
    }

    static const auto device = onvif::ParseDeviceURL("http://cam.local:8080");
    checkURI(*device, in);

    if (auto doc = onvif::xml::Document::Parse(in)) {
        const auto root = doc->root();
        decodeAll(root);
        for (const auto& child : root.elements()) decodeAll(child);
    }
    return 0;
}
