// SPDX-License-Identifier: Apache-2.0
#include "tls_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace trusttest {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Stream = asio::ssl::stream<tcp::socket>;

// Answers one HTTP request with a small 200 response, then closes. A client that only wanted the
// certificates hangs up first, which simply ends the exchange.
void serve(const std::shared_ptr<Stream>& s) {
    // The buffer is capped at 16384 bytes, so a header block longer than that makes the read fail
    // and the connection is dropped without a reply.
    auto buf = std::make_shared<asio::streambuf>(16384);
    // The handler captures both shared pointers, which keeps the stream and the buffer alive until
    // the read completes.
    asio::async_read_until(*s, *buf, "\r\n\r\n", [s, buf](boost::system::error_code ec, std::size_t) {
        // On any read error, such as a client that hangs up after the handshake, the handler
        // returns and the stream is released with its last reference.
        if (ec) return;
        // Static, so the buffer handed to async_write outlives this handler; Content-Length 2
        // matches the body "ok".
        static const std::string kReply =
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
        asio::async_write(*s, asio::buffer(kReply), [s](boost::system::error_code, std::size_t) {
            boost::system::error_code ignored;
            // The write result is ignored; the socket is closed either way, ending the exchange as
            // "Connection: close" announces.
            s->lowest_layer().close(ignored);
        });
    });
}

}  // namespace

// Everything the io thread touches lives here on the heap, so its address stays fixed for the SNI
// callback argument and for the lambdas that capture this.
struct TlsServer::State {
    asio::io_context io;
    asio::ssl::context tls{asio::ssl::context::tls_server};
    tcp::acceptor acceptor{io};
    std::thread thread;
    // Guards names, which onServerName appends to on the io thread while serverNames reads from
    // the test thread.
    mutable std::mutex mu;
    std::vector<std::string> names;

    // Runs while the ClientHello is processed, so the name is recorded before the client's
    // handshake can finish.
    static int onServerName(SSL* ssl, int*, void* arg) {
        auto* self = static_cast<State*>(arg);
        // Null when the client sent no server name; recorded as "" so every handshake adds one
        // entry.
        const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
        std::lock_guard lock(self->mu);
        self->names.emplace_back(name ? name : "");
        // Every name is accepted; the callback only records it.
        return SSL_TLSEXT_ERR_OK;
    }

    // Each accepted socket gets its own TLS stream over the shared context, and accept() is armed
    // again so later clients are served too; an error, such as the acceptor being closed, ends the
    // chain.
    void accept() {
        acceptor.async_accept([this](boost::system::error_code ec, tcp::socket sock) {
            if (ec) return;
            auto s = std::make_shared<Stream>(std::move(sock), tls);
            s->async_handshake(asio::ssl::stream_base::server, [s](boost::system::error_code hec) {
                // A failed handshake is dropped silently; only completed handshakes reach serve.
                if (!hec) serve(s);
            });
            accept();
        });
    }
};

// The TLS context is fully set up and the first accept queued before the io thread starts, so
// run() has work and never returns early; port 0 lets the kernel choose a free port.
TlsServer::TlsServer(std::vector<support::Cert> chain, const std::string& bindAddress)
    : m_state(std::make_unique<State>()) {
    auto& st = *m_state;
    // Level 0 lets tests present the weak identities old cameras still carry.
    SSL_CTX_set_security_level(st.tls.native_handle(), 0);
    // chain.at(0) throws std::out_of_range for an empty chain, and its key must match the first
    // certificate in the bundle.
    st.tls.use_certificate_chain(asio::buffer(support::pemBundle(chain)));
    st.tls.use_private_key(asio::buffer(chain.at(0).key.pem()), asio::ssl::context::pem);
    SSL_CTX_set_tlsext_servername_callback(st.tls.native_handle(), &State::onServerName);
    // The callback argument points into the heap-held State, which stays put for the server's
    // lifetime.
    SSL_CTX_set_tlsext_servername_arg(st.tls.native_handle(), &st);
    const tcp::endpoint ep(asio::ip::make_address(bindAddress), 0);
    st.acceptor.open(ep.protocol());
    st.acceptor.bind(ep);
    st.acceptor.listen();
    st.accept();
    st.thread = std::thread([&st] { st.io.run(); });
}

TlsServer::~TlsServer() {
    // Closing the acceptor and stopping the context run on the io thread itself, so they never
    // race with a pending handler; join then waits for run() to return.
    asio::post(m_state->io, [st = m_state.get()] {
        boost::system::error_code ignored;
        st->acceptor.close(ignored);
        st->io.stop();
    });
    m_state->thread.join();
}

std::uint16_t TlsServer::port() const {
    // The kernel-assigned port, read back from the bound acceptor.
    return m_state->acceptor.local_endpoint().port();
}

std::vector<std::string> TlsServer::serverNames() const {
    std::lock_guard lock(m_state->mu);
    // Returned as a copy taken under the lock, so callers never share the vector with the io
    // thread.
    return m_state->names;
}

namespace {

// A bound IPv4 loopback socket on an ephemeral port.
int boundSocket(std::uint16_t& port) {
    // Binding to port 0 lets the kernel pick a free port, which getsockname then reads back.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // On a failed bind or getsockname the descriptor is closed before throwing, so no socket is
    // left open.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("bind");
    }
    port = ntohs(addr.sin_port);
    return fd;
}

}  // namespace

SilentServer::SilentServer() {
    // The socket stays bound and listening until the destructor closes it.
    m_fd = boundSocket(m_port);
    // Connections complete in the kernel's backlog and are never accepted or answered.
    if (::listen(m_fd, 8) != 0) throw std::runtime_error("listen");
}

SilentServer::~SilentServer() {
    ::close(m_fd);
}

// The port was just assigned by the kernel and its socket is closed before returning, so nothing
// listens there.
std::uint16_t closedPort() {
    std::uint16_t port = 0;
    ::close(boundSocket(port));
    return port;
}

}  // namespace trusttest
