// SPDX-License-Identifier: Apache-2.0
// The device management operations the camera answers.

#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/format.h>

#include "base/text.h"
#include "base/url.h"
#include "camsim/impl.h"
#include "camsim/server.h"

namespace camsim {
namespace {

using xml::boolText;
using xml::parseBool;

// Writes the `name` element with a Time child and then a Date child, closing each one so the
// writer ends at the depth it started at. Every field is plain decimal with no zero padding, so
// 09:05:07 becomes Hour 9, Minute 5, Second 7.
void writeDateTime(xml::Writer& w, std::string_view name, const base::Time::Civil& c) {
    w.open(name).open("tt:Time");
    w.leaf("tt:Hour", std::to_string(c.hour)).leaf("tt:Minute", std::to_string(c.minute));
    w.leaf("tt:Second", std::to_string(c.second)).close();
    w.open("tt:Date").leaf("tt:Year", std::to_string(c.year)).leaf("tt:Month", std::to_string(c.month));
    w.leaf("tt:Day", std::to_string(c.day)).close();
    w.close();
}

// Scanning resumes after the inserted text, so a replacement that itself contains `from` is not
// expanded again. For example, "{port}" becomes "80" in "a{port}/{port}", which gives "a80/80".
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
    for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
        s.replace(pos, from.size(), to);
    }
}

}  // namespace

std::string Camera::Impl::xaddr(const RequestContext& rc, const ServiceEntry& entry, std::string_view path) const {
    const auto& pr = m_scenario.protocols;
    if (!entry.xaddr) {
        return std::string(rc.https ? "https://" : "http://") +
               base::joinHostPort(m_scenario.listenAddress, std::to_string(rc.localPort)) + std::string(path);
    }
    std::string out = *entry.xaddr;
    // Any ':' marks an IPv6 literal, which must be bracketed so that a following ":port" in the
    // template stays parseable. The template path has to do this by hand because host and port are
    // substituted separately rather than through joinHostPort.
    const std::string host = m_scenario.listenAddress.find(':') != std::string::npos
                                 ? "[" + m_scenario.listenAddress + "]"
                                 : m_scenario.listenAddress;
    replaceAll(out, "{host}", host);
    // {http_port} and {https_port} are the configured listener ports, whichever connection asked.
    // {port} is the local port of this connection. None of these names contains another, so the
    // order of replacement does not matter.
    replaceAll(out, "{http_port}", std::to_string(pr.http.port));
    replaceAll(out, "{https_port}", std::to_string(pr.https.port));
    replaceAll(out, "{scheme}", rc.https ? "https" : "http");
    replaceAll(out, "{port}", std::to_string(rc.localPort));
    return out;
}

// Reports the camera clock as a manual setting in the UTC0 zone, so the UTC and local elements
// carry the same civil time from cameraNow().
Answer Camera::Impl::getSystemDateAndTime() {
    const auto c = cameraNow().civil();
    xml::Writer w;
    w.open("tds:GetSystemDateAndTimeResponse").open("tds:SystemDateAndTime");
    w.leaf("tt:DateTimeType", "Manual").leaf("tt:DaylightSavings", "false");
    w.open("tt:TimeZone").leaf("tt:TZ", "UTC0").close();
    writeDateTime(w, "tt:UTCDateTime", c);
    writeDateTime(w, "tt:LocalDateTime", c);
    w.close().close();
    return w.take();
}

