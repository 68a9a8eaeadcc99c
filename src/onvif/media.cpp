// SPDX-License-Identifier: Apache-2.0
#include "onvif/media.h"

#include <array>

#include <fmt/format.h>

#include "base/text.h"
#include "onvif/client.h"
#include "onvif/media_wire.h"
#include "onvif/namespaces.h"

namespace onvif {

namespace {

// Snapshots are accepted only over https and WebSocket streams only over wss; wire::safeURI
// applies these lists.
constexpr std::array<std::string_view, 1> kSnapshotSchemes = {"https"};
constexpr std::array<std::string_view, 1> kWebSocketSchemes = {"wss"};

// Any namespace other than kMedia2NS is called Media1; the name appears only in NoDowngradeError's
// text.
std::string_view serviceName(std::string_view ns) {
    return ns == kMedia2NS ? "Media2" : "Media1";
}

// Only H264 and H265 are signable, matched ignoring case after trimming, so " h265 " qualifies.
// Any other encoding is reported unsupported without asking the camera.
bool signableVideoEncoding(std::string_view encoding) {
    const auto e = base::trimSpace(encoding);
    return base::equalFoldASCII(e, "H264") || base::equalFoldASCII(e, "H265");
}

// A configuration with no Signed value counts as unsigned.
bool signedState(const wire::VideoEncoderConfigurationWire& c) {
    return c.Signed.value_or(false);
}

// The configurations whose trimmed token equals `token` exactly: exactly one, or an error.
base::Result<wire::VideoEncoderConfigurationWire> oneVideoEncoderConfiguration(
    std::vector<wire::VideoEncoderConfigurationWire> list, std::string_view token) {
    std::optional<wire::VideoEncoderConfigurationWire> found;
    for (auto& c : list) {
        // Each configuration's token is trimmed before the comparison, and an absent token
        // compares as empty. The wanted token is compared exactly as passed.
        if (base::trimSpace(c.token.value_or("")) != token) continue;
        // A second match is an error rather than first-wins, so SetSigning never has to choose
        // between two configurations to write back.
        if (found)
            return base::fail(fmt::format("Media2 returned video encoder {} more than once", base::quote(token)));
        found = std::move(c);
    }
    if (!found) return base::fail(fmt::format("Media2 returned no video encoder configuration {}", base::quote(token)));
    return std::move(*found);
}

}  // namespace

base::Json toJson(const SigningConfiguration& c) {
    return base::JsonObject()
        .set("token", c.Token)
        .set("name", c.Name)
        .set("encoding", c.Encoding)
        .set("signed", c.Signed)
        .set("supported", c.Supported)
        .build();
}

base::Result<MediaClient> NewMediaClient(std::shared_ptr<const Client> client, std::string_view deviceURL,
                                         const std::vector<Service>& services) {
    // The device URL's host is what every advertised media address must match in
    // ServiceEndpointFor.
    auto device = ParseDeviceURL(deviceURL);
    if (!device) return base::fail(device.error());
    MediaClient m;
    m.m_client = std::move(client);
    m.m_device = std::move(*device);
    // Over an https device URL a plain-HTTP service address is moved to HTTPS, as for Advanced
    // Security: the signing switch and its token never drop to plain HTTP.
    if (const auto media2 = FindService(services, kMedia2NS)) {
        // An advertised address that fails the host or component checks fails the whole
        // construction rather than being skipped.
        auto e = ServiceEndpointFor(m.m_device, *media2);
        if (!e) return base::fail(e.error());
        // The URL string is kept alongside the endpoint; callMedia2 requires both to be set.
        m.m_media2Endpoint = e->URL;
        m.m_media2 = std::move(*e);
    }
    if (const auto media1 = FindService(services, kMediaNS)) {
        auto e = ServiceEndpointFor(m.m_device, *media1);
        if (!e) return base::fail(e.error());
        m.m_media1 = std::move(*e);
    }
    // At least one of Media1 or Media2 must be advertised; either alone is enough.
    if (!m.m_media1 && !m.m_media2) return base::fail("camera advertises neither Media1 nor Media2");
    return m;
}

// The action and the expected response are derived from namespace and operation. For example,
// GetProfiles in kMedia2NS gives the action kMedia2NS + "/GetProfiles" and expects
// GetProfilesResponse.
base::Result<void> MediaClient::call(const base::Context& ctx, const ServiceEndpoint& endpoint, std::string_view ns,
                                     std::string_view operation, const xml::Element& request,
                                     const Decoder& decode) const {
    auto r = m_client->Call(ctx, endpoint.URL, fmt::format("{}/{}", ns, operation), request, ns,
                            fmt::format("{}Response", operation), decode);
    // Only a moved endpoint gets the downgrade message, and only for a failure that is not a SOAP
    // fault while ctx is not done. A fault means the camera did answer over HTTPS, and a finished
    // context says nothing about HTTPS.
    if (!r && endpoint.movedToHTTPS() && !r.error().is(errSOAPFault()) && !ctx.done())
        return base::fail(NoDowngradeError(serviceName(ns), endpoint, r.error()));
    return r;
}

base::Result<void> MediaClient::callMedia2(const base::Context& ctx, std::string_view operation,
                                           const xml::Element& request, const Decoder& decode) const {
    // Signing operations run only over Media2. Without Media2 they fail before any request is
    // sent.
    if (!m_client || m_media2Endpoint.empty() || !m_media2) return base::fail("Media2 signing is not available");
    return call(ctx, *m_media2, kMedia2NS, operation, request, decode);
}

base::Result<std::vector<std::string>> MediaClient::Profiles(const base::Context& ctx) const {
    std::optional<base::Error> media2Failure;
    const auto read = [&](const ServiceEndpoint& e, std::string_view ns) -> base::Result<std::vector<std::string>> {
        std::vector<std::string> tokens;
        auto r = call(ctx, e, ns, "GetProfiles", wire::getProfiles(ns), [&](const xml::Node& resp) {
            tokens = wire::decodeProfileTokens(resp);
            return base::Result<void>();
        });
        if (!r) return base::fail(r.error());
        return tokens;
    };
    // Media2 is asked first. A Media2 error, or an empty Media2 list, falls through to Media1 when
    // Media1 exists.
    if (m_media2) {
        auto tokens = read(*m_media2, kMedia2NS);
        if (tokens && !tokens->empty()) return tokens;
        // The Media2 error is kept only to be returned when there is no Media1 to try.
        if (!tokens) media2Failure = tokens.error();
    }
    if (m_media1) {
        auto tokens = read(*m_media1, kMediaNS);
        // A Media1 failure is returned even when Media2 failed first, so the earlier error is
        // lost.
        if (!tokens) return base::fail(tokens.error());
        if (!tokens->empty()) return tokens;
    } else if (media2Failure) {
        // Note: with nothing to fall back to, the camera's own answer (an authentication fault, say)
        // says more than a generic text.
        return base::fail(*media2Failure);
    }
    // Reached when every service that was asked returned an empty list.
    return base::fail("camera returned no media profiles");
}

base::Result<std::string> MediaClient::SnapshotURI(const base::Context& ctx, std::string_view profileToken) const {
    const auto read = [&](const ServiceEndpoint& e, std::string_view ns) -> base::Result<std::string> {
        std::string uri;
        auto r = call(ctx, e, ns, "GetSnapshotUri", wire::getSnapshotUri(ns, profileToken), [&](const xml::Node& resp) {
            uri = wire::decodeMediaUri(resp);
            return base::Result<void>();
        });
        if (!r) return base::fail(r.error());
        return uri;
    };
    if (m_media2) {
        auto uri = read(*m_media2, kMedia2NS);
        // A Media2 answer goes straight to safeURI. If safeURI rejects it, Media1 is not tried.
        if (uri) return wire::safeURI(m_device, *uri, kSnapshotSchemes);
        // Media1 is tried only when Media2's request itself failed and Media1 exists.
        if (!m_media1) return base::fail(uri.error());
    }
    if (m_media1) {
        auto uri = read(*m_media1, kMediaNS);
        if (!uri) return base::fail(uri.error());
        return wire::safeURI(m_device, *uri, kSnapshotSchemes);
    }
    return base::fail("snapshot URI is not supported");
}

base::Result<std::string> MediaClient::StreamURI(const base::Context& ctx, std::string_view profileToken,
                                                 std::string_view transport) const {
    std::string uri;
    const auto decode = [&](const xml::Node& resp) {
        uri = wire::decodeMediaUri(resp);
        return base::Result<void>();
    };
    // There is no fallback: with Media2 present, Media1 is never asked, even if Media2 fails.
    if (m_media2) {
        auto r =
            call(ctx, *m_media2, kMedia2NS, "GetStreamUri", wire::getStreamUriMedia2(profileToken, transport), decode);
        if (!r) return base::fail(r.error());
    } else if (m_media1) {
        std::string_view protocol;
        // Media1 only knows protocol names: RTSP unicast maps to "RTSP" and RTSP over HTTP to
        // "HTTP". Any other transport is refused before any request.
        if (transport == kTransportRtspUnicast)
            protocol = "RTSP";
        else if (transport == kTransportRtspOverHttp)
            protocol = "HTTP";
        else
            return base::fail(fmt::format("Media1 cannot request transport {}", transport));
        auto r =
            call(ctx, *m_media1, kMediaNS, "GetStreamUri", wire::getStreamUriMedia1(profileToken, protocol), decode);
        if (!r) return base::fail(r.error());
    } else {
        return base::fail("stream URI is not supported");
    }
    // The schemes allowed for the stream URI depend on the requested transport.
    return wire::safeURI(m_device, uri, wire::streamSchemes(transport));
}

base::Result<std::string> MediaClient::WebSocketURI(const base::Context& ctx) const {
    if (!m_media2) return base::fail("Media2 WebSocket streaming is not supported");
    std::string uri;
    auto r = call(ctx, *m_media2, kMedia2NS, "GetServiceCapabilities", wire::getServiceCapabilities(kMedia2NS),
                  [&](const xml::Node& resp) {
                      uri = wire::decodeRTSPWebSocketUri(resp);
                      return base::Result<void>();
                  });
    if (!r) return base::fail(r.error());
    // Media2 answered but the decoded URI is empty, so the camera offers no RTSP-over-WebSocket.
    if (uri.empty()) return base::fail("camera does not advertise RTSP-over-WebSocket");
    return wire::safeURI(m_device, uri, kWebSocketSchemes);
}

base::Result<std::vector<SigningConfiguration>> MediaClient::SigningConfigurations(const base::Context& ctx) const {
    // Called with an empty token, and the returned list is walked whole; SetSigning passes one
    // token instead.
    auto list = videoEncoderConfigurations(ctx, "");
    if (!list) return base::fail(list.error());
    std::vector<SigningConfiguration> out;
    for (const auto& c : *list) {
        const std::string token(base::trimSpace(c.token.value_or("")));
        // A configuration without a token fails the whole listing, since SetSigning could not
        // address it.
        if (token.empty()) return base::fail("Media2 returned a video encoder configuration without a token");
        const std::string encoding = c.Encoding.value_or("");
        // Each configuration with a signable encoding costs one options request; other encodings
        // are answered without one.
        auto supported = videoSigningSupported(ctx, token, encoding);
        if (!supported)
            return base::wrapFail(fmt::format("get signing options for video encoder {}", base::quote(token)),
                                  supported.error());
        out.push_back({.Token = token,
                       .Name = c.Name.value_or(""),
                       .Encoding = encoding,
                       .Signed = signedState(c),
                       .Supported = *supported});
    }
    return out;
}

base::Result<bool> MediaClient::videoSigningSupported(const base::Context& ctx, std::string_view token,
                                                      std::string_view encoding) const {
    if (!signableVideoEncoding(encoding)) return false;
    std::vector<wire::VideoEncoderOptionWire> options;
    auto r = callMedia2(ctx, "GetVideoEncoderConfigurationOptions", wire::getVideoEncoderConfigurationOptions(token),
                        [&](const xml::Node& resp) {
                            options = wire::decodeVideoEncoderOptions(resp);
                            return base::Result<void>();
                        });
    if (!r) return base::fail(r.error());
    const auto want = base::trimSpace(encoding);
    // Support requires an option with the same encoding (trimmed, case ignored) whose
    // SigningSupported is true; an absent flag counts as false. For example, if only the H264
    // option has the flag, an H265 encoder returns false.
    for (const auto& o : options)
        if (base::equalFoldASCII(base::trimSpace(o.Encoding), want) && o.SigningSupported.value_or(false)) return true;
    return false;
}

base::Result<std::vector<wire::VideoEncoderConfigurationWire>> MediaClient::videoEncoderConfigurations(
    const base::Context& ctx, std::string_view token) const {
    std::vector<wire::VideoEncoderConfigurationWire> list;
    auto r = callMedia2(ctx, "GetVideoEncoderConfigurations", wire::getVideoEncoderConfigurations(token),
                        [&](const xml::Node& resp) {
                            list = wire::decodeVideoEncoderConfigurations(resp);
                            return base::Result<void>();
                        });
    if (!r) return base::fail(r.error());
    return list;
}

base::Result<void> MediaClient::SetSigning(const base::Context& ctx, std::string_view tokenText, bool enabled) const {
    const std::string token(base::trimSpace(tokenText));
    if (token.empty()) return base::fail("video encoder token is required");
    auto list = videoEncoderConfigurations(ctx, token);
    if (!list) return base::fail(list.error());
    auto cfg = oneVideoEncoderConfiguration(std::move(*list), token);
    if (!cfg) return base::fail(cfg.error());
    // Already in the requested state, so nothing is written and no readback is done.
    if (signedState(*cfg) == enabled) return {};

    // A configuration that roundTripError rejects stops the update before any write.
    if (auto safe = wire::roundTripError(*cfg); !safe)
        return base::wrapFail(fmt::format("video encoder {} cannot be updated safely", base::quote(token)),
                              safe.error());
    wire::discardNamespaceDeclarations(*cfg);
    // Disabling is never refused for lack of support: an encoder that cannot sign may still say it does.
    if (enabled) {
        const std::string encoding = cfg->Encoding.value_or("");
        auto supported = videoSigningSupported(ctx, token, encoding);
        if (!supported)
            return base::wrapFail(fmt::format("get signing options for video encoder {}", base::quote(token)),
                                  supported.error());
        if (!*supported)
            return base::fail(
                fmt::format("video encoder {} ({}) does not support media signing", base::quote(token), encoding));
    }

    // Only Signed changes; the rest of the fetched configuration is sent back as it was read.
    cfg->Signed = enabled;
    // The Set response's content is ignored, and its failure is returned unchanged.
    if (auto set = callMedia2(ctx, "SetVideoEncoderConfiguration", wire::setVideoEncoderConfiguration(*cfg),
                              [](const xml::Node&) { return base::Result<void>(); });
        !set)
        return set;

    // Reads the same token back and again demands exactly one match.
    auto back = videoEncoderConfigurations(ctx, token);
    if (!back)
        return base::wrapFail(fmt::format("verify media signing state for video encoder {}", base::quote(token)),
                              back.error());
    auto now = oneVideoEncoderConfiguration(std::move(*back), token);
    if (!now) return base::wrapFail("verify media signing state", now.error());
    // A camera that accepts the Set but keeps the old value fails here, for example with "readback
    // is false, want true".
    if (signedState(*now) != enabled)
        return base::fail(fmt::format("video encoder {} media signing readback is {}, want {}", base::quote(token),
                                      signedState(*now), enabled));
    return {};
}

}  // namespace onvif
