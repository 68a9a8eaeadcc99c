// SPDX-License-Identifier: Apache-2.0
#pragma once

// The Media1 and Media2 wire behind MediaClient, kept apart so the fuzz target and the wire tests
// reach it without a camera. Profile and URI answers are read by local name in any namespace; the
// video encoder records are read by namespace and local name, because they are written back and
// everything they do not model must stay visible.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/url.h"
#include "onvif/xml.h"

namespace onvif::wire {

// What a record met but does not model. Only detected, never written back.
struct Unmodelled {
    std::vector<xml::Node::Attribute> attributes;
    std::size_t elements = 0;  // child elements; their content is not kept
};

struct IPAddressWire {
    Unmodelled other;
    std::optional<std::string> Type;
    std::optional<std::string> IPv4Address;
    std::optional<std::string> IPv6Address;
};

struct MulticastConfigurationWire {
    Unmodelled other;
    std::optional<IPAddressWire> Address;
    std::optional<std::int32_t> Port;
    std::optional<std::int32_t> TTL;
    std::optional<bool> AutoStart;
};

struct VideoRateControlWire {
    std::optional<bool> ConstantBitRate;
    Unmodelled other;
    std::optional<float> FrameRateLimit;
    std::optional<std::int32_t> BitrateLimit;
    std::optional<std::int32_t> AverageBitRate;
};

struct VideoResolutionWire {
    Unmodelled other;
    std::optional<std::int32_t> Width;
    std::optional<std::int32_t> Height;
};

// A Media2 video encoder configuration. A field is absent when the camera left it out or sent
// something unreadable; `problems` says which, so a rewrite never invents a value.
struct VideoEncoderConfigurationWire {
    std::optional<std::string> token;
    std::optional<std::int32_t> GovLength;
    std::optional<std::int32_t> AnchorFrameDistance;
    std::optional<std::string> Profile;
    std::optional<bool> GuaranteedFrameRate;
    std::optional<bool> Signed;
    std::optional<std::string> SecureStreamingProtocolAlgorithm;
    Unmodelled other;
    std::optional<std::string> Name;
    std::optional<std::int32_t> UseCount;  // read-only on the camera; written as 0 when absent
    std::optional<std::string> Encoding;
    std::optional<VideoResolutionWire> Resolution;
    std::optional<VideoRateControlWire> RateControl;
    std::optional<MulticastConfigurationWire> Multicast;
    std::optional<float> Quality;
    // A required field missing, or any modelled field repeated, unreadable or carrying content of
    // its own, as `field "Resolution/Width" is missing`. Reading goes on regardless.
    std::vector<std::string> problems;
};

struct VideoEncoderOptionWire {
    std::optional<bool> SigningSupported;  // absent also when unreadable
    std::string Encoding;
};

// An xmlns declaration showing up as an attribute.
[[nodiscard]] bool isNamespaceDeclaration(const xml::Node::Attribute& a);

// Media2 signing requests.
[[nodiscard]] xml::Element getVideoEncoderConfigurations(std::string_view token);  // empty token: all
[[nodiscard]] xml::Element getVideoEncoderConfigurationOptions(std::string_view token);
// The whole configuration in schema order, Signed written explicitly when set. Call only after
// roundTripError passed: an absent required field would otherwise be left out.
[[nodiscard]] xml::Element setVideoEncoderConfiguration(const VideoEncoderConfigurationWire& c);

// Media2 signing responses: each takes the Body's response element.
[[nodiscard]] std::vector<VideoEncoderConfigurationWire> decodeVideoEncoderConfigurations(const xml::Node& response);
[[nodiscard]] VideoEncoderConfigurationWire decodeVideoEncoderConfiguration(const xml::Node& node);
[[nodiscard]] std::vector<VideoEncoderOptionWire> decodeVideoEncoderOptions(const xml::Node& response);

// Whether `c` can be written back without losing anything the camera sent; the first reason when
// not.
[[nodiscard]] base::Result<void> roundTripError(const VideoEncoderConfigurationWire& c);
// Empties every other-attribute list; after roundTripError they hold only xmlns declarations.
void discardNamespaceDeclarations(VideoEncoderConfigurationWire& c);

// Profile and URI requests; `media` is the Media1 or Media2 namespace.
[[nodiscard]] xml::Element getProfiles(std::string_view media);
[[nodiscard]] xml::Element getSnapshotUri(std::string_view media, std::string_view profileToken);
[[nodiscard]] xml::Element getStreamUriMedia2(std::string_view profileToken, std::string_view protocol);
// Media1 GetStreamUri with StreamSetup RTP-Unicast over `protocol` ("RTSP" or "HTTP").
[[nodiscard]] xml::Element getStreamUriMedia1(std::string_view profileToken, std::string_view protocol);
[[nodiscard]] xml::Element getServiceCapabilities(std::string_view media);

// The trimmed non-empty tokens of every Profiles child, in order.
[[nodiscard]] std::vector<std::string> decodeProfileTokens(const xml::Node& response);
// Media2 Uri, or Media1 MediaUri/Uri; empty when absent.
[[nodiscard]] std::string decodeMediaUri(const xml::Node& response);
// Capabilities/StreamingCapabilities@RTSPWebSocketUri, trimmed; empty when absent.
[[nodiscard]] std::string decodeRTSPWebSocketUri(const xml::Node& response);

// The schemes a stream URI may use for a transport name.
[[nodiscard]] std::vector<std::string_view> streamSchemes(std::string_view transport);
// Checks an advertised media URI against the device URL: allowed scheme (letter case ignored), the
// device's host when it names one (its own port kept), no user information (removed), a path and
// no fragment. A URI without host gets the device host, with the device port only when the
// schemes agree.
[[nodiscard]] base::Result<std::string> safeURI(const base::Url& device, std::string_view advertised,
                                                std::span<const std::string_view> allowed);

// xs:float read tolerantly (white space, a leading '+', INF, -INF, NaN) and written back in the
// shortest text that reads as the same float.
[[nodiscard]] base::Result<float> parseFloat(std::string_view text);
[[nodiscard]] std::string formatFloat(float value);

}  // namespace onvif::wire