Answer Camera::Impl::getServices(const RequestContext& rc, const xml::Element& op) {
    // A tolerant camera reads a missing IncludeCapability as false.
    const auto include = op.child("IncludeCapability");
    // A missing element counts as false. An element that is present but not a boolean yields
    // nullopt and is answered with an InvalidArgs fault.
    const auto withCaps = include ? parseBool(include.text()) : std::optional<bool>(false);
    if (!withCaps) return invalidArg("InvalidArgs", "IncludeCapability must be a boolean");
    const auto& sv = m_scenario.services;
    xml::Writer w;
    w.open("tds:GetServicesResponse");
    // Every call appends to the same writer, so services appear in call order: device, advanced
    // security, media, media2. Entries that are not advertised are skipped entirely. Capabilities
    // are written only when the request asked for them, and the version is always 23.12.
    auto service = [&](const ServiceEntry& entry, std::string_view ns, std::string_view path, auto&& caps) {
        if (!entry.advertised) return;
        w.open("tds:Service").leaf("tds:Namespace", ns).leaf("tds:XAddr", xaddr(rc, entry, path));
        if (*withCaps) caps();
        w.open("tds:Version").leaf("tt:Major", "23").leaf("tt:Minor", "12").close();
        w.close();
    };
    service(sv.device, xml::kDeviceNs, "/onvif/device_service", [&] {
        xml::Writer::Attributes system = {{"DiscoveryResolve", "false"}, {"DiscoveryBye", "false"},
                                          {"RemoteDiscovery", "false"},  {"SystemBackup", "false"},
                                          {"SystemLogging", "false"},    {"HttpFirmwareUpgrade", "false"}};
        // The Addons attribute appears only when the scenario sets a non-empty value.
        if (!sv.addons.empty()) system.emplace_back("Addons", sv.addons);
        w.open("tds:Capabilities").open("tds:Capabilities");
        w.empty("tds:Network", {{"IPFilter", "false"}, {"ZeroConfiguration", "false"}, {"IPVersion6", "false"}});
        w.empty("tds:Security", {{"TLS1.0", "false"},
                                 {"TLS1.1", "false"},
                                 {"TLS1.2", "true"},
                                 {"OnboardKeyGeneration", "true"},
                                 {"UsernameToken", "true"},
                                 {"HttpDigest", boolText(m_scenario.credentials.httpDigest)}});
        w.empty("tds:System", system);
        w.close().close();
    });
    service(sv.advancedSecurity, xml::kSecurityNs, "/onvif/security_service",
            [&] { w.open("tds:Capabilities").raw(capabilitiesXml("tas:Capabilities")).close(); });
    // The media service contributes no Capabilities element even when IncludeCapability is true.
    service(sv.media, xml::kMediaNs, "/onvif/media_service", [] {});
    service(sv.media2, xml::kMedia2Ns, "/onvif/media2_service",
            [&] { w.open("tds:Capabilities").raw(media2CapabilitiesXml("tr2:Capabilities")).close(); });
    w.close();
    return w.take();
}

Answer Camera::Impl::getCapabilities(const RequestContext& rc, const xml::Element& op) {
    // The old device-wide call; the categories asked for, or all of them.
    std::vector<std::string> categories;
    // Category values are whitespace-trimmed before matching. An empty list or any "All" entry
    // selects every category.
    for (const auto& c : op.children("Category")) categories.push_back(std::string(base::trimSpace(c.value())));
    auto wants = [&](std::string_view name) {
        return categories.empty() || std::ranges::count(categories, "All") > 0 ||
               std::ranges::count(categories, name) > 0;
    };
    const bool device = wants("Device");
    // Media also requires the service to be advertised. A request for only "Media" on a camera
    // without it, or for only an unknown category such as "Imaging", leaves both flags false and
    // gets the NoSuchService fault.
    const bool media = wants("Media") && m_scenario.services.media.advertised;
    if (!device && !media) {
        return std::unexpected(SoapFault{"Receiver",
                                         {"ter:ActionNotSupported", "ter:NoSuchService"},
                                         "The camera has none of the requested capability categories"});
    }
    const auto& sv = m_scenario.services;
    xml::Writer w;
    w.open("tds:GetCapabilitiesResponse").open("tds:Capabilities");
    if (device) {
        w.open("tt:Device").leaf("tt:XAddr", xaddr(rc, sv.device, "/onvif/device_service"));
        w.open("tt:Network").leaf("tt:IPFilter", "false").leaf("tt:ZeroConfiguration", "false");
        w.leaf("tt:IPVersion6", "false").leaf("tt:DynDNS", "false").close();
        w.open("tt:System").leaf("tt:DiscoveryResolve", "false").leaf("tt:DiscoveryBye", "false");
        w.leaf("tt:RemoteDiscovery", "false").leaf("tt:SystemBackup", "false").leaf("tt:SystemLogging", "false");
        w.leaf("tt:FirmwareUpgrade", "false");
        w.open("tt:SupportedVersions").leaf("tt:Major", "23").leaf("tt:Minor", "12").close();
        w.close();
        // The same security facts as the device entry of GetServices.
        w.open("tt:Security").leaf("tt:TLS1.1", "false").leaf("tt:TLS1.2", "true");
        w.leaf("tt:OnboardKeyGeneration", "true").leaf("tt:AccessPolicyConfig", "false");
        w.leaf("tt:X.509Token", "false").leaf("tt:SAMLToken", "false").leaf("tt:KerberosToken", "false");
        w.leaf("tt:RELToken", "false").close();
        w.close();
    }
    if (media) {
        w.open("tt:Media").leaf("tt:XAddr", xaddr(rc, sv.media, "/onvif/media_service"));
        w.open("tt:StreamingCapabilities").leaf("tt:RTPMulticast", "false").leaf("tt:RTP_TCP", "true");
        w.leaf("tt:RTP_RTSP_TCP", "true").close();
        w.close();
    }
    w.close().close();
    return w.take();
}

