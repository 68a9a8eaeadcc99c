// SPDX-License-Identifier: Apache-2.0
// A deliberately plain client for the simulator tests: raw HTTP(S) over loopback and hand-written SOAP
// envelopes, sharing no code with the product's ONVIF client.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/time.h"
#include "camsim/camera.h"

namespace camsimtest {

inline constexpr std::string_view kDevice = R"(xmlns="http://www.onvif.org/ver10/device/wsdl")";
inline constexpr std::string_view kSecurity = R"(xmlns="http://www.onvif.org/ver10/advancedsecurity/wsdl")";
inline constexpr std::string_view kSchema = R"(xmlns="http://www.onvif.org/ver10/schema")";

struct Token {
    std::string username;
    std::string password;
    base::Time created;
    base::Bytes nonce;          // empty: 16 random bytes
    bool passwordText = false;  // PasswordText instead of PasswordDigest
};

// "2026-01-02T03:04:05.678Z", the form clients send.
[[nodiscard]] std::string createdText(base::Time t);
[[nodiscard]] std::string envelope(std::string_view bodyElement, const std::optional<Token>& token);

struct Response {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    [[nodiscard]] std::vector<std::string> header(std::string_view name) const;
};

struct Target {
    std::uint16_t port = 0;
    bool https = false;
    std::string path = "/onvif/device_service";
    std::string method = "POST";
};

// One request on a fresh connection (Connection: close).
[[nodiscard]] base::Result<Response> send(const Target& target, std::string_view body,
                                          const std::vector<std::pair<std::string, std::string>>& headers = {});

// Texts of every element with this local name, in document order.
[[nodiscard]] std::vector<std::string> texts(std::string_view xml, std::string_view localName);
[[nodiscard]] std::string text(std::string_view xml, std::string_view localName);
// Code and Subcode values of a SOAP fault, outermost first; empty when the body is no fault.
[[nodiscard]] std::vector<std::string> faultCodes(std::string_view xml);

// Talks to one simulated camera with its own credentials and the system clock.
class Soap {
  public:
    explicit Soap(const camsim::Camera& camera, const base::Clock* clock = nullptr)
        : m_camera(camera), m_clock(clock) {}
    // An authenticated request over HTTP (or HTTPS).
    [[nodiscard]] Response call(std::string_view bodyElement, bool https = false) const;
    [[nodiscard]] Token token() const;

  private:
    const camsim::Camera& m_camera;
    const base::Clock* m_clock;
};

// The chain the HTTPS listener presents (leaf first) or the handshake's failure.
[[nodiscard]] base::Result<std::vector<base::Bytes>> presentedChain(std::uint16_t port, int minVersion = 0,
                                                                    int maxVersion = 0);

// Two TLS 1.2 handshakes, the second offering the first one's session: true when it was resumed.
[[nodiscard]] bool resumedSecondHandshake(std::uint16_t port);

// True when a TCP connect to the loopback port is refused.
[[nodiscard]] bool connectRefused(std::uint16_t port);

}  // namespace camsimtest
