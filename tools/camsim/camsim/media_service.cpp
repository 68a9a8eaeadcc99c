// SPDX-License-Identifier: Apache-2.0
// The Media1 and Media2 operations a TLS and media-signing client sends: profiles, snapshot and stream
// URIs, the WebSocket URI, and the Media2 video encoder configurations with their signing switch.

#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"
#include "camsim/impl.h"

namespace camsim {
namespace {

using xml::boolText;
using xml::parseBool;

// Returns the child's text, or an empty string when the child is missing, so callers cannot tell a
// missing element from an empty one; an absent ProfileToken, for example, reaches hasProfile as ""
// and is refused unless some profile has an empty token.
std::string childValue(const xml::Element& op, std::string_view name) {
    const auto c = op.child(name);
    return c ? c.value() : std::string();
}

// The search resumes just past the inserted text, so text in `to` that itself contains `from` is
// never rescanned; replacing "{host}" with "[::1]" advances pos by 5 and continues from there.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
    for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
        s.replace(pos, from.size(), to);
    }
}

// A start tag with escaped known attributes and the scenario's extra attributes verbatim.
void openTag(std::string& out, std::string_view name, const xml::Writer::Attributes& attributes,
             std::string_view extra) {
    // Known attributes are escaped, but `extra` is appended as it stands after a single space, so
    // the scenario must supply well-formed attribute text; loadEncoders parses the result to catch
    // mistakes.
    out += '<';
    out += name;
    for (const auto& [k, v] : attributes) out += fmt::format(" {}=\"{}\"", k, xml::escape(v));
    if (!extra.empty()) {
        out += ' ';
        out += extra;
    }
    out += '>';
}

// An absent value writes nothing, which is how a null in the scenario leaves an element out
// entirely.
void leaf(std::string& out, std::string_view name, const std::optional<std::string>& text) {
    if (text) out += fmt::format("<{0}>{1}</{0}>", name, xml::escape(*text));
}

void attribute(xml::Writer::Attributes& a, std::string_view name, const std::optional<std::string>& v) {
    if (v) a.emplace_back(name, *v);
}
// Booleans are spelled with boolText, the same spelling parseBool accepts when the stored XML is
// read back.
void attribute(xml::Writer::Attributes& a, std::string_view name, const std::optional<bool>& v) {
    if (v) a.emplace_back(name, boolText(*v));
}

// The scenario's configuration in the order the schema gives, as the camera sends it.
std::string encoderXml(const VideoEncoderConfig& e) {
    // Both namespace declarations sit on the Configurations element itself, so the fragment parses
    // on its own in loadEncoders and can be pasted into a response body unchanged; the token
    // attribute is written even when it is empty.
    xml::Writer::Attributes attributes = {
        {"xmlns:tr2", std::string(xml::kMedia2Ns)}, {"xmlns:tt", std::string(xml::kSchemaNs)}, {"token", e.token}};
    attribute(attributes, "GovLength", e.govLength);
    attribute(attributes, "AnchorFrameDistance", e.anchorFrameDistance);
    attribute(attributes, "Profile", e.profile);
    attribute(attributes, "GuaranteedFrameRate", e.guaranteedFrameRate);
    attribute(attributes, "Signed", e.signedStream);
    attribute(attributes, "SecureStreamingProtocolAlgorithm", e.secureStreamingProtocolAlgorithm);
    std::string out;
    openTag(out, "tr2:Configurations", attributes, e.extras.attributes);
    // The optional children follow in schema order; each block's extra elements come after its
    // known children and just before its closing tag.
    leaf(out, "tt:Name", e.name);
    leaf(out, "tt:UseCount", e.useCount);
    leaf(out, "tt:Encoding", e.encoding);
    // The Resolution, RateControl and Multicast groups are written only when the scenario has
    // them, and a present group whose children are all null becomes an element with no children.
    if (const auto& r = e.resolution) {
        openTag(out, "tt:Resolution", {}, r->extras.attributes);
        leaf(out, "tt:Width", r->width);
        leaf(out, "tt:Height", r->height);
        out += r->extras.elements + "</tt:Resolution>";
    }
    if (const auto& rc = e.rateControl) {
        xml::Writer::Attributes a;
        attribute(a, "ConstantBitRate", rc->constantBitRate);
        openTag(out, "tt:RateControl", a, rc->extras.attributes);
        leaf(out, "tt:FrameRateLimit", rc->frameRateLimit);
        leaf(out, "tt:BitrateLimit", rc->bitrateLimit);
        leaf(out, "tt:AverageBitRate", rc->averageBitRate);
        out += rc->extras.elements + "</tt:RateControl>";
    }
    if (const auto& m = e.multicast) {
        openTag(out, "tt:Multicast", {}, m->extras.attributes);
        openTag(out, "tt:Address", {}, m->address.extras.attributes);
        leaf(out, "tt:Type", m->address.type);
        leaf(out, "tt:IPv4Address", m->address.ipv4Address);
        leaf(out, "tt:IPv6Address", m->address.ipv6Address);
        out += m->address.extras.elements + "</tt:Address>";
        leaf(out, "tt:Port", m->port);
        leaf(out, "tt:TTL", m->ttl);
        leaf(out, "tt:AutoStart", m->autoStart);
        out += m->extras.elements + "</tt:Multicast>";
    }
    leaf(out, "tt:Quality", e.quality);
    out += e.extras.elements + "</tr2:Configurations>";
    return out;
}

