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
#include "base/time.h"
#include "net/tls_config.h"
#include "onvif/device.h"
#include "onvif/xml.h"

namespace onvif {

// The largest response body a camera may send.
inline constexpr std::size_t kMaxResponseBytes = 4194304;
// The SOAP timeout when Options leaves it unset.
inline constexpr base::Duration kDefaultTimeout = std::chrono::seconds(12);

struct Options {
    std::string Username;  // empty: no WS-Security token and no HTTP authentication
    std::string Password;
    base::Duration Timeout{};  // zero or negative: kDefaultTimeout
    // Absent: the workstation's normal verification. A supplied configuration without a minimum
    // version gets TLS 1.2 as its minimum.
    std::optional<net::TlsConfig> TLSConfig;
    // Clock for token creation times; nullptr means the system clock. Must outlive the client.
    const base::Clock* Clock = nullptr;
};

// The ONVIF SOAP 1.2 client of one camera connection: a fresh WS-Security UsernameToken in every
// request (when a username is set), HTTP Digest when the camera challenges, a clock offset for the
// token, a 4 MiB response cap and no redirects. Every exchange uses a new connection.
// Thread-safety: the clock offset is guarded; exchanges may run on any thread.
class Client {
  public:
    explicit Client(Options options);
    ~Client();
    Client(Client&&) noexcept;
    Client& operator=(Client&&) noexcept;

    // Reads the camera's UTC clock (GetSystemDateAndTime) and keeps the difference to the local
    // clock for later tokens.
    [[nodiscard]] base::Result<void> SyncTime(const base::Context& ctx, std::string_view deviceServiceUrl);
    void setTimeOffset(base::Duration offset);
    [[nodiscard]] base::Duration timeOffset() const;

    // One SOAP exchange: posts `request` with `action` to `endpoint`. The Body's element must be
    // `responseNS`:`responseName`; it is handed to `decode`. An empty Body succeeds without calling
    // `decode`. A fault fails with the fault's text.
    using Decoder = std::function<base::Result<void>(const xml::Node& response)>;
    [[nodiscard]] base::Result<void> Call(const base::Context& ctx, std::string_view endpoint, std::string_view action,
                                          const xml::Element& request, std::string_view responseNS,
                                          std::string_view responseName, const Decoder& decode) const;

    // Device management, on the device service URL.
    [[nodiscard]] base::Result<std::vector<Service>> GetServices(const base::Context& ctx,
                                                                 std::string_view deviceUrl) const;
    [[nodiscard]] base::Result<DeviceInformation> GetDeviceInformation(const base::Context& ctx,
                                                                       std::string_view deviceUrl) const;
    [[nodiscard]] base::Result<std::vector<NetworkProtocol>> GetNetworkProtocols(const base::Context& ctx,
                                                                                 std::string_view deviceUrl) const;
    // Switch one protocol on one port; the camera keeps its other protocol settings.
    [[nodiscard]] base::Result<void> SetHTTPS(const base::Context& ctx, std::string_view deviceUrl, bool enabled,
                                              int port) const;
    [[nodiscard]] base::Result<void> SetHTTP(const base::Context& ctx, std::string_view deviceUrl, bool enabled,
                                             int port) const;

    // The Security header for one request (nothing without a username). Fails only when the
    // random source does.
    [[nodiscard]] base::Result<std::optional<xml::Element>> usernameToken() const;

    [[nodiscard]] const Options& options() const;

  private:
    base::Result<void> setProtocol(const base::Context& ctx, std::string_view deviceUrl, std::string_view name,
                                   bool enabled, int port) const;
    struct State;
    std::unique_ptr<State> m_state;
};

[[nodiscard]] Client NewClient(Options options);

// Carried by every Call error that is a SOAP fault (its text stays the fault's): the camera
// answered, unlike a transport failure or a reply that is not SOAP.
[[nodiscard]] const base::Error& errSOAPFault();

// "YYYY-MM-DDTHH:MM:SS.mmmZ", milliseconds truncated: the token's Created text.
[[nodiscard]] std::string tokenTime(base::Time t);

}  // namespace onvif
