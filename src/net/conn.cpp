// SPDX-License-Identifier: Apache-2.0
#include "net/conn.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "net/openssl_error.h"
#include "net/tls_host.h"

namespace net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Returned by reference to one function-local static, so every timeout shares one identity:
// timeoutOr recognises a step's timeout with err.is(errIoTimeout()), and run and lookup return
// this object when their limit passes.
const base::Error& errIoTimeout() {
    static const base::Error e("i/o timeout", base::ErrorKind::Timeout);
    return e;
}

// Uses the error_code overload, so text that does not parse gives false instead of throwing; a
// bracketed form such as "[::1]" does not parse and counts as a name here.
bool isIpAddress(std::string_view host) {
    error_code ec;
    (void)asio::ip::make_address(std::string(host), ec);
    return !ec;
}

namespace {

// An absent b leaves a unchanged; with a = now+5s and b = now+2s the result is now+2s.
base::SteadyTime earliest(base::SteadyTime a, std::optional<base::SteadyTime> b) {
    return b && *b < a ? *b : a;
}

// A step's own timeout counted from now, pulled in to notAfter when that comes first: a 5s connect
// timeout with notAfter 1s away yields the point 1s away.
base::SteadyTime stepDeadline(base::Duration timeout, std::optional<base::SteadyTime> notAfter) {
    return earliest(std::chrono::steady_clock::now() + timeout, notAfter);
}

// Unset maps to 0, which handshake takes as "leave OpenSSL's default bound in place".
int opensslVersion(TlsVersion v) {
    switch (v) {
        case TlsVersion::Tls12:
            return TLS1_2_VERSION;
        case TlsVersion::Tls13:
            return TLS1_3_VERSION;
        case TlsVersion::Unset:
            break;
    }
    return 0;
}

void setKeepAlive(tcp::socket& sock, base::Duration period) {
    error_code ignored;
    sock.set_option(asio::socket_base::keep_alive(true), ignored);
    // Truncated to whole seconds, then raised to at least 1 so a sub-second period still sets a
    // positive value: 500ms gives 1 and 30s gives 30; the same number serves as idle time and
    // probe interval.
    const int secs =
        static_cast<int>(std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(period).count()));
    // Best effort: the connection works without them.
    (void)::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
    (void)::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

// One host-name lookup on its own thread. getaddrinfo cannot be interrupted, so a dial that gives up
// leaves the thread behind; the state is shared so that its late answer lands here and is dropped.
struct Lookup {
    // Guards every field below; the resolving thread and the waiting caller touch them only while
    // holding it.
    std::mutex mu;
    std::condition_variable changed;
    // Set only by resolve, and canceled only by cancel; the waiter stops on either.
    bool answered = false;
    bool canceled = false;
    int rc = 0;
    // errno as it stood right after getaddrinfo, needed only when rc is EAI_SYSTEM.
    int sysErrno = 0;
    std::vector<tcp::endpoint> endpoints;

    void resolve(const std::string& host, const std::string& service) {
        addrinfo hints{};
        // AF_UNSPEC asks for both IPv4 and IPv6; AI_NUMERICSERV fits because the service is always
        // the decimal port made by std::to_string.
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
        addrinfo* list = nullptr;
        const int status = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
        // Saved at once because the vector work and freeaddrinfo below may overwrite errno.
        const int savedErrno = errno;
        std::vector<tcp::endpoint> found;
        // Runs only on success; entries of another family, without an address, or larger than the
        // endpoint's storage are skipped, and resize records the copied length, which tells IPv4
        // from IPv6.
        for (const addrinfo* p = list; status == 0 && p; p = p->ai_next) {
            if ((p->ai_family != AF_INET && p->ai_family != AF_INET6) || !p->ai_addr) continue;
            tcp::endpoint e;
            if (p->ai_addrlen > e.capacity()) continue;
            std::memcpy(e.data(), p->ai_addr, p->ai_addrlen);
            e.resize(p->ai_addrlen);
            found.push_back(e);
        }
        if (list) ::freeaddrinfo(list);
        {
            // Results are published together with answered under the lock, so a waiter that sees
            // answered also sees rc, sysErrno and endpoints.
            const std::lock_guard lock(mu);
            rc = status;
            sysErrno = savedErrno;
            endpoints = std::move(found);
            answered = true;
        }
        changed.notify_all();
    }