// Copies the parsed element recursively: namespace, local name, every attribute, text and each
// child, building a node tree that encoderSnapshot hands out.
XmlNode tree(const xml::Element& e) {
    XmlNode n;
    n.ns = std::string(e.ns());
    n.name = std::string(e.localName());
    for (auto& a : e.attributes()) n.attributes.push_back({std::move(a.ns), std::move(a.name), std::move(a.value)});
    n.text = e.value();
    for (const auto& c : e.children()) n.children.push_back(tree(c));
    return n;
}

std::string trimmed(std::string_view s) {
    return std::string(base::trimSpace(s));
}

std::unexpected<SoapFault> noProfile() {
    return invalidArg("NoProfile", "The requested profile does not exist");
}

std::unexpected<SoapFault> noConfig() {
    return invalidArg("NoConfig", "The requested configuration does not exist");
}

// The Media1 MediaUri element always reports a URI that stays valid after connect and reboot, with
// a zero timeout.
std::string mediaUriXml(std::string_view element, const std::string& uri) {
    xml::Writer w;
    w.open(element).leaf("tt:Uri", uri).leaf("tt:InvalidAfterConnect", "false");
    w.leaf("tt:InvalidAfterReboot", "false").leaf("tt:Timeout", "PT0S").close();
    return w.take();
}

}  // namespace

// Clears the list first so a reload never duplicates encoders, then serializes each scenario
// encoder and parses the result back; one malformed extra text stops the load with that encoder's
// token in the message.
base::Result<void> Camera::Impl::loadEncoders() {
    m_encoders.clear();
    for (const auto& e : m_scenario.media.videoEncoders) {
        EncoderEntry entry;
        entry.xml = encoderXml(e);
        // Extra content is the scenario's own text: refuse it at start when it is not well-formed.
        auto doc = xml::Document::parse(entry.xml);
        if (!doc) return base::wrapFail("media video encoder " + base::quote(e.token), doc.error());
        // The token comes from the parsed XML and is trimmed, so a scenario token of " v1 " is
        // matched as "v1" by the Get and Set operations.
        entry.token = trimmed(doc->root().attribute("token").value_or(""));
        entry.signingSupported = e.signingSupported;
        entry.options = e.options;
        m_encoders.push_back(std::move(entry));
    }
    return {};
}

std::string Camera::Impl::mediaUri(std::string_view pattern, std::string_view profile) const {
    const auto& pr = m_scenario.protocols;
    std::string out(pattern);
    const std::string host = m_scenario.listenAddress.find(':') != std::string::npos
                                 ? "[" + m_scenario.listenAddress + "]"
                                 : m_scenario.listenAddress;
    replaceAll(out, "{host}", host);
    replaceAll(out, "{http_port}", std::to_string(pr.http.port));
    replaceAll(out, "{https_port}", std::to_string(pr.https.port));
    // The profile is substituted last, so braces inside a profile token are never expanded as
    // another placeholder.
    replaceAll(out, "{profile}", profile);
    return out;
}

bool Camera::Impl::hasProfile(std::string_view token) const {
    return std::ranges::any_of(m_scenario.media.profiles, [&](const MediaProfile& p) { return p.token == token; });
}

