// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/digest.h"
#include "net/tls_config.h"

namespace net {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The first value of a header, compared without letter case; empty when absent.
[[nodiscard]] std::string_view headerValue(const Headers& headers, std::string_view name);

inline constexpr std::size_t kDefaultBodyLimit = 4 * 1024 * 1024;

struct Request {
    std::string method = "GET";
    std::string url;  // absolute http or https URL
    Headers headers;  // Host, Content-Length and Connection are written by the client
    std::string body;
    // The largest response body accepted; a body with even one byte more fails with errBodyTooLarge().
    std::size_t bodyLimit = kDefaultBodyLimit;
};

struct Response {
    int status = 0;
    std::string reason;
    Headers headers;
    std::string body;

    [[nodiscard]] std::string_view header(std::string_view name) const { return headerValue(headers, name); }
};

struct ClientOptions {
    base::Duration connectTimeout = std::chrono::seconds(5);
    base::Duration handshakeTimeout = std::chrono::seconds(7);
    base::Duration keepAlive = std::chrono::seconds(30);
    // From the end of sending until the whole header block has arrived; zero means none.
    base::Duration responseHeaderTimeout{};
    // The whole exchange, dialling and body included; zero means none.
    base::Duration exchangeTimeout{};
    std::size_t maxHeaderBytes = 65536;
    // For https URLs. Absent: the workstation's normal verification with the URL's host.
    std::optional<TlsConfig> tls;
    // When set, a 401 with a Digest challenge is answered once with these credentials.
    std::optional<DigestCredentials> digest;
    // The cause text of a refused redirect.
    std::string redirectRefusal = "redirects are disabled";
};

// Recognises the body-limit error after wrapping.
[[nodiscard]] const base::Error& errBodyTooLarge();

// An HTTP/1.1 client: one new connection per exchange (Connection: close), redirects refused, no
// compression, bounded header block and body. Every error reads `Method "url": cause` (the URL with
// any password masked); kinds: ConnectionRefused for a refused connect, Timeout for the client's own
// timeouts, the context's DeadlineExceeded or Canceled. The HTTP status is not judged here.
// Safe to use from several threads at once: it holds only configuration.
class HttpClient {
  public:
    explicit HttpClient(ClientOptions options);

    [[nodiscard]] base::Result<Response> Do(const base::Context& ctx, const Request& request) const;

    [[nodiscard]] const ClientOptions& options() const { return m_options; }

  private:
    ClientOptions m_options;
};

// "Post", "Get": how a method is named in error texts.
[[nodiscard]] std::string methodLabel(std::string_view method);

}  // namespace net
