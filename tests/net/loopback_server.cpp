// SPDX-License-Identifier: Apache-2.0
#include "net/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "base/text.h"

namespace nettest {

namespace {

// Deleters that let unique_ptr free the per-connection OpenSSL context and session on every return
// from handle().
struct SslCtxFree {
    void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
struct SslFree {
    void operator()(SSL* p) const { SSL_free(p); }
};

// Binding to port 0 lets the kernel pick an ephemeral port, read back through getsockname into
// port; throws on failure, closing the socket first if bind or listen failed.
int listenLoopback(std::uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("socket");
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
        ::close(fd);
        throw std::runtime_error("bind/listen");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
}

// Reads and writes over a plain socket or a TLS session on it.
class Channel {
  public:
    Channel(int fd, SSL* ssl) : m_fd(fd), m_ssl(ssl) {}
    // Returns a byte count, or 0 or less on close, error or the receive timeout set in serve();
    // callers treat all of those alike.
    long read(char* buf, std::size_t n) {
        if (m_ssl) return SSL_read(m_ssl, buf, static_cast<int>(n));
        return ::recv(m_fd, buf, n, 0);
    }
    // Loops because a write may take only part of the data; MSG_NOSIGNAL keeps a closed peer from
    // raising SIGPIPE on the plain path.
    bool writeAll(std::string_view data) {
        while (!data.empty()) {
            const long n = m_ssl ? SSL_write(m_ssl, data.data(), static_cast<int>(data.size()))
                                 : ::send(m_fd, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

  private:
    int m_fd;
    SSL* m_ssl;
};

// Reads until the blank line ending the headers, parses them, then reads until Content-Length body
// bytes are in; nullopt if the peer closes or errors first. With Content-Length 5 and 12 bytes
// after the blank line, the body is cut to the first 5.
std::optional<ReceivedRequest> readRequest(Channel& ch) {
    std::string data;
    char buf[16384];
    std::size_t headerEnd = std::string::npos;
    while ((headerEnd = data.find("\r\n\r\n")) == std::string::npos) {
        const long n = ch.read(buf, sizeof buf);
        if (n <= 0) return std::nullopt;
        data.append(buf, static_cast<std::size_t>(n));
    }
    ReceivedRequest req;
    const auto lines = base::split(std::string_view(data).substr(0, headerEnd), "\r\n");
    // A request line with fewer than two tokens leaves method and target empty rather than
    // failing.
    const auto first = base::split(lines[0], " ");
    if (first.size() >= 2) {
        req.method = first[0];
        req.target = first[1];
    }
    std::size_t contentLength = 0;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const auto colon = lines[i].find(':');
        if (colon == std::string::npos) continue;
        std::string name = lines[i].substr(0, colon);
        std::string value(base::trimSpace(std::string_view(lines[i]).substr(colon + 1)));
        // The header name matches case-insensitively; a later duplicate overwrites an earlier
        // value, and a non-numeric value makes stoul throw.
        if (base::equalFoldASCII(name, "Content-Length")) contentLength = std::stoul(value);
        req.headers.emplace_back(std::move(name), std::move(value));
    }
    req.body = data.substr(headerEnd + 4);
    while (req.body.size() < contentLength) {
        const long n = ch.read(buf, sizeof buf);
        if (n <= 0) return std::nullopt;
        req.body.append(buf, static_cast<std::size_t>(n));
    }
    req.body.resize(contentLength);
    return req;
}

// Waits (bounded) until the peer closes, so closing here does not reset unread data.
void awaitPeerClose(int fd, const std::atomic<bool>& stop, int maxMillis) {
    // Polls in 20 ms slices so a set stop flag ends the wait quickly; returns once recv reports
    // close or error, discarding whatever data arrives meanwhile.
    for (int waited = 0; waited < maxMillis && !stop; waited += 20) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) > 0) {
            char b[4096];
            if (::recv(fd, b, sizeof b, 0) <= 0) return;
        }
    }
}

}  // namespace

LoopbackServer::LoopbackServer(Handler handler, std::optional<ServerTls> tls)
    : m_handler(std::move(handler)), m_tls(std::move(tls)) {
    // Ignored process-wide because SSL_write cannot pass MSG_NOSIGNAL, and a write to a closed
    // peer would otherwise kill the test process.
    std::signal(SIGPIPE, SIG_IGN);
    m_listenFd = listenLoopback(m_port);
    m_thread = std::thread([this] { serve(); });
}

// The serve loop sees m_stop after its current poll or connection; joining before close keeps the
// thread from polling a closed descriptor.
LoopbackServer::~LoopbackServer() {
    m_stop = true;
    m_thread.join();
    ::close(m_listenFd);
}

std::string LoopbackServer::url(std::string_view path) const {
    return fmt::format("{}://127.0.0.1:{}{}", m_tls ? "https" : "http", m_port, path);
}

std::vector<ReceivedRequest> LoopbackServer::requests() const {
    std::lock_guard lock(m_mu);
    return m_requests;
}

void LoopbackServer::serve() {
    while (!m_stop) {
        pollfd p{m_listenFd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        const int fd = ::accept(m_listenFd, nullptr, nullptr);
        if (fd < 0) continue;
        // A 5 second receive timeout bounds how long a silent client can stall this single serving
        // thread, handshake included.
        timeval tv{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        handle(fd);
        ::close(fd);
    }
}

void LoopbackServer::handle(int fd) {
    std::unique_ptr<SSL_CTX, SslCtxFree> ctx;
    std::unique_ptr<SSL, SslFree> ssl;
    std::string sni;
    if (m_tls) {
        ctx.reset(SSL_CTX_new(TLS_server_method()));
        std::unique_ptr<BIO, decltype(&BIO_free)> certBio(BIO_new_mem_buf(m_tls->certPem.data(), -1), BIO_free);
        std::unique_ptr<BIO, decltype(&BIO_free)> keyBio(BIO_new_mem_buf(m_tls->keyPem.data(), -1), BIO_free);
        X509* leaf = PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr);
        EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr);
        SSL_CTX_use_certificate(ctx.get(), leaf);
        // SSL_CTX_use_certificate and SSL_CTX_use_PrivateKey take their own references, so the
        // local ones are freed; extra chain certificates are owned by the context once added.
        X509_free(leaf);
        // Further certificates in the PEM are the presented chain.
        while (X509* extra = PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr))
            SSL_CTX_add_extra_chain_cert(ctx.get(), extra);
        SSL_CTX_use_PrivateKey(ctx.get(), key);
        EVP_PKEY_free(key);
        if (m_tls->minVersion) SSL_CTX_set_min_proto_version(ctx.get(), m_tls->minVersion);
        if (m_tls->maxVersion) SSL_CTX_set_max_proto_version(ctx.get(), m_tls->maxVersion);
        ssl.reset(SSL_new(ctx.get()));
        SSL_set_fd(ssl.get(), fd);
        if (SSL_accept(ssl.get()) != 1) {
            ++m_failedHandshakes;
            return;
        }
        if (const char* name = SSL_get_servername(ssl.get(), TLSEXT_NAMETYPE_host_name)) sni = name;
    }
    Channel ch(fd, ssl.get());
    auto req = readRequest(ch);
    if (!req) return;
    req->sni = sni;
    // The index is the count recorded before this request, taken under the same lock as the push,
    // so the first request gets 0.
    int index = 0;
    {
        std::lock_guard lock(m_mu);
        index = static_cast<int>(m_requests.size());
        m_requests.push_back(*req);
    }
    const Reply reply = m_handler(*req, index);
    if (reply.hang) {
        awaitPeerClose(fd, m_stop, 60000);
        return;
    }
    if (!ch.writeAll(reply.raw)) return;
    // Close_notify and a write-side shutdown mark the end of the reply; waiting for the peer to
    // close before close() avoids a reset that could discard reply bytes it has not read.
    if (ssl) SSL_shutdown(ssl.get());
    ::shutdown(fd, SHUT_WR);
    awaitPeerClose(fd, m_stop, 2000);
}

std::string httpResponse(int status, std::string_view body, const net::Headers& headers) {
    std::string out = fmt::format("HTTP/1.1 {} X\r\n", status);
    for (const auto& [k, v] : headers) out += fmt::format("{}: {}\r\n", k, v);
    out += fmt::format("Content-Length: {}\r\n\r\n", body.size());
    out += body;
    return out;
}

// The port had a listener only while this function ran, so a connection to it is expected to be
// refused unless something binds it later.
std::uint16_t closedPort() {
    std::uint16_t port = 0;
    const int fd = listenLoopback(port);
    ::close(fd);
    return port;
}

}  // namespace nettest