// The scenario's option list wins when it has one; otherwise a single option is derived from the
// Encoding currently stored in the XML, which after a Set is the client's, paired with the
// encoder-level signing flag.
std::vector<VideoEncoderOption> Camera::Impl::encoderOptions(const EncoderEntry& entry) const {
    if (!entry.options.empty()) return entry.options;
    std::string encoding;
    if (auto doc = xml::Document::parse(entry.xml)) encoding = childValue(doc->root(), "Encoding");
    return {VideoEncoderOption{encoding, entry.signingSupported}};
}

// Name, encoding, Signed and the tree are read from the current XML, so they reflect the last
// accepted Set; an unparsable XML leaves those fields at their defaults.
std::vector<VideoEncoder> Camera::Impl::encoderSnapshot() const {
    std::vector<VideoEncoder> out;
    for (const auto& entry : m_encoders) {
        VideoEncoder v;
        v.token = entry.token;
        v.xml = entry.xml;
        if (auto doc = xml::Document::parse(entry.xml)) {
            const auto root = doc->root();
            v.name = childValue(root, "Name");
            v.encoding = childValue(root, "Encoding");
            if (auto s = root.attribute("Signed")) v.signedStream = parseBool(*s);
            v.configuration = tree(root);
        }
        for (const auto& o : encoderOptions(entry)) {
            // The option whose trimmed encoding matches case-insensitively sets signingSupported,
            // and a later match overwrites an earlier one: options "H264" false then "h264" true
            // give true. With no match the default stays.
            if (base::equalFoldASCII(trimmed(o.encoding), v.encoding)) v.signingSupported = o.signingSupported;
        }
        out.push_back(std::move(v));
    }
    return out;
}

// ---- Media1 -------------------------------------------------------------------------------------

Answer Camera::Impl::media1Profiles() {
    // Every profile is reported fixed, with its token and name only.
    xml::Writer w;
    w.open("trt:GetProfilesResponse");
    for (const auto& p : m_scenario.media.profiles) {
        w.open("trt:Profiles", {{"token", p.token}, {"fixed", "true"}}).leaf("tt:Name", p.name).close();
    }
    w.close();
    return w.take();
}

Answer Camera::Impl::media1SnapshotUri(const xml::Element& op) {
    const std::string profile = childValue(op, "ProfileToken");
    // The profile is checked before snapshot support, so an unknown profile gets NoProfile even on
    // a camera without a snapshot URI.
    if (!hasProfile(profile)) return noProfile();
    if (!m_scenario.media.snapshotUri) return notSupported("The camera has no snapshot URI");
    return "<trt:GetSnapshotUriResponse>" +
           mediaUriXml("trt:MediaUri", mediaUri(*m_scenario.media.snapshotUri, profile)) +
           "</trt:GetSnapshotUriResponse>";
}

Answer Camera::Impl::media1StreamUri(const xml::Element& op) {
    const std::string profile = childValue(op, "ProfileToken");
    if (!hasProfile(profile)) return noProfile();
    const auto setup = op.child("StreamSetup");
    const auto transport = setup ? setup.child("Transport") : xml::Element();
    if (!setup || !transport) return invalidArg("InvalidStreamSetup", "StreamSetup with a Transport is required");
    const std::string stream = childValue(setup, "Stream");
    const std::string protocol = childValue(transport, "Protocol");
    // The Media1 stream setup named as the Media2 transport the scenario lists URIs by.
    std::string name;
    if (stream == "RTP-Multicast") {
        name = "RtspMulticast";
    } else if (stream == "RTP-Unicast" && protocol == "HTTP") {
        name = "RtspOverHttp";
    } else if (stream == "RTP-Unicast" && (protocol == "RTSP" || protocol == "UDP" || protocol == "TCP")) {
        name = "RtspUnicast";
    } else {
        return invalidArg("InvalidStreamSetup", "Unknown stream setup " + stream + "/" + protocol);
    }
    auto it = m_scenario.media.streamUris.find(name);
    if (it == m_scenario.media.streamUris.end()) {
        return invalidArg("InvalidStreamSetup", "The camera does not stream as " + stream + "/" + protocol);
    }
    return "<trt:GetStreamUriResponse>" + mediaUriXml("trt:MediaUri", mediaUri(it->second, profile)) +
           "</trt:GetStreamUriResponse>";
}

// ---- Media2 -------------------------------------------------------------------------------------