    // Called from the context's cancel callback; it only sets a flag and wakes the waiter, so it
    // is harmless when the answer has already come.
    void cancel() {
        {
            const std::lock_guard lock(mu);
            canceled = true;
        }
        changed.notify_all();
    }
};

// The addresses of `host`: errIoTimeout() at `deadline`, the context's error when it ends first, or
// "<where>: lookup <host>: <reason>" from the resolver.
base::Result<std::vector<tcp::endpoint>> lookup(const base::Context& ctx, std::string_view where, std::string_view host,
                                                std::uint16_t port, base::SteadyTime deadline) {
    if (auto live = ctx.check(); !live) return base::fail(live.error());
    // Shared so the detached thread and the cancel callback keep the state alive after lookup has
    // returned.
    auto state = std::make_shared<Lookup>();
    try {
        // The host is copied into a std::string because the string_view may no longer be valid
        // when the thread runs.
        std::thread([state, name = std::string(host), service = std::to_string(port)] {
            state->resolve(name, service);
        }).detach();
    } catch (const std::system_error& e) {
        return base::fail(fmt::format("start lookup: {}", e.what()));
    }
    const auto cancelReg = ctx.onCancel([state] { state->cancel(); });
    const auto limit = earliest(deadline, ctx.deadline());
    std::unique_lock lock(state->mu);
    // The predicate guards against spurious wake-ups; the wait ends on an answer, a cancel or the
    // limit, whichever comes first.
    state->changed.wait_until(lock, limit, [&] { return state->answered || state->canceled; });
    // A cancel wins even if an answer also arrived. The context's error comes first; otherwise the
    // limit passed, and connect turns errIoTimeout into "<where>: lookup timeout".
    if (!state->answered || state->canceled) {
        if (auto e = ctx.err()) return base::fail(*e);
        return base::fail(errIoTimeout());
    }
    // EAI_SYSTEM leaves the reason in errno, so sysErrno is translated; any other code has its own
    // text from gai_strerror.
    if (state->rc != 0) {
        const std::string reason = state->rc == EAI_SYSTEM
                                       ? std::error_code(state->sysErrno, std::system_category()).message()
                                       : std::string(::gai_strerror(state->rc));
        return base::fail(fmt::format("{}: lookup {}: {}", where, host, reason));
    }
    // The thread is finished with the state once answered is set, so the list can be moved out; it
    // may be empty, which connect reports as "no address".
    return std::move(state->endpoints);
}

}  // namespace

// Member order matters: destruction runs in reverse, so ssl (which refers to sock and uses sslCtx)
// goes before both, and sock goes before io.
struct Conn::Impl {
    asio::io_context io{1};
    tcp::socket sock{io};
    std::optional<asio::ssl::context> sslCtx;
    // Null for plain TCP; reads, writes, isTls and tlsVersion branch on it.
    std::unique_ptr<asio::ssl::stream<tcp::socket&>> ssl;
    std::vector<base::Bytes> chain;

    // Closing the socket makes any pending operation complete with operation_aborted; close errors
    // are ignored.
    void abort() {
        error_code ignored;
        sock.close(ignored);
    }

    // Runs one asynchronous operation until it completes, the deadline passes or the context ends.
    // `start` receives the completion handler. On success the operation's error code and count are
    // returned; a cut-off operation yields the context's error or errIoTimeout().
    struct Outcome {
        error_code ec;
        // Bytes transferred for reads and writes; connect and handshake always pass 0.
        std::size_t n = 0;
    };
    base::Result<Outcome> run(const base::Context& ctx, base::SteadyTime deadline,
                              const std::function<void(std::function<void(error_code, std::size_t)>)>& start) {
        // Checked first so no operation starts on a context that has already ended.
        if (auto live = ctx.check(); !live) return base::fail(live.error());
        std::optional<Outcome> result;
        // The handler writes to a local in this frame, which is why every path below waits for it
        // before returning.
        start([&result](error_code ec, std::size_t n) { result = Outcome{ec, n}; });
        // The cancel callback may fire on another thread; posting abort makes the close run on
        // this thread inside the io loop, and the posted handler also wakes run_one_until.
        const auto cancelReg = ctx.onCancel([this] { asio::post(io, [this] { abort(); }); });
        const auto limit = earliest(deadline, ctx.deadline());
        // A previous run can leave io stopped after it ran out of work; without restart,
        // run_one_until would return at once.
        io.restart();
        while (!result) {
            // A return of 0 means no handler ran: either the limit passed, which ends the loop, or
            // io ran out of work and is restarted.
            if (io.run_one_until(limit) == 0) {
                if (std::chrono::steady_clock::now() >= limit) break;
                if (io.stopped()) io.restart();
            }
        }
        // The socket stays closed after this, so later reads and writes on the same connection
        // fail.
        if (!result) {
            // The handler refers to this frame: let it run (with operation_aborted) before returning.
            abort();
            io.restart();
            while (!result) io.run_one();
            if (auto e = ctx.err()) return base::fail(*e);
            return base::fail(errIoTimeout());
        }
        // An error while the context has ended (such as operation_aborted from the posted abort)
        // is reported as the context's error; other error codes go back to the caller to
        // interpret.
        if (result->ec) {
            if (auto e = ctx.err()) return base::fail(*e);
        }
        return *result;
    }

