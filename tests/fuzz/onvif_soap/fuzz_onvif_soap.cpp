// SPDX-License-Identifier: Apache-2.0
// Camera responses are outside input: the SOAP decoder and the reader on top of it must survive any
// bytes. The first byte picks the Content-Type the body arrives with.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "onvif/soap.h"
#include "onvif/xml.h"

namespace {

void walk(const onvif::xml::Node& node, int depth) {
    if (depth > 64) return;
    (void)node.ns();
    (void)node.text();
    (void)node.attr("Addons");
    for (const auto& a : node.attributes()) (void)a.value;
    for (const auto& child : node.elements()) walk(child, depth + 1);
    (void)onvif::xml::parseBool(node.text());
    (void)onvif::xml::parseInt(node.text(), INT32_MIN, INT32_MAX);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static constexpr std::array<std::string_view, 4> kContentTypes = {"", "application/soap+xml; charset=utf-8",
                                                                      "application/soap+xml; charset=\"ISO-8859-1\"",
                                                                      "text/xml; charset=UTF-16"};
    if (size == 0) return 0;
    const std::string_view contentType = kContentTypes[data[0] % kContentTypes.size()];
    const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
    auto decoded = onvif::DecodeEnvelope(body, contentType);
    if (!decoded) return 0;
    if (decoded->fault) (void)decoded->fault->text();
    if (decoded->element) walk(*decoded->element, 0);
    return 0;
}
