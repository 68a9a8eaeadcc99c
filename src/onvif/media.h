// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/url.h"
#include "onvif/device.h"
#include "onvif/endpoint.h"
#include "onvif/xml.h"

namespace onvif {

class Client;
namespace wire {
struct VideoEncoderConfigurationWire;
}

// Transport names StreamURI understands; any other Media2 protocol name is passed through.
inline constexpr std::string_view kTransportRtspUnicast = "RtspUnicast";
inline constexpr std::string_view kTransportRtspsUnicast = "RtspsUnicast";
inline constexpr std::string_view kTransportRtspOverHttp = "RtspOverHttp";

// The signing state of one Media2 video encoder configuration.
struct SigningConfiguration {
    std::string Token;     // trimmed
    std::string Name;      // as sent
    std::string Encoding;  // as sent, for example "H264"
    bool Signed = false;   // the Signed attribute; false when absent
    bool Supported = false;

    friend bool operator==(const SigningConfiguration&, const SigningConfiguration&) = default;
};

// Keys "token", "name", "encoding", "signed", "supported", in that order.
[[nodiscard]] base::Json toJson(const SigningConfiguration& c);

// The Media1 and Media2 client of one camera connection. Every URI the camera advertises is checked
// before it is returned: same host as the device URL, an expected scheme, no user information, a
// path and no fragment.
//
// Lifetime: shares the connection's Client (token, clock offset, TLS configuration) like
// SecurityClient; keeps no other state. Use it from one task at a time.
// Errors: transport errors and SOAP faults come back unchanged, except where a text is named. Over
// an https device URL a service advertised over plain HTTP is reached over HTTPS (ServiceEndpoint);
// a failure there that is not a SOAP fault is wrapped by NoDowngradeError.
class MediaClient {
  public:
    // Media profile tokens in the camera's order, trimmed, empty ones skipped. Media2 first; a Media2
    // failure or empty answer falls back to Media1 silently. Without Media1 the Media2 error comes
    // back unchanged; "camera returned no media profiles" when nothing has a token.
    [[nodiscard]] base::Result<std::vector<std::string>> Profiles(const base::Context& ctx) const;
    // The checked https snapshot URI; Media2 first with the same fallback as Profiles.
    // "snapshot URI is not supported" without either service.
    [[nodiscard]] base::Result<std::string> SnapshotURI(const base::Context& ctx, std::string_view profileToken) const;
    // The checked stream URI for a transport name (compared exactly). Media2 when bound, with no
    // fallback; Media1 knows only RtspUnicast and RtspOverHttp.
    [[nodiscard]] base::Result<std::string> StreamURI(const base::Context& ctx, std::string_view profileToken,
                                                      std::string_view transport) const;
    // The checked wss URI of RTSP over WebSocket (Media2 only).
    [[nodiscard]] base::Result<std::string> WebSocketURI(const base::Context& ctx) const;

    // One record per Media2 video encoder configuration, in the camera's order. Asks for the
    // encoder options of each H264/H265 configuration.
    [[nodiscard]] base::Result<std::vector<SigningConfiguration>> SigningConfigurations(const base::Context& ctx) const;
    // Switches signing of one encoder configuration and reads it back. Nothing is written when the
    // state already matches, and every refusal (content the client does not model, a field missing
    // or unreadable, no signing support when enabling) happens before the write. The read-back,
    // not the reply, decides success.
    [[nodiscard]] base::Result<void> SetSigning(const base::Context& ctx, std::string_view token, bool enabled) const;

    [[nodiscard]] const base::Url& device() const { return m_device; }
    // Absent when the camera does not advertise the service.
    [[nodiscard]] const std::optional<ServiceEndpoint>& media1() const { return m_media1; }
    [[nodiscard]] const std::optional<ServiceEndpoint>& media2() const { return m_media2; }
    // Where the signing operations post; empty without Media2.
    [[nodiscard]] const std::string& media2Endpoint() const { return m_media2Endpoint; }

  private:
    friend base::Result<MediaClient> NewMediaClient(std::shared_ptr<const Client> client, std::string_view deviceURL,
                                                    const std::vector<Service>& services);
    MediaClient() = default;

    using Decoder = std::function<base::Result<void>(const xml::Node& response)>;
    // One exchange with the service at `endpoint` (namespace `ns`): the action and the response
    // element follow from the operation name.
    [[nodiscard]] base::Result<void> call(const base::Context& ctx, const ServiceEndpoint& endpoint,
                                          std::string_view ns, std::string_view operation, const xml::Element& request,
                                          const Decoder& decode) const;
    // A signing exchange with Media2; "Media2 signing is not available" without it.
    [[nodiscard]] base::Result<void> callMedia2(const base::Context& ctx, std::string_view operation,
                                                const xml::Element& request, const Decoder& decode) const;
    // Every configuration, or the one with that token when it is not empty.
    [[nodiscard]] base::Result<std::vector<wire::VideoEncoderConfigurationWire>> videoEncoderConfigurations(
        const base::Context& ctx, std::string_view token) const;
    // Whether the encoder options offer signing for the configuration's encoding; false without a
    // request for anything but H264 and H265.
    [[nodiscard]] base::Result<bool> videoSigningSupported(const base::Context& ctx, std::string_view token,
                                                           std::string_view encoding) const;

    std::shared_ptr<const Client> m_client;
    base::Url m_device;
    std::optional<ServiceEndpoint> m_media1;
    std::optional<ServiceEndpoint> m_media2;
    std::string m_media2Endpoint;
};

// Binds the advertised Media1 and Media2 services after checking that each stays on the device
// URL's host. Errors of ParseDeviceURL and SafeServiceURL come back unchanged; "camera advertises
// neither Media1 nor Media2" when there is neither.
[[nodiscard]] base::Result<MediaClient> NewMediaClient(std::shared_ptr<const Client> client, std::string_view deviceURL,
                                                       const std::vector<Service>& services);

}  // namespace onvif