    base::Result<void> connect(const base::Context& ctx, std::string_view host, std::uint16_t port,
                               const DialOptions& opts) {
        // An IPv6 literal gets brackets: host "::1", port 443 gives "dial tcp [::1]:443".
        const std::string where =
            fmt::format("dial tcp {}", host.find(':') != std::string_view::npos ? fmt::format("[{}]:{}", host, port)
                                                                                : fmt::format("{}:{}", host, port));
        // One deadline, taken before the lookup, so time spent resolving is subtracted from the
        // connect.
        const auto deadline = stepDeadline(opts.connectTimeout, opts.notAfter);
        std::vector<tcp::endpoint> endpoints;
        error_code addrErr;
        // A literal address skips the lookup and its thread.
        const auto addr = asio::ip::make_address(std::string(host), addrErr);
        if (!addrErr) {
            endpoints.emplace_back(addr, port);
        } else {
            auto found = lookup(ctx, where, host, port, deadline);
            // A lookup timeout becomes "<where>: lookup timeout" with errIoTimeout kept as its
            // cause; context and resolver errors pass unchanged.
            if (!found) return timeoutOr(found.error(), where + ": lookup timeout");
            if (found->empty()) return base::fail(fmt::format("{}: lookup {}: no address", where, host));
            endpoints = std::move(*found);
        }
        // async_connect tries the endpoints in order until one connects; on failure ec comes from
        // the attempts' end.
        auto r = run(ctx, deadline, [&](auto done) {
            asio::async_connect(sock, endpoints, [done](error_code ec, const tcp::endpoint&) { done(ec, 0); });
        });
        if (!r) return timeoutOr(r.error(), where + ": i/o timeout");
        // A refusal gets its own error kind so callers can tell it from other connect failures.
        if (r->ec == asio::error::connection_refused)
            return base::fail(where + ": connect: connection refused", base::ErrorKind::ConnectionRefused);
        if (r->ec) return base::fail(fmt::format("{}: connect: {}", where, r->ec.message()));
        setKeepAlive(sock, opts.keepAlive);
        return {};
    }

    base::Result<void> handshake(const base::Context& ctx, std::string_view host, const TlsConfig& cfg,
                                 const DialOptions& opts) {
        const bool verify = cfg.verifiesByDefault();
        // A configuration emptied by a move verifies nothing and replaces nothing: refuse it.
        if (!verify && !cfg.replacementCheck() && !cfg.fetchesWithoutVerification())
            return base::fail("TLS configuration turns off certificate verification without a replacement check");
        // Emptied so sslFailure reports only errors raised by this setup.
        ERR_clear_error();
        sslCtx.emplace(asio::ssl::context::tls_client);
        SSL_CTX* c = sslCtx->native_handle();
        if (const int v = opensslVersion(cfg.minVersion); v != 0 && SSL_CTX_set_min_proto_version(c, v) != 1)
            return sslFailure("set minimum TLS version");
        if (const int v = opensslVersion(cfg.maxVersion); v != 0 && SSL_CTX_set_max_proto_version(c, v) != 1)
            return sslFailure("set maximum TLS version");
        // Without verification the chain is still collected below and handed to the replacement
        // check.
        if (verify) {
            if (SSL_CTX_set_default_verify_paths(c) != 1) return sslFailure("load system trust store");
            SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
        } else {
            SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
        }
        ssl = std::make_unique<asio::ssl::stream<tcp::socket&>>(sock, *sslCtx);
        SSL* s = ssl->native_handle();
        const std::string name = cfg.serverName.empty() ? std::string(host) : cfg.serverName;
        // SNI carries host names only (RFC 6066).
        if (!isIpAddress(name) && !name.empty() && SSL_set_tlsext_host_name(s, name.c_str()) != 1)
            return sslFailure("set TLS server name");
        if (verify) {
            X509_VERIFY_PARAM* param = SSL_get0_param(s);
            if (!param) return sslFailure("set TLS verification name");
            if (auto ok = detail::requireHost(*param, name); !ok)
                return base::wrapFail("set TLS verification name", ok.error());
        }
        auto r = run(ctx, stepDeadline(opts.handshakeTimeout, opts.notAfter), [&](auto done) {
            ssl->async_handshake(asio::ssl::stream_base::client, [done](error_code ec) { done(ec, 0); });
        });
        if (!r) return timeoutOr(r.error(), "TLS handshake timeout");
        // The verify result is read before the queue is cleared, so a rejected certificate reports
        // OpenSSL's reason instead of the stream's generic error; with verification off it is not
        // consulted.
        if (r->ec) {
            const long result = SSL_get_verify_result(s);
            ERR_clear_error();
            if (verify && result != X509_V_OK)
                return base::fail(
                    fmt::format("tls: failed to verify certificate: {}", X509_verify_cert_error_string(result)));
            return base::fail(fmt::format("tls handshake: {}", r->ec.message()));
        }
        // Each certificate is encoded twice: first with nullptr to learn its length, then into the
        // buffer, where i2d_X509 advances p.
        if (const STACK_OF(X509)* sk = SSL_get_peer_cert_chain(s)) {
            for (int i = 0; i < sk_X509_num(sk); ++i) {
                X509* cert = sk_X509_value(sk, i);
                const int len = i2d_X509(cert, nullptr);
                if (len <= 0) return sslFailure("encode presented certificate");
                base::Bytes der(static_cast<std::size_t>(len));
                unsigned char* p = der.data();
                if (i2d_X509(cert, &p) != len) return sslFailure("encode presented certificate");
                chain.push_back(std::move(der));
            }
        }
        // Runs on the collected chain after the handshake, whether or not default verification
        // also ran; its failure fails the dial.
        if (const auto& check = cfg.replacementCheck()) {
            if (auto ok = check(chain); !ok) return base::fail(ok.error());
        }
        return {};
    }

