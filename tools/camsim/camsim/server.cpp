// SPDX-License-Identifier: Apache-2.0
#include "camsim/server.h"

#include <array>
#include <atomic>
#include <future>
#include <map>
#include <optional>
#include <thread>

#include <openssl/ssl.h>
#include <boost/asio.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "camsim/impl.h"

namespace camsim {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
// Makes each awaited operation return a tuple of error code and result instead of throwing, so
// every network error is checked inline and no exception escapes a detached coroutine.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Cap on the request line plus headers: 16 KiB, or 16384 bytes; a larger header is answered with
// 431 in serve.
constexpr std::size_t kHeaderLimit = 16 * 1024;
// Applied before each request read and each response write, so a silent keep-alive connection is
// closed after 30 seconds.
constexpr auto kIdleTimeout = std::chrono::seconds(30);

// Any value other than Tls12 maps to TLS 1.3, so a range of (Tls12, Tls13) allows both versions
// and (Tls13, Tls13) allows only 1.3.
int protoVersion(TlsVersion v) {
    return v == TlsVersion::Tls12 ? TLS1_2_VERSION : TLS1_3_VERSION;
}

}  // namespace

struct Server::Impl {
    // Listeners are found by their index in `listeners`, and coroutines keep that index together
    // with the generation they started under.
    struct Listener {
        bool https = false;
        // Shared with the running acceptLoop, so a replaced acceptor stays alive until its loop
        // has seen the abort and returned.
        std::shared_ptr<tcp::acceptor> acceptor;
        bool listening = false;
        // The port actually bound, so a requested port 0 is replaced by the ephemeral port the
        // system picked.
        std::uint16_t port = 0;
        // Bumped whenever the acceptor is closed or listening restarts; accept loops, sessions and
        // outage timers compare it with their captured value and treat any difference as "changed
        // meanwhile".
        std::uint64_t generation = 0;
        int main = -1;  // an extra port follows this listener's state; -1 for a main listener
    };

    Impl(Camera::Impl& c, std::string a) : camera(c), address(std::move(a)) {}

    Camera::Impl& camera;
    std::string address;
    // Open connections by listener, so restarts and reboots can drop them. Declared before the
    // io_context: connections still pending at destruction unregister themselves.
    struct Open {
        // Index into `listeners`, matched by the predicates passed to dropConnections.
        int listener;
        std::function<void()> close;
    };
    std::map<std::uint64_t, Open> open;
    // Ids start at 1 and only grow, so a guard never erases another connection's entry.
    std::uint64_t nextOpen = 1;
    asio::io_context io{1};
    ssl::context tls{ssl::context::tls_server};
    std::vector<Listener> listeners;  // [0] HTTP, [1] HTTPS, then extra ports
    std::thread thread;
    // Set by the first stop() so later calls, including the one from the destructor, return at
    // once.
    bool stopped = false;
    std::atomic<int> away{0};  // restarts and reboots in progress

    // Registers a connection for as long as the guard lives (on the network thread).
    struct OpenGuard {
        Impl& d;
        std::uint64_t id;
        // Erasing on destruction means a connection counts as open exactly as long as its session
        // coroutine holds the guard.
        ~OpenGuard() { d.open.erase(id); }
    };
    OpenGuard track(int idx, std::function<void()> close) {
        const auto id = nextOpen++;
        open.emplace(id, Open{idx, std::move(close)});
        return OpenGuard{*this, id};
    }

    void dropConnections(const std::function<bool(int)>& which) {
        // Loops over a copy of the map, so the loop does not depend on `open` staying unchanged
        // while the close callbacks run.
        auto copy = open;
        for (auto& [id, o] : copy) {
            if (which(o.listener)) o.close();
        }
    }

