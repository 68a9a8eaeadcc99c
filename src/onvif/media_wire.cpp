// SPDX-License-Identifier: Apache-2.0
#include "onvif/media_wire.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "base/text.h"
#include "onvif/namespaces.h"

namespace onvif::wire {

namespace {

// Namespace that every modelled child of an encoder configuration must carry: Reader counts a
// same-named child in any other namespace as unmodelled, and leaf() writes every rebuilt child
// back in it.
constexpr std::string_view kTT = kSchemaNS;
// Namespace URI of namespace declarations; isNamespaceDeclaration accepts it as well as the bare
// "xmlns" prefix, because declarations can be reported either way.
constexpr std::string_view kXmlnsNS = "http://www.w3.org/2000/xmlns/";

// Declarations alone are not content. A record whose only extra attribute is a prefix declaration
// has none; one unknown vendor attribute or child element is enough to make roundTripError refuse
// the record.
bool hasContent(const Unmodelled& u) {
    return u.elements > 0 ||
           std::ranges::any_of(u.attributes, [](const auto& a) { return !isNamespaceDeclaration(a); });
}

// Reads one record: modelled children and attributes are matched by namespace and local name, the
// rest lands in `other`. Problems are named by the record's path.
class Reader {
  public:
    // An attribute is modelled only when it is unqualified and listed, so a prefixed attribute
    // with a modelled name goes to `other`. A child is modelled only in kTT and listed; other
    // children are only counted, not kept, so they could never be written back.
    Reader(const xml::Node& node, std::string path, std::vector<std::string_view> attributes,
           std::vector<std::string_view> elements, Unmodelled& other, std::vector<std::string>& problems)
        : m_path(std::move(path)), m_problems(problems) {
        // emplace does not overwrite, so when the same unqualified attribute appears twice, the
        // first value wins and the later one is dropped.
        for (auto& a : node.attributes()) {
            if (a.ns.empty() && std::ranges::find(attributes, a.name) != attributes.end())
                m_attrs.emplace(a.name, std::move(a.value));
            else
                other.attributes.push_back(std::move(a));
        }
        // Every matching child is collected under its name in document order, so child() can see
        // repeats.
        for (const auto& c : node.elements()) {
            if (c.ns() == kTT && std::ranges::find(elements, c.name()) != elements.end())
                m_children[std::string(c.name())].push_back(c);
            else
                ++other.elements;
        }
    }

    // The field is named by the record path plus the name. With path "Multicast/Address/" and name
    // "Type", a missing Type is reported as field Multicast/Address/Type is missing.
    void problem(std::string_view name, std::string_view what) {
        m_problems.push_back(fmt::format("field {} {}", base::quote(m_path + std::string(name)), what));
    }

    // The one child with that name; a repeat is a problem, and so is a missing required one.
    std::optional<xml::Node> child(std::string_view name, bool required) {
        const auto it = m_children.find(std::string(name));
        if (it == m_children.end()) {
            // A missing optional child is no problem; the caller just leaves the field absent.
            if (required) problem(name, "is missing");
            return std::nullopt;
        }
        // A repeat is recorded but the first occurrence is still returned, so decoding goes on and
        // roundTripError refuses the record later.
        if (it->second.size() > 1) problem(name, "is repeated");
        return it->second.front();
    }

    // A leaf's text; attributes or elements inside a leaf would be lost on the way back.
    std::optional<std::string> text(std::string_view name, bool required) {
        const auto c = child(name, required);
        if (!c) return std::nullopt;
        const auto attrs = c->attributes();
        // The text is still returned, but the record is flagged, because the writer rebuilds each
        // leaf from its text alone and would drop anything nested.
        if (!c->elements().empty() ||
            std::ranges::any_of(attrs, [](const auto& a) { return !isNamespaceDeclaration(a); }))
            problem(name, "carries content that cannot be kept");
        return c->text();
    }

    // An absent raw value yields nullopt with no new problem, since child() already reported it if
    // it was required. A parse failure records the parser's error text and leaves the field
    // absent. The cast narrows the parser's int64 to int32, and parseInt32 passes int32 bounds to
    // the parser.
    template <class T, class Parse>
    std::optional<T> parsed(std::string_view name, const std::optional<std::string>& raw, const Parse& parse) {
        if (!raw) return std::nullopt;
        auto v = parse(*raw);
        if (!v) {
            problem(name, fmt::format("cannot be read: {}", v.error().text()));
            return std::nullopt;
        }
        return static_cast<T>(*v);
    }

