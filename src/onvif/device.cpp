// SPDX-License-Identifier: Apache-2.0
#include "onvif/device.h"

#include <fmt/format.h>

#include "base/text.h"
#include "onvif/client.h"
#include "onvif/namespaces.h"

namespace onvif {

namespace {

// The SOAP action of a device operation is the namespace, a slash, then the operation name, for
// example kDeviceNS followed by "/GetServices".
std::string deviceAction(std::string_view operation) {
    return fmt::format("{}/{}", kDeviceNS, operation);
}

// The words of the device service's System "Addons" attribute, read only when the inner
// Capabilities and System elements are in the device namespace.
std::vector<std::string> addonsOf(const xml::Node& service) {
    // There are two nested Capabilities elements: the outer one sits in the Service element and
    // holds the inner one, which holds System. If any level is missing, the list is empty.
    const auto outer = service.element(kDeviceNS, "Capabilities");
    const auto inner = outer ? outer->element(kDeviceNS, "Capabilities") : std::nullopt;
    const auto system = inner ? inner->element(kDeviceNS, "System") : std::nullopt;
    if (!system) return {};
    const auto addons = system->attr("Addons");
    // A missing Addons attribute gives an empty list; a present one is split into words by
    // base::fields.
    return addons ? base::fields(*addons) : std::vector<std::string>{};
}

base::Result<NetworkProtocol> decodeProtocol(const xml::Node& node) {
    NetworkProtocol p;
    // The name is upper-cased, so a camera sending "https" yields "HTTPS".
    p.Name = base::toUpperASCII(node.childText(kSchemaNS, "Name"));
    // Enabled is optional. When absent, it stays false. When present but not a boolean, the whole
    // protocol fails to decode.
    if (const auto enabled = node.element(kSchemaNS, "Enabled")) {
        auto v = xml::parseBool(enabled->text());
        if (!v) return base::wrapFail("decode Enabled", v.error());
        p.Enabled = *v;
    }
    // Every Port element is read in document order. One port that cannot be parsed fails this
    // protocol, and with it the whole GetNetworkProtocols call.
    for (const auto& port : node.elements(kSchemaNS, "Port")) {
        auto v = xml::parseInt(port.text(), INT32_MIN, INT32_MAX);
        if (!v) return base::wrapFail("decode Port", v.error());
        p.Ports.push_back(static_cast<int>(*v));
    }
    return p;
}

}  // namespace

// Addons are left out of the JSON when empty, whereas a NetworkProtocol's ports are always
// written, as [] when empty.
base::Json toJson(const Service& s) {
    return base::JsonObject()
        .set("namespace", s.Namespace)
        .set("xaddr", s.XAddr)
        .setList("addons", s.Addons, base::EmptyList::Omit)
        .build();
}

base::Json toJson(const DeviceInformation& d) {
    return base::JsonObject()
        .set("manufacturer", d.Manufacturer)
        .set("model", d.Model)
        .set("firmware_version", d.FirmwareVersion)
        .set("serial_number", d.SerialNumber)
        .set("hardware_id", d.HardwareID)
        .build();
}

base::Json toJson(const NetworkProtocol& p) {
    return base::JsonObject()
        .set("name", p.Name)
        .set("enabled", p.Enabled)
        .setList("ports", p.Ports, base::EmptyList::Array)
        .build();
}

// The first match wins, so a later entry with the same namespace is never returned. An XAddr of
// only spaces does not count as an address.
std::optional<std::string> FindService(const std::vector<Service>& services, std::string_view ns) {
    for (const auto& s : services)
        if (s.Namespace == ns && !base::trimSpace(s.XAddr).empty()) return s.XAddr;
    return std::nullopt;
}

base::Result<std::vector<Service>> Client::GetServices(const base::Context& ctx, std::string_view deviceUrl) const {
    std::vector<Service> out;
    // IncludeCapability is true because addonsOf reads the capabilities nested in the device
    // service's entry.
    auto r = Call(ctx, deviceUrl, deviceAction("GetServices"),
                  xml::Element(kDeviceNS, "GetServices").addBool(kDeviceNS, "IncludeCapability", true), kDeviceNS,
                  "GetServicesResponse", [&](const xml::Node& resp) -> base::Result<void> {
                      // The decoder fills out by reference; Call invokes it only when the Body
                      // holds GetServicesResponse.
                      for (const auto& node : resp.elements(kDeviceNS, "Service")) {
                          Service s;
                          s.Namespace = node.childText(kDeviceNS, "Namespace");
                          s.XAddr = node.childText(kDeviceNS, "XAddr");
                          // Only the device service's entry gets Addons; every other service keeps
                          // an empty list.
                          if (s.Namespace == kDeviceNS) s.Addons = addonsOf(node);
                          out.push_back(std::move(s));
                      }
                      return {};
                  });
    // On failure any partly filled list is dropped, and Call's error is returned unchanged.
    if (!r) return base::fail(r.error());
    return out;
}

base::Result<DeviceInformation> Client::GetDeviceInformation(const base::Context& ctx,
                                                             std::string_view deviceUrl) const {
    DeviceInformation info;
    auto r = Call(ctx, deviceUrl, deviceAction("GetDeviceInformation"), xml::Element(kDeviceNS, "GetDeviceInformation"),
                  kDeviceNS, "GetDeviceInformationResponse", [&](const xml::Node& resp) -> base::Result<void> {
                      info.Manufacturer = resp.childText(kDeviceNS, "Manufacturer");
                      info.Model = resp.childText(kDeviceNS, "Model");
                      info.FirmwareVersion = resp.childText(kDeviceNS, "FirmwareVersion");
                      info.SerialNumber = resp.childText(kDeviceNS, "SerialNumber");
                      // The wire element is "HardwareId" while the field is HardwareID; the lookup
                      // uses the wire spelling.
                      info.HardwareID = resp.childText(kDeviceNS, "HardwareId");
                      return {};
                  });
    if (!r) return base::fail(r.error());
    return info;
}

base::Result<std::vector<NetworkProtocol>> Client::GetNetworkProtocols(const base::Context& ctx,
                                                                       std::string_view deviceUrl) const {
    std::vector<NetworkProtocol> out;
    auto r = Call(ctx, deviceUrl, deviceAction("GetNetworkProtocols"), xml::Element(kDeviceNS, "GetNetworkProtocols"),
                  kDeviceNS, "GetNetworkProtocolsResponse", [&](const xml::Node& resp) -> base::Result<void> {
                      // Each NetworkProtocols entry is decoded in order. The first decode error
                      // aborts the call, and protocols already read are discarded.
                      for (const auto& node : resp.elements(kDeviceNS, "NetworkProtocols")) {
                          auto p = decodeProtocol(node);
                          if (!p) return base::fail(p.error());
                          out.push_back(std::move(*p));
                      }
                      return {};
                  });
    if (!r) return base::fail(r.error());
    return out;
}

base::Result<void> Client::setProtocol(const base::Context& ctx, std::string_view deviceUrl, std::string_view name,
                                       bool enabled, int port) const {
    // The port is checked before any request, so an out-of-range port never reaches the camera.
    // For example, port 0 for HTTPS fails with "HTTPS port must be between 1 and 65535".
    if (port < 1 || port > 65535) return base::fail(fmt::format("{} port must be between 1 and 65535", name));
    xml::Element protocol(kDeviceNS, "NetworkProtocols");
    // The request carries just this one protocol, with exactly one port.
    protocol.add(kSchemaNS, "Name", name).addBool(kSchemaNS, "Enabled", enabled).addInt(kSchemaNS, "Port", port);
    // The decoder accepts any SetNetworkProtocolsResponse. Only a fault, a transport error or a
    // different Body element fails the call.
    return Call(ctx, deviceUrl, deviceAction("SetNetworkProtocols"),
                xml::Element(kDeviceNS, "SetNetworkProtocols").add(std::move(protocol)), kDeviceNS,
                "SetNetworkProtocolsResponse", [](const xml::Node&) -> base::Result<void> { return {}; });
}

base::Result<void> Client::SetHTTPS(const base::Context& ctx, std::string_view deviceUrl, bool enabled,
                                    int port) const {
    return setProtocol(ctx, deviceUrl, "HTTPS", enabled, port);
}

base::Result<void> Client::SetHTTP(const base::Context& ctx, std::string_view deviceUrl, bool enabled, int port) const {
    return setProtocol(ctx, deviceUrl, "HTTP", enabled, port);
}

}  // namespace onvif