std::string Camera::Impl::media2CapabilitiesXml(std::string_view element) const {
    // RTSPStreaming is true when any stream URI exists, RTP_RTSP_TCP and SecureRTSPStreaming only
    // for the RtspUnicast and RtspsUnicast keys; the caller chooses the wrapping element name.
    const auto& m = m_scenario.media;
    xml::Writer::Attributes streaming = {{"RTSPStreaming", boolText(!m.streamUris.empty())},
                                         {"RTP_RTSP_TCP", boolText(m.streamUris.contains("RtspUnicast"))}};
    // The WebSocket pattern is expanded with an empty profile, so a {profile} placeholder in it
    // disappears.
    if (m.webSocketUri) streaming.emplace_back("RTSPWebSocketUri", mediaUri(*m.webSocketUri, ""));
    streaming.emplace_back("SecureRTSPStreaming", boolText(m.streamUris.contains("RtspsUnicast")));
    xml::Writer w;
    w.open(element, {{"SnapshotUri", boolText(m.snapshotUri.has_value())}});
    w.empty("tr2:ProfileCapabilities",
            {{"MaximumNumberOfProfiles", std::to_string(std::max<std::size_t>(m.profiles.size(), 1))}});
    w.empty("tr2:StreamingCapabilities", streaming);
    w.close();
    return w.take();
}

Answer Camera::Impl::media2Capabilities() {
    return "<tr2:GetServiceCapabilitiesResponse>" + media2CapabilitiesXml("tr2:Capabilities") +
           "</tr2:GetServiceCapabilitiesResponse>";
}

Answer Camera::Impl::media2Profiles(const xml::Element& op) {
    const auto token = op.child("Token");
    // A Token element narrows the answer to that profile; an unknown token, including an empty
    // one, faults rather than returning an empty list.
    if (token && !hasProfile(token.value())) return noProfile();
    xml::Writer w;
    w.open("tr2:GetProfilesResponse");
    for (const auto& p : m_scenario.media.profiles) {
        if (token && p.token != token.value()) continue;
        w.open("tr2:Profiles", {{"token", p.token}, {"fixed", "true"}}).leaf("tr2:Name", p.name).close();
    }
    w.close();
    return w.take();
}

Answer Camera::Impl::media2SnapshotUri(const xml::Element& op) {
    const std::string profile = childValue(op, "ProfileToken");
    if (!hasProfile(profile)) return noProfile();
    if (!m_scenario.media.snapshotUri) return notSupported("The camera has no snapshot URI");
    xml::Writer w;
    w.open("tr2:GetSnapshotUriResponse").leaf("tr2:Uri", mediaUri(*m_scenario.media.snapshotUri, profile)).close();
    return w.take();
}

Answer Camera::Impl::media2StreamUri(const xml::Element& op) {
    const std::string profile = childValue(op, "ProfileToken");
    if (!hasProfile(profile)) return noProfile();
    const std::string protocol = childValue(op, "Protocol");
    // The Protocol text is used as the key into the scenario's URIs as it stands, so "RtspUnicast"
    // must be spelled as in the scenario.
    auto it = m_scenario.media.streamUris.find(protocol);
    if (it == m_scenario.media.streamUris.end()) {
        return invalidArg("InvalidStreamSetup", "The camera does not stream over " + base::quote(protocol));
    }
    xml::Writer w;
    w.open("tr2:GetStreamUriResponse").leaf("tr2:Uri", mediaUri(it->second, profile)).close();
    return w.take();
}

Answer Camera::Impl::getVideoEncoderConfigurations(const xml::Element& op) {
    const std::string token = childValue(op, "ConfigurationToken");
    // An empty token lists everything; the ignoreEncoderTokenFilter quirk also lists everything
    // and never faults, even for an unknown token.
    const bool filter = !token.empty() && !m_scenario.quirks.ignoreEncoderTokenFilter;
    if (filter && std::ranges::none_of(m_encoders, [&](const EncoderEntry& e) { return e.token == token; })) {
        return noConfig();
    }
    std::string out = "<tr2:GetVideoEncoderConfigurationsResponse>";
    for (const auto& e : m_encoders) {
        // The stored XML strings are concatenated as they stand, each carrying its own namespace
        // declarations.
        if (!filter || e.token == token) out += e.xml;
    }
    out += "</tr2:GetVideoEncoderConfigurationsResponse>";
    return out;
}