    // Stops listening but keeps the port bound, so connects are refused.
    void unlisten(Listener& l) {
        if (!l.listening) return;
        boost::system::error_code ec;
        // Bumping first makes the old acceptLoop return when its pending accept completes with an
        // abort, instead of taking on new sockets.
        ++l.generation;
        l.acceptor->close(ec);
        l.listening = false;
        // A fresh acceptor is bound to the same port but not put into listening, so the port stays
        // held and connects are refused.
        if (auto acc = bind(l.port)) l.acceptor = *acc;
    }

    // Takes listeners away for `outage`, then brings back the ones nobody changed meanwhile.
    void outage(const std::function<bool(const Listener&)>& which, base::Duration duration) {
        std::vector<std::pair<int, std::uint64_t>> back;
        for (std::size_t i = 0; i < listeners.size(); ++i) {
            auto& l = listeners[i];
            if (!which(l)) continue;
            const bool was = l.listening;
            unlisten(l);
            // Records the generation after unlisten's bump: restart at generation 3 stores 4; if
            // apply() meanwhile moves the port, the generation becomes 5 and the timer leaves that
            // listener alone.
            if (was) back.emplace_back(static_cast<int>(i), l.generation);
        }
        // Connections go by the same predicate as the listeners, so extra ports of the affected
        // protocol lose their clients too.
        dropConnections([&](int idx) { return which(listeners[static_cast<std::size_t>(idx)]); });
        ++away;
        auto timer = std::make_shared<asio::steady_timer>(
            io, std::chrono::duration_cast<std::chrono::steady_clock::duration>(duration));
        // The handler captures the timer's shared_ptr to keep it alive until it fires; the error
        // code is ignored, so any completion restores the listeners and lowers `away`.
        timer->async_wait([this, timer, back](const boost::system::error_code&) {
            for (const auto& [idx, generation] : back) {
                auto& l = listeners[static_cast<std::size_t>(idx)];
                if (l.generation == generation && !l.listening) (void)listen(l);
            }
            --away;
        });
    }