Answer Camera::Impl::getScopes() {
    const auto& id = m_scenario.identity;
    // Percent-encodes every byte except ASCII letters, digits, '-', '.' and '_' as %XX in
    // uppercase hex. For example, model "Cam X/2" becomes ".../hardware/Cam%20X%2F2". The unsigned
    // char casts keep high bytes valid for isalnum and make them print as two hex digits.
    auto item = [](std::string_view category, std::string_view value) {
        std::string text;
        for (char c : value) {
            if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_')
                text += c;
            else
                text += fmt::format("%{:02X}", static_cast<unsigned char>(c));
        }
        return "onvif://www.onvif.org/" + std::string(category) + "/" + text;
    };
    xml::Writer w;
    w.open("tds:GetScopesResponse");
    auto scope = [&](std::string_view def, const std::string& uri) {
        w.open("tds:Scopes").leaf("tt:ScopeDef", def).leaf("tt:ScopeItem", uri).close();
    };
    scope("Fixed", item("type", "video_encoder"));
    scope("Fixed", item("Profile", "Streaming"));
    scope("Fixed", item("hardware", id.model));
    scope("Fixed", item("manufacturer", id.manufacturer));
    scope("Configurable", item("name", id.model));
    scope("Configurable", item("location", "lab"));
    w.close();
    return w.take();
}

Answer Camera::Impl::getHostname() {
    std::string name;
    // The hostname keeps only letters, digits and '-' from the serial number, lowercased, behind a
    // "camsim-" prefix. For example, "SN_00A1" gives "camsim-sn00a1", and an empty serial gives
    // "camsim-".
    for (char c : m_scenario.identity.serialNumber) {
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '-') name += static_cast<char>(std::tolower(c));
    }
    xml::Writer w;
    w.open("tds:GetHostnameResponse").open("tds:HostnameInformation");
    w.leaf("tt:FromDHCP", "false").leaf("tt:Name", "camsim-" + name);
    w.close().close();
    return w.take();
}

Answer Camera::Impl::getDeviceInformation() {
    const auto& id = m_scenario.identity;
    xml::Writer w;
    w.open("tds:GetDeviceInformationResponse");
    w.leaf("tds:Manufacturer", id.manufacturer).leaf("tds:Model", id.model);
    w.leaf("tds:FirmwareVersion", id.firmwareVersion).leaf("tds:SerialNumber", id.serialNumber);
    w.leaf("tds:HardwareId", id.hardwareId);
    w.close();
    return w.take();
}

Answer Camera::Impl::getNetworkProtocols() {
    const auto& pr = m_scenario.protocols;
    xml::Writer w;
    w.open("tds:GetNetworkProtocolsResponse");
    // Port elements are written only when withPort is set: the main port first, then each extra
    // port as a repeated Port element.
    auto protocol = [&](std::string_view name, const ProtocolSetting& s, bool withPort) {
        w.open("tds:NetworkProtocols").leaf("tt:Name", name).leaf("tt:Enabled", boolText(s.enabled));
        if (withPort) {
            w.leaf("tt:Port", std::to_string(s.port));
            for (auto extra : s.extraPorts) w.leaf("tt:Port", std::to_string(extra));
        }
        w.close();
    };
    protocol("HTTP", pr.http, true);
    // The quirks change the HTTPS entry: omitHttpsProtocol drops it entirely, and omitHttpsPort
    // keeps it without any Port. RTSP is listed only when the scenario asks for it.
    if (!m_scenario.quirks.omitHttpsProtocol) protocol("HTTPS", pr.https, !m_scenario.quirks.omitHttpsPort);
    if (pr.reportRtsp) protocol("RTSP", pr.rtsp, true);
    w.close();
    return w.take();
}