Answer Camera::Impl::getVideoEncoderOptions(const xml::Element& op) {
    const std::string token = childValue(op, "ConfigurationToken");
    std::vector<VideoEncoderOption> options;
    for (const auto& e : m_encoders) {
        // Without a token the options of every encoder are gathered. encoderOptions returns at
        // least one option per encoder, so the list can only be empty when no encoder matches.
        if (!token.empty() && e.token != token) continue;
        for (auto& o : encoderOptions(e)) options.push_back(std::move(o));
    }
    if (options.empty()) return noConfig();
    xml::Writer w;
    w.open("tr2:GetVideoEncoderConfigurationOptionsResponse");
    for (const auto& o : options) {
        // The ranges, frame rates and resolution are the same for every option; only the encoding
        // and the SigningSupported attribute, written only when known, differ.
        xml::Writer::Attributes a = {{"GovLengthRange", "1 300"}, {"FrameRatesSupported", "30 25 15 5"}};
        if (o.signingSupported) a.emplace_back("SigningSupported", boolText(*o.signingSupported));
        w.open("tr2:Options", a).leaf("tt:Encoding", o.encoding);
        w.open("tt:QualityRange").leaf("tt:Min", "0").leaf("tt:Max", "10").close();
        w.open("tt:ResolutionsAvailable").leaf("tt:Width", "1920").leaf("tt:Height", "1080").close();
        w.open("tt:BitrateRange").leaf("tt:Min", "64").leaf("tt:Max", "16384").close();
        w.close();
    }
    w.close();
    return w.take();
}

Answer Camera::Impl::setVideoEncoderConfiguration(const xml::Element& op) {
    const auto config = op.child("Configuration");
    if (!config) return invalidArg("InvalidArgs", "Configuration is required");
    const std::string token = trimmed(config.attribute("token").value_or(""));
    auto it = std::ranges::find(m_encoders, token, &EncoderEntry::token);
    // Token, then required children, then Resolution, then Signed are checked in that order, so
    // the first missing piece decides which fault the client sees.
    if (token.empty() || it == m_encoders.end()) return noConfig();
    // A camera refuses a configuration that lacks what it needs to encode.
    const auto resolution = config.child("Resolution");
    for (const auto* name : {"Name", "UseCount", "Encoding", "Quality"}) {
        if (!config.child(name)) return invalidArg("ConfigModify", std::string(name) + " is required");
    }
    if (!resolution || !resolution.child("Width") || !resolution.child("Height")) {
        return invalidArg("ConfigModify", "Resolution with Width and Height is required");
    }
    const auto signedText = config.attribute("Signed");
    // A missing Signed attribute counts as false, so turning signing off needs no capability
    // check; text that is not a boolean faults.
    const auto wanted = signedText ? parseBool(*signedText) : std::optional<bool>(false);
    if (!wanted) return invalidArg("ConfigModify", "Signed must be a boolean");
    if (*wanted) {
        const std::string encoding = childValue(config, "Encoding");
        const auto options = encoderOptions(*it);
        const bool allowed = std::ranges::any_of(options, [&](const VideoEncoderOption& o) {
            // Signing is allowed only when an option's trimmed encoding matches the request's
            // Encoding case-insensitively and that option explicitly supports signing; an unknown
            // flag counts as no.
            return base::equalFoldASCII(trimmed(o.encoding), encoding) && o.signingSupported.value_or(false);
        });
        if (!allowed) return invalidArg("ConfigModify", "The encoder cannot sign " + encoding + " video");
    }
    std::vector<xml::AttributeChange> changes;
    // The quirk is applied only after the signing check, so an unsupported Signed="true" still
    // faults under it.
    if (m_scenario.quirks.ignoreEncoderSigningChanges) {
        // Answered as done, but the signing switch stays where it was.
        std::optional<std::string> before;
        if (auto doc = xml::Document::parse(it->xml)) before = doc->root().attribute("Signed");
        // The change carries the Signed value the stored XML had before, read from the current
        // entry.
        changes.push_back({"Signed", before});
    }
    auto stored = xml::standalone(config, "Configurations", changes);
    if (!stored) return actionFault("ConfigurationConflict", "The configuration could not be stored");
    // The stored XML is replaced, so later Get, options and snapshot calls read the new Encoding
    // and Signed from it.
    it->xml = std::move(*stored);
    return std::string("<tr2:SetVideoEncoderConfigurationResponse/>");
}

}  // namespace camsim
