// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "net/http_client.h"

namespace nettest {

struct ReceivedRequest {
    std::string method;
    std::string target;
    net::Headers headers;
    std::string body;
    std::string sni;  // the TLS server name the client sent; empty when none (or plain HTTP)

    [[nodiscard]] std::string_view header(std::string_view name) const { return net::headerValue(headers, name); }
};

// What the server does with one request.
struct Reply {
    std::string raw;    // bytes written back verbatim, then the connection is closed
    bool hang = false;  // answer nothing; hold the connection until the client or the server closes it
};

struct ServerTls {
    std::string certPem;  // leaf first
    std::string keyPem;
    int minVersion = 0;  // OpenSSL protocol constants; 0 leaves the default
    int maxVersion = 0;
};

// A loopback HTTP(S) server on an ephemeral port, one connection at a time, for exchanges the camera
// simulator cannot produce. The handler gets each request and its index (0 for the first).
class LoopbackServer {
  public:
    using Handler = std::function<Reply(const ReceivedRequest&, int index)>;
    explicit LoopbackServer(Handler handler, std::optional<ServerTls> tls = std::nullopt);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    [[nodiscard]] std::uint16_t port() const { return m_port; }
    // "http://127.0.0.1:<port><path>" (https with TLS).
    [[nodiscard]] std::string url(std::string_view path = "/") const;
    [[nodiscard]] std::vector<ReceivedRequest> requests() const;
    // TLS handshakes that failed on the server side (for example when the client aborted).
    [[nodiscard]] int failedHandshakes() const { return m_failedHandshakes; }

  private:
    void serve();
    void handle(int fd);

    Handler m_handler;
    std::optional<ServerTls> m_tls;
    int m_listenFd = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_failedHandshakes{0};
    mutable std::mutex m_mu;
    std::vector<ReceivedRequest> m_requests;
    std::thread m_thread;
};

// "HTTP/1.1 <status> <reason>\r\n" + headers + Content-Length + body.
[[nodiscard]] std::string httpResponse(int status, std::string_view body, const net::Headers& headers = {});

// A port on 127.0.0.1 that nothing listens on (bound, then released).
[[nodiscard]] std::uint16_t closedPort();

}  // namespace nettest