    // Returns a copy of the value. An absent attribute is never reported here, even one the record
    // needs; the caller does that, as for token.
    std::optional<std::string> stringAttr(std::string_view name) {
        const auto it = m_attrs.find(std::string(name));
        if (it == m_attrs.end()) return std::nullopt;
        return it->second;
    }
    std::optional<std::int32_t> intAttr(std::string_view name) {
        return parsed<std::int32_t>(name, stringAttr(name), parseInt32);
    }
    std::optional<bool> boolAttr(std::string_view name) { return parsed<bool>(name, stringAttr(name), xml::parseBool); }

    std::optional<std::int32_t> intElement(std::string_view name, bool required) {
        return parsed<std::int32_t>(name, text(name, required), parseInt32);
    }
    std::optional<bool> boolElement(std::string_view name, bool required) {
        return parsed<bool>(name, text(name, required), xml::parseBool);
    }
    std::optional<float> floatElement(std::string_view name, bool required) {
        return parsed<float>(name, text(name, required), parseFloat);
    }

    [[nodiscard]] const std::string& path() const { return m_path; }

  private:
    // The int32 limits are passed as bounds, so an out-of-range text such as "2147483648" fails as
    // a parse problem rather than wrapping in the cast.
    static base::Result<std::int64_t> parseInt32(std::string_view s) {
        return xml::parseInt(s, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max());
    }