// Runs in two passes. Every item is first parsed and validated into `changes`, so a bad item
// faults before anything is touched. Only then are the changes applied to the listeners and the
// scenario.
Answer Camera::Impl::setNetworkProtocols(const xml::Element& op) {
    struct Change {
        std::string name;
        bool enabled;
        std::uint16_t port;
    };
    std::vector<Change> changes;
    const auto items = op.children("NetworkProtocols");
    if (items.empty()) return invalidArg("InvalidArgs", "NetworkProtocols is required");
    for (const auto& item : items) {
        Change c;
        // Names match case-insensitively through uppercasing. A missing Name becomes "" and is
        // rejected as ServiceNotSupported.
        c.name = base::toUpperASCII(item.child("Name") ? item.child("Name").value() : "");
        if (c.name != "HTTP" && c.name != "HTTPS" && c.name != "RTSP") {
            return invalidArg("ServiceNotSupported", "Unknown network protocol " + base::quote(c.name));
        }
        const auto enabled = item.child("Enabled") ? parseBool(item.child("Enabled").text()) : std::nullopt;
        if (!enabled) return invalidArg("InvalidArgs", "Enabled must be a boolean");
        c.enabled = *enabled;
        // A port of 0 means no Port was given. Accepted ports are 1 to 65535, so the two never
        // collide.
        c.port = 0;
        if (const auto port = item.child("Port")) {
            const std::string text = port.value();
            int value = 0;
            const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
            // from_chars must consume the whole text, so "80x" and " 80" are rejected. "0" and
            // "65536" fail the range check.
            if (ec != std::errc() || end != text.data() + text.size() || value < 1 || value > 65535) {
                return invalidArg("InvalidArgs", "Port must be between 1 and 65535");
            }
            c.port = static_cast<std::uint16_t>(value);
        }
        changes.push_back(std::move(c));
    }
    // Comes after validation, so malformed requests still fault. Valid ones are acknowledged with
    // nothing changed.
    if (m_scenario.quirks.ignoreSetNetworkProtocols) return std::string("<tds:SetNetworkProtocolsResponse/>");
    if (!m_server) return actionFault("PortNotAvailable", "The camera has no listeners");
    auto& pr = m_scenario.protocols;
    // Replays the requested states over the current ones, with the last item for a name winning,
    // and refuses if both web protocols would end disabled. Disabling HTTP alone passes; disabling
    // both while both are on faults before any listener changes.
    if (m_scenario.quirks.keepOneWebProtocol) {
        bool http = pr.http.enabled, https = pr.https.enabled;
        for (const auto& c : changes) {
            if (c.name == "HTTP") http = c.enabled;
            if (c.name == "HTTPS") https = c.enabled;
        }
        if (!http && !https) return invalidArg("InvalidArgs", "HTTP and HTTPS cannot both be disabled");
    }
    for (const auto& c : changes) {
        // RTSP is only recorded in the scenario, and no listener is opened or closed for it.
        if (c.name == "RTSP") {
            pr.rtsp.enabled = c.enabled;
            if (c.port != 0) pr.rtsp.port = c.port;
            continue;
        }
        const bool https = c.name == "HTTPS";
        ProtocolSetting& before = https ? pr.https : pr.http;
        // With httpAnswersWhenDisabled, HTTP is reported off, but apply() is skipped, so the
        // listener keeps serving on its old port.
        if (!https && !c.enabled && m_scenario.quirks.httpAnswersWhenDisabled) {
            // Reported off, still serving.
            before.enabled = false;
            continue;
        }
        // Compares against the state before apply(). For example, HTTP enabled on 80 with a
        // request for enabled on 8080 counts as changed and sets m_restartHttp. takeRestart()
        // later turns that flag into the reply's after-action. Disabling never sets a restart
        // flag.
        const bool changed = before.enabled != c.enabled || (c.port != 0 && c.port != before.port);
        if (changed && c.enabled && m_scenario.timing.restart > base::Duration::zero()) {
            (https ? m_restartHttps : m_restartHttp) = true;
        }
        // apply() reports the port actually in use, and that is what gets stored. The scenario
        // setting is updated only when apply() succeeds.
        auto port = m_server->apply(https, c.enabled, c.port);
        if (!port)
            return actionFault("PortNotAvailable", "Cannot open the " + c.name + " port: " + port.error().text());
        ProtocolSetting& s = https ? pr.https : pr.http;
        s.enabled = c.enabled;
        s.port = *port;
    }
    return std::string("<tds:SetNetworkProtocolsResponse/>");
}

}  // namespace camsim