    // Opens and binds but never listens, so callers decide between a refusing bound port and an
    // accepting one.
    base::Result<std::shared_ptr<tcp::acceptor>> bind(std::uint16_t port) {
        boost::system::error_code ec;
        const auto addr = asio::ip::make_address(address, ec);
        if (ec) return base::fail("listen address " + address + ": " + ec.message());
        auto acc = std::make_shared<tcp::acceptor>(io);
        const tcp::endpoint ep(addr, port);
        acc->open(ep.protocol(), ec);
        // reuse_address lets a port just closed by unlisten or apply be bound again at once.
        if (!ec) acc->set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) acc->bind(ep, ec);
        if (ec) return base::fail(fmt::format("bind {}:{}: {}", address, port, ec.message()));
        return acc;
    }

    base::Result<void> listen(Listener& l) {
        boost::system::error_code ec;
        l.acceptor->listen(asio::socket_base::max_listen_connections, ec);
        if (ec) return base::fail(fmt::format("listen on port {}: {}", l.port, ec.message()));
        l.listening = true;
        // Derives the index from the element's address, which holds only because start() reserved
        // `listeners` so it never reallocates.
        const auto idx = static_cast<int>(&l - listeners.data());
        asio::co_spawn(io, acceptLoop(idx, l.generation, l.acceptor), asio::detached);
        return {};
    }

    asio::awaitable<void> acceptLoop(int idx, std::uint64_t generation, std::shared_ptr<tcp::acceptor> acc) {
        for (;;) {
            auto [ec, sock] = co_await acc->async_accept(kTuple);
            // Checked after every accept: a socket accepted by an acceptor that was since replaced
            // or closed is dropped with the frame.
            if (listeners[static_cast<std::size_t>(idx)].generation != generation || !acc->is_open()) co_return;
            if (ec) {
                if (ec == asio::error::operation_aborted) co_return;
                // Other accept errors are retried, so a single failed accept does not end
                // listening.
                continue;
            }
            asio::co_spawn(io, session(idx, generation, std::move(sock)), asio::detached);
        }
    }

    bool stillServing(int idx, std::uint64_t generation) const {
        const auto& l = listeners[static_cast<std::size_t>(idx)];
        return l.generation == generation && l.listening;
    }

    asio::awaitable<void> session(int idx, std::uint64_t generation, tcp::socket sock) {
        RequestContext rc;
        rc.https = listeners[static_cast<std::size_t>(idx)].https;
        boost::system::error_code ec;
        // If the socket has no local endpoint, the error lands in `ec` and the port reads as 0.
        rc.localPort = sock.local_endpoint(ec).port();
        beast::tcp_stream stream(std::move(sock));
        if (!rc.https) {
            // The guard is declared after `stream` and so destroyed before it, so the registered
            // close callback never outlives the stream it closes.
            auto guard = track(idx, [&stream] {
                boost::system::error_code cec;
                stream.socket().close(cec);
            });
            co_await serve(stream, idx, generation, rc);
            stream.socket().shutdown(tcp::socket::shutdown_both, ec);
            co_return;
        }
        beast::ssl_stream<beast::tcp_stream> tlsStream(std::move(stream), tls);
        auto guard = track(idx, [&tlsStream] {
            boost::system::error_code cec;
            beast::get_lowest_layer(tlsStream).socket().close(cec);
        });
        const auto [minV, maxV] = camera.tlsVersions();
        SSL* s = tlsStream.native_handle();
        // The TLS version range is read per connection, so a change in the camera's settings
        // applies to the next handshake; if it cannot be set, the connection closes without a
        // handshake.
        if (SSL_set_min_proto_version(s, protoVersion(minV)) != 1 ||
            SSL_set_max_proto_version(s, protoVersion(maxV)) != 1) {
            co_return;
        }
        // The handshake gets 10 seconds; serve then replaces this expiry with its own idle
        // timeout.
        beast::get_lowest_layer(tlsStream).expires_after(std::chrono::seconds(10));
        auto [hsErr] = co_await tlsStream.async_handshake(ssl::stream_base::server, kTuple);
        if (hsErr) co_return;
        const bool graceful = co_await serve(tlsStream, idx, generation, rc);
        // A close_notify is sent only after a graceful end, with 2 seconds to finish; a deliberate
        // drop skips it.
        if (graceful) {
            beast::get_lowest_layer(tlsStream).expires_after(std::chrono::seconds(2));
            co_await tlsStream.async_shutdown(kTuple);
        }
    }

    // Serves requests until the peer closes, asks to close, or the listener goes away. Returns false
    // when the connection was dropped on purpose (no TLS close_notify then).
    template <class Stream>
    asio::awaitable<bool> serve(Stream& stream, int idx, std::uint64_t generation, RequestContext rc) {
        // One buffer for the whole connection keeps bytes of a pipelined next request; the parser
        // is recreated each round because a parser reads only one message.
        beast::flat_buffer buffer;
        for (;;) {
            http::request_parser<http::string_body> parser;
            parser.header_limit(kHeaderLimit);
            parser.body_limit(camera.maxRequestBytes());
            beast::get_lowest_layer(stream).expires_after(kIdleTimeout);
            auto [ec, n] = co_await http::async_read(stream, buffer, parser, kTuple);
            (void)n;
            if (ec) {
                int status = 0;
                if (ec == http::error::body_limit)
                    status = 413;
                else if (ec == http::error::header_limit)
                    status = 431;
                else if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
                         ec != http::error::end_of_stream && ec != http::error::partial_message) {
                    status = 400;
                }
                if (status != 0) {
                    // Error answers are written as HTTP/1.1 with Connection: close, since no
                    // request was parsed to copy the version from.
                    http::response<http::string_body> res{static_cast<http::status>(status), 11};
                    res.set(http::field::content_type, "text/plain; charset=utf-8");
                    res.keep_alive(false);
                    res.body() = std::string(http::obsolete_reason(static_cast<http::status>(status))) + "\n";
                    res.prepare_payload();
                    auto [wec, wn] = co_await http::async_write(stream, res, kTuple);
                    (void)wn;
                    if (!wec) co_await drain(stream);
                }
                // Parse failures still count as graceful, so a TLS connection gets its
                // close_notify.
                co_return true;
            }
            auto& req = parser.get();
            rc.target = std::string(req.target());

            Camera::Impl::HttpReply reply;
            // Only POST requests under "/onvif/" reach the camera; other methods get 405 with an
            // Allow header, other POST paths get 404.
            if (req.method() != http::verb::post) {
                reply.status = 405;
                reply.contentType = "text/plain; charset=utf-8";
                reply.headers.emplace_back("Allow", "POST");
                reply.body = "Method Not Allowed\n";
            } else if (!rc.target.starts_with("/onvif/")) {
                reply.status = 404;
                reply.contentType = "text/plain; charset=utf-8";
                reply.body = "Not Found\n";
            } else {
                reply = camera.handle(rc, req[http::field::authorization], req.body());
            }
            // The camera can hold an answer back: each round waits `wait`, then calls `resume` for
            // the next reply, until a reply without `resume` arrives; a held connection can still
            // be closed through the `open` registry.
            while (reply.resume) {
                asio::steady_timer timer(io,
                                         std::chrono::duration_cast<std::chrono::steady_clock::duration>(reply.wait));
                co_await timer.async_wait(kTuple);
                auto next = reply.resume();
                reply = std::move(next);
            }
            // A dropped reply closes the socket without any response; `after` still runs, and
            // false tells the session not to attempt a TLS shutdown.
            if (reply.drop) {
                beast::get_lowest_layer(stream).socket().close(ec);
                if (reply.after) reply.after();
                co_return false;
            }
            // The response takes its HTTP version and keep-alive from the request, so a 1.0 client
            // without keep-alive gets one answer and a close.
            http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
            res.set(http::field::server, "camsim");
            res.set(http::field::content_type, reply.contentType);
            // insert rather than set, so a reply can carry the same header name more than once.
            for (const auto& [k, v] : reply.headers) res.insert(k, v);
            res.keep_alive(req.keep_alive());
            res.body() = std::move(reply.body);
            res.prepare_payload();
            beast::get_lowest_layer(stream).expires_after(kIdleTimeout);
            auto [wec, wn] = co_await http::async_write(stream, res, kTuple);
            (void)wn;
            // `after` runs once the write has finished, whether or not it failed.
            if (reply.after) reply.after();
            if (wec) co_return false;
            // Keep-alive connections stop after the current answer when their listener was closed
            // or restarted, so they do not outlive a listener change.
            if (!res.keep_alive() || !stillServing(idx, generation)) co_return true;
        }
    }

    // Reads and discards what the client still sends after an error answer (for a while), so that
    // closing does not reset the connection before the client has read the answer.
    template <class Stream>
    asio::awaitable<void> drain(Stream& stream) {
        beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(2));
        std::array<char, 16384> sink;
        std::size_t total = 0;
        // Stops after 64 MiB (67108864 bytes), after 2 seconds, or at the first error or end of
        // stream, whichever comes first.
        while (total < (64u << 20)) {
            auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), kTuple);
            if (ec) break;
            total += n;
        }
    }

    // Called by OpenSSL during each handshake: the identity is looked up anew every time, and
    // returning 0 aborts that handshake.
    static int certCallback(SSL* s, void* arg) {
        auto* self = static_cast<Impl*>(arg);
        auto id = self->camera.presentedIdentity();
        if (!id || id->chain.empty() || !id->key) return 0;
        // The first chain entry is used as the leaf certificate with the private key; on failure
        // the OpenSSL error queue is cleared so the error does not show up in a later unrelated
        // check.
        if (SSL_use_certificate(s, id->chain.front().get()) != 1 || SSL_use_PrivateKey(s, id->key.get()) != 1) {
            ERR_clear_error();
            return 0;
        }
        // Clears any chain left on this connection before the remaining entries are added as
        // intermediates.
        SSL_set0_chain(s, nullptr);
        for (std::size_t i = 1; i < id->chain.size(); ++i) {
            if (SSL_add1_chain_cert(s, id->chain[i].get()) != 1) {
                ERR_clear_error();
                return 0;
            }
        }
        return 1;
    }
};