    std::string m_path;
    std::vector<std::string>& m_problems;
    // Values of the modelled unqualified attributes, keyed by local name.
    std::map<std::string, std::string, std::less<>> m_attrs;
    // All modelled children per local name, so a count above one means a repeat.
    std::map<std::string, std::vector<xml::Node>, std::less<>> m_children;
};

// Address has no modelled attributes. Type is required, and either address may be absent.
IPAddressWire decodeIPAddress(const xml::Node& node, const std::string& path, std::vector<std::string>& problems) {
    IPAddressWire out;
    Reader r(node, path, {}, {"Type", "IPv4Address", "IPv6Address"}, out.other, problems);
    out.Type = r.text("Type", true);
    out.IPv4Address = r.text("IPv4Address", false);
    out.IPv6Address = r.text("IPv6Address", false);
    return out;
}

MulticastConfigurationWire decodeMulticast(const xml::Node& node, const std::string& path,
                                           std::vector<std::string>& problems) {
    MulticastConfigurationWire out;
    Reader r(node, path, {}, {"Address", "Port", "TTL", "AutoStart"}, out.other, problems);
    // A missing Address records a problem and leaves out.Address empty; nested problems carry the
    // prefix "Multicast/Address/".
    if (const auto a = r.child("Address", true)) out.Address = decodeIPAddress(*a, path + "Address/", problems);
    out.Port = r.intElement("Port", true);
    out.TTL = r.intElement("TTL", true);
    out.AutoStart = r.boolElement("AutoStart", true);
    return out;
}

// ConstantBitRate is an optional attribute. FrameRateLimit and BitrateLimit are required;
// AverageBitRate may be absent.
VideoRateControlWire decodeRateControl(const xml::Node& node, const std::string& path,
                                       std::vector<std::string>& problems) {
    VideoRateControlWire out;
    Reader r(node, path, {"ConstantBitRate"}, {"FrameRateLimit", "BitrateLimit", "AverageBitRate"}, out.other,
             problems);
    out.ConstantBitRate = r.boolAttr("ConstantBitRate");
    out.FrameRateLimit = r.floatElement("FrameRateLimit", true);
    out.BitrateLimit = r.intElement("BitrateLimit", true);
    out.AverageBitRate = r.intElement("AverageBitRate", false);
    return out;
}

VideoResolutionWire decodeResolution(const xml::Node& node, const std::string& path,
                                     std::vector<std::string>& problems) {
    VideoResolutionWire out;
    Reader r(node, path, {}, {"Width", "Height"}, out.other, problems);
    out.Width = r.intElement("Width", true);
    out.Height = r.intElement("Height", true);
    return out;
}

// Every rebuilt child is a text-only element in kTT.
xml::Element leaf(std::string_view name, std::string_view text) {
    return xml::Element(kTT, name).text(text);
}

// Absent values emit nothing, so a field missing on read is also missing on write.
void addOptional(xml::Element& e, std::string_view name, const std::optional<std::string>& v) {
    if (v) e.add(leaf(name, *v));
}
void addOptional(xml::Element& e, std::string_view name, const std::optional<std::int32_t>& v) {
    if (v) e.add(leaf(name, std::to_string(*v)));
}
void addOptional(xml::Element& e, std::string_view name, const std::optional<float>& v) {
    // formatFloat writes infinities and NaN in xs:float spelling, so parseFloat reads them back.
    if (v) e.add(leaf(name, formatFloat(*v)));
}
void addOptional(xml::Element& e, std::string_view name, const std::optional<bool>& v) {
    // Booleans are written as lowercase "true" or "false", whatever spelling the camera sent.
    if (v) e.add(leaf(name, *v ? "true" : "false"));
}
void attrOptional(xml::Element& e, std::string_view name, const std::optional<std::string>& v) {
    if (v) e.attr(name, *v);
}
void attrOptional(xml::Element& e, std::string_view name, const std::optional<std::int32_t>& v) {
    if (v) e.attr(name, std::to_string(*v));
}
void attrOptional(xml::Element& e, std::string_view name, const std::optional<bool>& v) {
    if (v) e.attr(name, *v ? "true" : "false");
}

// Children of profile and URI answers by local name: cameras qualify them inconsistently.
std::vector<xml::Node> childrenNamed(const xml::Node& node, std::string_view name) {
    std::vector<xml::Node> out;
    // Matches on local name only, in any namespace.
    for (const auto& c : node.elements())
        if (c.name() == name) out.push_back(c);
    return out;
}

}  // namespace

// Covers prefixed declarations, however the parser reports their namespace, and the default
// declaration named "xmlns".
bool isNamespaceDeclaration(const xml::Node::Attribute& a) {
    return a.ns == "xmlns" || a.ns == kXmlnsNS || a.name == "xmlns";
}

xml::Element getVideoEncoderConfigurations(std::string_view token) {
    xml::Element e(kMedia2NS, "GetVideoEncoderConfigurations");
    // An empty token sends no ConfigurationToken, which asks for every configuration.
    if (!token.empty()) e.add(kMedia2NS, "ConfigurationToken", token);
    return e;
}

xml::Element getVideoEncoderConfigurationOptions(std::string_view token) {
    // The token is always sent here, even when empty.
    return xml::Element(kMedia2NS, "GetVideoEncoderConfigurationOptions").add(kMedia2NS, "ConfigurationToken", token);
}

xml::Element setVideoEncoderConfiguration(const VideoEncoderConfigurationWire& c) {
    xml::Element cfg(kMedia2NS, "Configuration");
    // token is always written, as an empty string when the record had none.
    cfg.attr("token", c.token.value_or(""));
    attrOptional(cfg, "GovLength", c.GovLength);
    attrOptional(cfg, "AnchorFrameDistance", c.AnchorFrameDistance);
    attrOptional(cfg, "Profile", c.Profile);
    attrOptional(cfg, "GuaranteedFrameRate", c.GuaranteedFrameRate);
    attrOptional(cfg, "Signed", c.Signed);
    attrOptional(cfg, "SecureStreamingProtocolAlgorithm", c.SecureStreamingProtocolAlgorithm);
    addOptional(cfg, "Name", c.Name);
    // Note: UseCount is read-only and deprecated in Media2, but the schema requires it.
    cfg.add(leaf("UseCount", std::to_string(c.UseCount.value_or(0))));
    addOptional(cfg, "Encoding", c.Encoding);
    // Nested elements are written only when they were decoded, and each of their fields only when
    // present.
    if (c.Resolution) {
        xml::Element r(kTT, "Resolution");
        addOptional(r, "Width", c.Resolution->Width);
        addOptional(r, "Height", c.Resolution->Height);
        cfg.add(std::move(r));
    }
    if (c.RateControl) {
        xml::Element r(kTT, "RateControl");
        attrOptional(r, "ConstantBitRate", c.RateControl->ConstantBitRate);
        addOptional(r, "FrameRateLimit", c.RateControl->FrameRateLimit);
        addOptional(r, "BitrateLimit", c.RateControl->BitrateLimit);
        addOptional(r, "AverageBitRate", c.RateControl->AverageBitRate);
        cfg.add(std::move(r));
    }
    if (c.Multicast) {
        xml::Element m(kTT, "Multicast");
        if (c.Multicast->Address) {
            xml::Element a(kTT, "Address");
            addOptional(a, "Type", c.Multicast->Address->Type);
            addOptional(a, "IPv4Address", c.Multicast->Address->IPv4Address);
            addOptional(a, "IPv6Address", c.Multicast->Address->IPv6Address);
            m.add(std::move(a));
        }
        addOptional(m, "Port", c.Multicast->Port);
        addOptional(m, "TTL", c.Multicast->TTL);
        addOptional(m, "AutoStart", c.Multicast->AutoStart);
        cfg.add(std::move(m));
    }
    // Children are written in the fixed order Name, UseCount, Encoding, Resolution, RateControl,
    // Multicast, Quality; the decoder accepts them in any order.
    addOptional(cfg, "Quality", c.Quality);
    return xml::Element(kMedia2NS, "SetVideoEncoderConfiguration").add(std::move(cfg));
}

std::vector<VideoEncoderConfigurationWire> decodeVideoEncoderConfigurations(const xml::Node& response) {
    std::vector<VideoEncoderConfigurationWire> out;
    // Only Configurations in the Media2 namespace count. Each record is decoded on its own and
    // keeps its own problems.
    for (const auto& c : response.elements(kMedia2NS, "Configurations"))
        out.push_back(decodeVideoEncoderConfiguration(c));
    return out;
}

VideoEncoderConfigurationWire decodeVideoEncoderConfiguration(const xml::Node& node) {
    VideoEncoderConfigurationWire out;
    // The empty path makes top-level fields appear by bare name, for example field Name is
    // missing.
    Reader r(node, "",
             {"token", "GovLength", "AnchorFrameDistance", "Profile", "GuaranteedFrameRate", "Signed",
              "SecureStreamingProtocolAlgorithm"},
             {"Name", "UseCount", "Encoding", "Resolution", "RateControl", "Multicast", "Quality"}, out.other,
             out.problems);
    out.token = r.stringAttr("token");
    // stringAttr never reports absence, so the required token is checked here.
    if (!out.token) r.problem("token", "is missing");
    out.GovLength = r.intAttr("GovLength");
    out.AnchorFrameDistance = r.intAttr("AnchorFrameDistance");
    out.Profile = r.stringAttr("Profile");
    out.GuaranteedFrameRate = r.boolAttr("GuaranteedFrameRate");
    out.Signed = r.boolAttr("Signed");
    out.SecureStreamingProtocolAlgorithm = r.stringAttr("SecureStreamingProtocolAlgorithm");
    out.Name = r.text("Name", true);
    {
        // Read-only: an unreadable count is not worth refusing a rewrite for.
        std::vector<std::string> ignored;
        Unmodelled none;
        // A second Reader over the same node models only UseCount; its problems go to a discarded
        // vector and the rest of the node to `none`. The main reader also models UseCount but
        // never reads it, so a repeated or unreadable count blocks nothing.
        Reader count(node, "", {}, {"UseCount"}, none, ignored);
        out.UseCount = count.intElement("UseCount", false);
    }
    out.Encoding = r.text("Encoding", true);
    // Resolution is required, while RateControl and Multicast may be absent.
    if (const auto c = r.child("Resolution", true)) out.Resolution = decodeResolution(*c, "Resolution/", out.problems);
    if (const auto c = r.child("RateControl", false))
        out.RateControl = decodeRateControl(*c, "RateControl/", out.problems);
    if (const auto c = r.child("Multicast", false)) out.Multicast = decodeMulticast(*c, "Multicast/", out.problems);
    // Quality is required and parsed as xs:float, so "INF" is accepted.
    out.Quality = r.floatElement("Quality", true);
    return out;
}

std::vector<VideoEncoderOptionWire> decodeVideoEncoderOptions(const xml::Node& response) {
    std::vector<VideoEncoderOptionWire> out;
    for (const auto& o : response.elements(kMedia2NS, "Options")) {
        VideoEncoderOptionWire w;
        // An absent or unreadable SigningSupported leaves the field at its default and raises no
        // error.
        if (const auto s = o.attr("SigningSupported")) {
            if (auto v = xml::parseBool(*s)) w.SigningSupported = *v;
        }
        w.Encoding = o.childText(kTT, "Encoding");
        out.push_back(std::move(w));
    }
    return out;
}

// Extension content is checked from the outermost record inward and wins over recorded problems;
// otherwise only the first problem is returned. A record with a missing Quality and a vendor child
// under Resolution fails with the resolution message.
base::Result<void> roundTripError(const VideoEncoderConfigurationWire& c) {
    if (hasContent(c.other)) return base::fail("configuration contains unsupported extension content");
    if (c.Resolution && hasContent(c.Resolution->other))
        return base::fail("resolution contains unsupported extension content");
    if (c.RateControl && hasContent(c.RateControl->other))
        return base::fail("rate control contains unsupported extension content");
    if (c.Multicast &&
        (hasContent(c.Multicast->other) || (c.Multicast->Address && hasContent(c.Multicast->Address->other))))
        return base::fail("multicast contains unsupported extension content");
    if (!c.problems.empty()) return base::fail(c.problems.front());
    return {};
}

// Clears every unmodelled attribute list. Once roundTripError has succeeded, these lists hold only
// namespace declarations, so nothing else is dropped.
void discardNamespaceDeclarations(VideoEncoderConfigurationWire& c) {
    c.other.attributes.clear();
    if (c.Resolution) c.Resolution->other.attributes.clear();
    if (c.RateControl) c.RateControl->other.attributes.clear();
    if (c.Multicast) {
        c.Multicast->other.attributes.clear();
        if (c.Multicast->Address) c.Multicast->Address->other.attributes.clear();
    }
}

// The namespace argument chooses between Media1 and Media2.
xml::Element getProfiles(std::string_view media) {
    return xml::Element(media, "GetProfiles");
}

xml::Element getSnapshotUri(std::string_view media, std::string_view profileToken) {
    return xml::Element(media, "GetSnapshotUri").add(media, "ProfileToken", profileToken);
}

xml::Element getStreamUriMedia2(std::string_view profileToken, std::string_view protocol) {
    // Protocol is written before ProfileToken.
    return xml::Element(kMedia2NS, "GetStreamUri")
        .add(kMedia2NS, "Protocol", protocol)
        .add(kMedia2NS, "ProfileToken", profileToken);
}

xml::Element getStreamUriMedia1(std::string_view profileToken, std::string_view protocol) {
    xml::Element setup(kMediaNS, "StreamSetup");
    // The Media1 request always asks for RTP-Unicast, with the transport name as the Protocol of
    // the Transport element.
    setup.add(kTT, "Stream", "RTP-Unicast").add(xml::Element(kTT, "Transport").add(kTT, "Protocol", protocol));
    return xml::Element(kMediaNS, "GetStreamUri").add(std::move(setup)).add(kMediaNS, "ProfileToken", profileToken);
}

xml::Element getServiceCapabilities(std::string_view media) {
    return xml::Element(media, "GetServiceCapabilities");
}

std::vector<std::string> decodeProfileTokens(const xml::Node& response) {
    std::vector<std::string> out;
    // Profiles are matched in any namespace. Tokens are trimmed, empty ones skipped and duplicates
    // kept.
    for (const auto& p : childrenNamed(response, "Profiles")) {
        const auto raw = p.attr("token").value_or("");
        const auto token = base::trimSpace(raw);
        if (!token.empty()) out.emplace_back(token);
    }
    return out;
}

std::string decodeMediaUri(const xml::Node& response) {
    // A direct Uri child comes first and MediaUri/Uri second. Without either the result is empty;
    // the text is not trimmed here, since safeURI trims it.
    if (const auto uri = response.elementAnyNS("Uri")) return uri->text();
    if (const auto media = response.elementAnyNS("MediaUri"))
        if (const auto uri = media->elementAnyNS("Uri")) return uri->text();
    return {};
}

// Reads Capabilities/StreamingCapabilities/@RTSPWebSocketUri and trims it. A missing element or
// attribute gives an empty string.
std::string decodeRTSPWebSocketUri(const xml::Node& response) {
    const auto caps = response.elementAnyNS("Capabilities");
    const auto streaming = caps ? caps->elementAnyNS("StreamingCapabilities") : std::nullopt;
    if (!streaming) return {};
    return std::string(base::trimSpace(streaming->attr("RTSPWebSocketUri").value_or("")));
}

// Names are compared exactly. An unknown transport such as "RtspMulticast" allows all three
// schemes, and RtspOverHttp allows only https.
std::vector<std::string_view> streamSchemes(std::string_view transport) {
    if (transport == "RtspUnicast") return {"rtsp"};
    if (transport == "RtspsUnicast") return {"rtsps"};
    if (transport == "RtspOverHttp") return {"https"};
    return {"rtsp", "rtsps", "https"};
}

base::Result<std::string> safeURI(const base::Url& device, std::string_view advertised,
                                  std::span<const std::string_view> allowed) {
    auto u = base::parseUrl(base::trimSpace(advertised));
    if (!u) return base::wrapFail("parse advertised media URI", u.error());
    // Schemes are compared ignoring ASCII case, so "RTSP" passes for RtspUnicast.
    if (std::ranges::none_of(allowed, [&](std::string_view s) { return base::equalFoldASCII(s, u->scheme); }))
        return base::fail(
            fmt::format("advertised media URI uses insecure or unexpected scheme {}", base::quote(u->scheme)));
    if (!u->host.empty()) {
        if (!base::equalFold(u->host, device.host))
            return base::fail(fmt::format("advertised media URI points to a different host {}", base::quote(u->host)));
    } else {
        u->hasAuthority = true;
        u->host = device.host;
        // Note: the device port belongs to the device URL's scheme; an https snapshot on the HTTP
        // port would never answer.
        if (u->port.empty() && u->scheme == device.scheme) u->port = device.port;
    }
    // User information is stripped rather than refused, so the returned URI never carries
    // credentials.
    u->hasUserInfo = false;
    u->userInfo.clear();
    // Checked after host filling, so a URI whose only problem was a missing host still passes if
    // it has a path.
    if (u->path.empty() || u->hasFragment)
        return base::fail("advertised media URI is incomplete or contains unsafe components");
    return u->toString();
}

// Follows the xs:float spelling. " 1.5 " reads as 1.5 after trimming and "+INF" reads as infinity.
// "inf", "+-1", "+" and "1e" are refused.
base::Result<float> parseFloat(std::string_view text) {
    auto t = base::trimSpace(text);
    if (t == "INF" || t == "+INF") return std::numeric_limits<float>::infinity();
    if (t == "-INF") return -std::numeric_limits<float>::infinity();
    if (t == "NaN") return std::numeric_limits<float>::quiet_NaN();
    std::string_view digits = t;
    // from_chars takes no leading '+', so the sign is stripped here; a sign doubled after it is
    // refused.
    if (digits.starts_with('+')) {
        digits.remove_prefix(1);
        if (digits.starts_with('-')) return base::fail(fmt::format("invalid float {}", base::quote(text)));
    }
    // from_chars also takes "inf" and "nan"; xs:float spells them only as above.
    const bool numeric = !digits.empty() && digits.find_first_not_of("0123456789.eE+-") == std::string_view::npos;
    float v = 0;
    const auto [p, ec] = numeric ? std::from_chars(digits.data(), digits.data() + digits.size(), v)
                                 : std::from_chars_result{digits.data(), std::errc::invalid_argument};
    // A partial parse fails too: "1e" stops before 'e' and is rejected.
    if (ec != std::errc() || p != digits.data() + digits.size())
        return base::fail(fmt::format("invalid float {}", base::quote(text)));
    return v;
}

// to_chars writes the shortest text that reads back to the same float (0.1f gives "0.1"), so a
// rewrite does not change values. The specials are spelled as parseFloat expects.
std::string formatFloat(float value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "INF" : "-INF";
    char buf[64];
    const auto [p, ec] = std::to_chars(buf, buf + sizeof buf, value);
    return ec == std::errc() ? std::string(buf, p) : std::string("NaN");
}

}  // namespace onvif::wire
