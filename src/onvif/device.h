// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace onvif {

// One advertised ONVIF service.
struct Service {
    std::string Namespace;            // as sent
    std::string XAddr;                // as sent, not trimmed
    std::vector<std::string> Addons;  // device service only: the words of System's "Addons" attribute

    friend bool operator==(const Service&, const Service&) = default;
};

struct DeviceInformation {
    std::string Manufacturer;
    std::string Model;
    std::string FirmwareVersion;
    std::string SerialNumber;
    std::string HardwareID;

    friend bool operator==(const DeviceInformation&, const DeviceInformation&) = default;
};

struct NetworkProtocol {
    std::string Name;  // upper case: "HTTP", "HTTPS", "RTSP"
    bool Enabled = false;
    std::vector<int> Ports;  // in the camera's order

    friend bool operator==(const NetworkProtocol&, const NetworkProtocol&) = default;
};

[[nodiscard]] base::Json toJson(const Service& s);
[[nodiscard]] base::Json toJson(const DeviceInformation& d);
[[nodiscard]] base::Json toJson(const NetworkProtocol& p);

// The address of the first service with exactly that namespace and a non-blank address (returned
// untrimmed); nothing when there is none.
[[nodiscard]] std::optional<std::string> FindService(const std::vector<Service>& services, std::string_view ns);

}  // namespace onvif