Server::Server(Camera::Impl& camera, std::string address)
    : m_impl(std::make_unique<Impl>(camera, std::move(address))) {}

Server::~Server() {
    // stop() is idempotent, so destroying a server already stopped does nothing more.
    stop();
}

base::Result<void> Server::start(ProtocolSetting& http, ProtocolSetting& https, bool sessionResumption) {
    auto& d = *m_impl;
    SSL_CTX* ctx = d.tls.native_handle();
    if (sessionResumption) {
        // Like many cameras: a session cache and tickets, so a client must refuse to resume itself.
        static const unsigned char kContext[] = "camsim";
        // The server-side session cache is turned on; tickets are left at OpenSSL's default.
        SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER);
        // The length leaves out the string's terminating NUL.
        if (SSL_CTX_set_session_id_context(ctx, kContext, sizeof kContext - 1) != 1) {
            return base::fail(crypto::opensslError("TLS session context"));
        }
        SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
    } else {
        // Every handshake must show the current assignment, so no session may be resumed.
        SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
        // Disabling both the cache and tickets, with zero tickets sent, leaves no way to resume a
        // session.
        SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
        SSL_CTX_set_num_tickets(ctx, 0);
    }
    // The server context is passed as the callback argument; it must stay at this address for as
    // long as handshakes can run.
    SSL_CTX_set_cert_cb(ctx, &Impl::certCallback, &d);

    ProtocolSetting* settings[2] = {&http, &https};
    const std::size_t extras = http.extraPorts.size() + https.extraPorts.size();
    d.listeners.reserve(2 + extras);  // listeners are referred to by index and address
    d.listeners.resize(2);
    // Binds, records the real port (resolving 0), and listens only when the protocol is enabled; a
    // disabled listener keeps its port bound.
    auto open = [&](Impl::Listener& l, std::uint16_t port, bool enabled, std::string_view what) -> base::Result<void> {
        auto acc = d.bind(port);
        if (!acc) return base::wrapFail(what, acc.error());
        l.acceptor = *acc;
        l.port = l.acceptor->local_endpoint().port();
        if (enabled) {
            if (auto r = d.listen(l); !r) return base::wrapFail(what, r.error());
        }
        return {};
    };
    for (int i = 0; i < 2; ++i) {
        const std::string_view what = i == 0 ? "HTTP listener" : "HTTPS listener";
        auto& l = d.listeners[static_cast<std::size_t>(i)];
        l.https = i == 1;
        if (auto r = open(l, settings[i]->port, settings[i]->enabled, what); !r) return r;
        // The bound port is written back into the caller's settings.
        settings[i]->port = l.port;
    }
    for (int i = 0; i < 2; ++i) {
        for (auto& port : settings[i]->extraPorts) {
            auto& l = d.listeners.emplace_back();
            l.https = i == 1;
            // Extra listeners record their protocol's main index, so apply() opens and closes them
            // together with it, and they are enabled exactly when the main one is at start.
            l.main = i;
            if (auto r = open(l, port, settings[i]->enabled, "extra listener"); !r) return r;
            port = l.port;
        }
    }
    // From here on, Impl state belongs to the network thread; io was created with a concurrency
    // hint of 1.
    d.thread = std::thread([&d] { d.io.run(); });
    return {};
}