    static base::Result<void> sslFailure(std::string_view what) {
        // With an empty queue only `what` is returned; otherwise "what: <queue>".
        const std::string queue = detail::drainOpenSslErrors();
        return base::fail(queue.empty() ? std::string(what) : fmt::format("{}: {}", what, queue));
    }

    // A timed-out step gets its own text (kind Timeout); the context's errors pass unchanged.
    static std::unexpected<base::Error> timeoutOr(const base::Error& err, std::string text) {
        // Only the text changes: errIoTimeout stays attached as the cause.
        if (err.is(errIoTimeout())) return base::fail(base::Error::withCause(std::move(text), err));
        return base::fail(err);
    }
};

Conn::Conn(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
// Defined here, where Impl is a complete type, as unique_ptr<Impl> requires.
Conn::~Conn() = default;

base::Result<std::unique_ptr<Conn>> Conn::Dial(const base::Context& ctx, std::string_view host, std::uint16_t port,
                                               const DialOptions& options) {
    try {
        // On any failure below impl is destroyed, closing the socket.
        auto impl = std::make_unique<Impl>();
        if (auto r = impl->connect(ctx, host, port, options); !r) return base::fail(r.error());
        if (options.tls) {
            if (auto r = impl->handshake(ctx, host, *options.tls, options); !r) return base::fail(r.error());
        }
        // Built with new because the constructor is private to Conn.
        return std::unique_ptr<Conn>(new Conn(std::move(impl)));
    } catch (const std::exception& e) {
        return base::fail(fmt::format("dial: {}", e.what()));
    }
}

// A write may send only part of the data, so it loops; every round uses the same absolute
// deadline, bounding the whole write. With 10000 bytes and 4096 sent, the next round sends the
// remaining 5904.
base::Result<void> Conn::writeAll(const base::Context& ctx, std::string_view data, base::SteadyTime deadline) {
    auto& impl = *m_impl;
    while (!data.empty()) {
        auto r = impl.run(ctx, deadline, [&](auto done) {
            if (impl.ssl)
                impl.ssl->async_write_some(asio::buffer(data.data(), data.size()), done);
            else
                impl.sock.async_write_some(asio::buffer(data.data(), data.size()), done);
        });
        if (!r) return base::fail(r.error());
        if (r->ec) return base::fail(fmt::format("write: {}", r->ec.message()));
        data.remove_prefix(r->n);
    }
    return {};
}

base::Result<std::size_t> Conn::readSome(const base::Context& ctx, std::span<char> buffer, base::SteadyTime deadline) {
    auto& impl = *m_impl;
    auto r = impl.run(ctx, deadline, [&](auto done) {
        if (impl.ssl)
            impl.ssl->async_read_some(asio::buffer(buffer.data(), buffer.size()), done);
        else
            impl.sock.async_read_some(asio::buffer(buffer.data(), buffer.size()), done);
    });
    if (!r) return base::fail(r.error());
    // End of stream and a TLS stream cut off without close_notify both read as 0 bytes.
    if (r->ec == asio::error::eof || r->ec == asio::ssl::error::stream_truncated) return std::size_t{0};
    if (r->ec) {
        // Keeps stale OpenSSL errors out of a later sslFailure report.
        ERR_clear_error();
        return base::fail(fmt::format("read: {}", r->ec.message()));
    }
    return r->n;
}

bool Conn::isTls() const {
    return m_impl->ssl != nullptr;
}

const std::vector<base::Bytes>& Conn::peerChain() const {
    return m_impl->chain;
}

// SSL_get_version gives the negotiated protocol's name.
std::string Conn::tlsVersion() const {
    if (!m_impl->ssl) return {};
    return SSL_get_version(m_impl->ssl->native_handle());
}

}  // namespace net
