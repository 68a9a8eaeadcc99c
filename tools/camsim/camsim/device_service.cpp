// SPDX-License-Identifier: Apache-2.0
// The device management operations the camera answers.

#include <charconv>

#include "base/text.h"
#include "base/url.h"
#include "camsim/impl.h"
#include "camsim/server.h"

namespace camsim {
namespace {

using xml::boolText;
using xml::parseBool;

void writeDateTime(xml::Writer& w, std::string_view name, const base::Time::Civil& c) {
    w.open(name).open("tt:Time");
    w.leaf("tt:Hour", std::to_string(c.hour)).leaf("tt:Minute", std::to_string(c.minute));
    w.leaf("tt:Second", std::to_string(c.second)).close();
    w.open("tt:Date").leaf("tt:Year", std::to_string(c.year)).leaf("tt:Month", std::to_string(c.month));
    w.leaf("tt:Day", std::to_string(c.day)).close();
    w.close();
}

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
    const std::string host = m_scenario.listenAddress.find(':') != std::string::npos
                                 ? "[" + m_scenario.listenAddress + "]"
                                 : m_scenario.listenAddress;
    replaceAll(out, "{host}", host);
    replaceAll(out, "{http_port}", std::to_string(pr.http.port));
    replaceAll(out, "{https_port}", std::to_string(pr.https.port));
    replaceAll(out, "{scheme}", rc.https ? "https" : "http");
    replaceAll(out, "{port}", std::to_string(rc.localPort));
    return out;
}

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
    const auto withCaps = include ? parseBool(include.text()) : std::optional<bool>(false);
    if (!withCaps) return invalidArg("InvalidArgs", "IncludeCapability must be a boolean");
    const auto& sv = m_scenario.services;
    xml::Writer w;
    w.open("tds:GetServicesResponse");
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
    service(sv.media, xml::kMediaNs, "/onvif/media_service", [] {});
    service(sv.media2, xml::kMedia2Ns, "/onvif/media2_service", [] {});
    w.close();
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
    auto protocol = [&](std::string_view name, const ProtocolSetting& s, bool withPort) {
        w.open("tds:NetworkProtocols").leaf("tt:Name", name).leaf("tt:Enabled", boolText(s.enabled));
        if (withPort) w.leaf("tt:Port", std::to_string(s.port));
        w.close();
    };
    protocol("HTTP", pr.http, true);
    if (!m_scenario.quirks.omitHttpsProtocol) protocol("HTTPS", pr.https, !m_scenario.quirks.omitHttpsPort);
    if (pr.reportRtsp) protocol("RTSP", pr.rtsp, true);
    w.close();
    return w.take();
}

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
        c.name = base::toUpperASCII(item.child("Name") ? item.child("Name").value() : "");
        if (c.name != "HTTP" && c.name != "HTTPS" && c.name != "RTSP") {
            return invalidArg("ServiceNotSupported", "Unknown network protocol " + base::quote(c.name));
        }
        const auto enabled = item.child("Enabled") ? parseBool(item.child("Enabled").text()) : std::nullopt;
        if (!enabled) return invalidArg("InvalidArgs", "Enabled must be a boolean");
        c.enabled = *enabled;
        c.port = 0;
        if (const auto port = item.child("Port")) {
            const std::string text = port.value();
            int value = 0;
            const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
            if (ec != std::errc() || end != text.data() + text.size() || value < 1 || value > 65535) {
                return invalidArg("InvalidArgs", "Port must be between 1 and 65535");
            }
            c.port = static_cast<std::uint16_t>(value);
        }
        changes.push_back(std::move(c));
    }
    if (m_scenario.quirks.ignoreSetNetworkProtocols) return std::string("<tds:SetNetworkProtocolsResponse/>");
    if (!m_server) return actionFault("PortNotAvailable", "The camera has no listeners");
    auto& pr = m_scenario.protocols;
    for (const auto& c : changes) {
        if (c.name == "RTSP") {
            pr.rtsp.enabled = c.enabled;
            if (c.port != 0) pr.rtsp.port = c.port;
            continue;
        }
        const bool https = c.name == "HTTPS";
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