void Server::stop() {
    auto& d = *m_impl;
    if (d.stopped) return;
    d.stopped = true;
    // Stopping first and joining means no handler runs anymore while connections and acceptors are
    // closed from this thread.
    d.io.stop();
    if (d.thread.joinable()) d.thread.join();
    // The network thread is gone: close what is still open (held requests included) from here, so
    // no client waits for the camera object to go away.
    d.dropConnections([](int) { return true; });
    for (auto& l : d.listeners) {
        boost::system::error_code ec;
        if (l.acceptor) l.acceptor->close(ec);
        // Releasing the acceptors frees the ports for the next start.
        l.acceptor.reset();
    }
}

base::Result<std::uint16_t> Server::apply(bool https, bool enabled, std::uint16_t port) {
    auto& d = *m_impl;
    const int main = https ? 1 : 0;
    // Extra ports open and close with their protocol.
    for (auto& extra : d.listeners) {
        // Main listeners have main == -1, so only the extra ports of this protocol are touched
        // here.
        if (extra.main != main) continue;
        if (enabled && !extra.listening) {
            // A new generation gives the restarted accept loop its own value, so a loop left from
            // an earlier acceptor stops.
            ++extra.generation;
            if (auto r = d.listen(extra); !r) return base::fail(r.error());
        } else if (!enabled) {
            d.unlisten(extra);
        }
    }
    auto& l = d.listeners[static_cast<std::size_t>(main)];
    // Example: listening on 8080, apply(false, false, 0) keeps 8080, skips both early returns,
    // closes the acceptor and rebinds 8080 without listening.
    if (port == 0) port = l.port;
    if (port == l.port && enabled == l.listening) return l.port;
    if (port == l.port && enabled && !l.listening) {
        ++l.generation;
        if (auto r = d.listen(l); !r) return base::fail(r.error());
        return l.port;
    }
    // A new port, or a listener to close: the old socket goes, a fresh one takes the port.
    boost::system::error_code ec;
    const bool portChanges = port != l.port;
    std::shared_ptr<tcp::acceptor> fresh;
    // A new port is bound before the old acceptor closes, so a failed bind leaves the current
    // listener untouched.
    if (portChanges) {
        auto acc = d.bind(port);
        if (!acc) return base::fail(acc.error());
        fresh = *acc;
    }
    ++l.generation;
    l.acceptor->close(ec);
    l.listening = false;
    // The same port can only be rebound after the old acceptor has closed.
    if (!portChanges) {
        auto acc = d.bind(port);
        if (!acc) return base::fail(acc.error());
        fresh = *acc;
    }
    l.acceptor = fresh;
    l.port = l.acceptor->local_endpoint(ec).port();
    if (enabled) {
        if (auto r = d.listen(l); !r) return base::fail(r.error());
    }
    return l.port;
}

void Server::restart(bool http, bool https, base::Duration outage) {
    auto& d = *m_impl;
    // Extra ports carry their protocol's https flag, so they go and come back with it.
    d.outage([&](const Impl::Listener& l) { return l.https ? https : http; }, outage);
}

void Server::reboot(base::Duration outage) {
    auto& d = *m_impl;
    // Without a running network thread nothing would ever run the posted outage.
    if (d.stopped || !d.thread.joinable()) return;
    // The promise is shared with the handler, so it stays valid even when the wait below times out
    // first.
    auto done = std::make_shared<std::promise<void>>();
    auto fut = done->get_future();
    asio::post(d.io, [&d, done, outage] {
        d.outage([](const Impl::Listener&) { return true; }, outage);
        done->set_value();
    });
    // Bounded: a stopped network thread never runs the handler.
    (void)fut.wait_for(std::chrono::seconds(10));
}

bool Server::restartDone() const {
    // Counts outages, not listeners: two overlapping restarts keep this false until both timers
    // have fired.
    return m_impl->away.load() == 0;
}

}  // namespace camsim
