// SPDX-License-Identifier: Apache-2.0
#include "net/http_client.h"

#include <array>
#include <charconv>
#include <memory>

// Note: GCC 12 reports a false maybe-uninitialized inside Beast's parser (boost::optional content length).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <fmt/format.h>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "base/encoding.h"
#include "base/text.h"
#include "base/url.h"
#include "net/conn.h"

namespace net {

namespace http = boost::beast::http;
using boost::system::error_code;
using sv = boost::beast::string_view;

// One function-local static, so every body-limit failure carries this same Error as its cause and
// callers can still recognise it with is() after the message has been wrapped.
const base::Error& errBodyTooLarge() {
    static const base::Error e("response body too large");
    return e;
}

// A linear scan that returns the first match in arrival order. The view points into `headers`, so
// it is valid only while that vector lives and is not changed.
std::string_view headerValue(const Headers& headers, std::string_view name) {
    for (const auto& [k, v] : headers)
        if (base::equalFoldASCII(k, name)) return v;
    return {};
}

std::string methodLabel(std::string_view method) {
    std::string out = base::toLowerASCII(method);
    // Upper-cases the first character only when it is an ASCII letter: "POST" becomes "post" and
    // then "Post"; "m-search" becomes "M-search"; a leading digit or symbol stays as it is.
    if (!out.empty()) out[0] = static_cast<char>(out[0] - ('a' <= out[0] && out[0] <= 'z' ? 'a' - 'A' : 0));
    return out;
}

namespace {

// Bytes per readSome call into the stack buffer in readMore.
constexpr std::size_t kReadChunk = 16 * 1024;

// Collects the status line, the fields and a body bounded by a limit: the body may reach the limit
// exactly; the first byte past it is an error.
class ResponseParser final : public http::basic_parser<false> {
  public:
    // `limit` is Request::bodyLimit. newParser switches off Beast's own body limit, so this count
    // alone decides.
    explicit ResponseParser(std::size_t limit) : m_limit(limit) {}
    // Filled by the callbacks as put() consumes bytes. Exchange moves it out once the body is
    // complete.
    Response response;

  private:
    // Required override. The parser is built for responses, so this request-line callback has
    // nothing to do.
    void on_request_impl(http::verb, sv, sv, int, error_code&) override {}
    void on_response_impl(int code, sv reason, int, error_code&) override {
        response.status = code;
        response.reason = std::string(reason.data(), reason.size());
    }
    // Fields are kept in arrival order with names as sent, and duplicates are kept.
    // answerChallenge relies on this to see several WWW-Authenticate lines.
    void on_field_impl(http::field, sv name, sv value, error_code&) override {
        response.headers.emplace_back(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
    }
    void on_header_impl(error_code&) override {}
    // The announced length is not checked up front; append enforces the limit piece by piece, for
    // plain and chunked bodies alike.
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    std::size_t on_body_impl(sv body, error_code& ec) override { return append(body, ec); }
    void on_chunk_header_impl(std::uint64_t, sv, error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, sv body, error_code& ec) override { return append(body, ec); }
    void on_finish_impl(error_code&) override {}

    std::size_t append(sv body, error_code& ec) {
        // The subtraction cannot underflow because the body only grows when the piece fits. For
        // example, with limit 10 and 8 bytes held, a 2-byte piece fits (2 > 2 is false) and the
        // total is 10. The next single byte gives 1 > 0, so ec is set and 0 bytes are consumed,
        // which stops the parse.
        if (body.size() > m_limit - response.body.size()) {
            ec = http::error::body_limit;
            return 0;
        }
        response.body.append(body.data(), body.size());
        return body.size();
    }

    std::size_t m_limit;
};

// The HTTP token characters (tchar): letters, digits and the listed symbols.
bool isTokenChar(char c) {
    if (('a' <= c && c <= 'z') || ('A' <= c && c <= 'Z') || ('0' <= c && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!isTokenChar(c)) return false;
    return true;
}

// Rejecting CR, LF and NUL keeps a value from ending its line in the request head written by send.
bool isFieldValue(std::string_view s) {
    for (char c : s)
        if (c == '\r' || c == '\n' || c == '\0') return false;
    return true;
}

bool isRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The URL as error texts show it: a password in the user information is masked.
std::string redacted(const base::Url& u) {
    // A copy, so the caller's URL is untouched. Only the text after the first ':' is masked:
    // "user:pw" shows as "user:***", and user information without a colon is shown as it is.
    base::Url copy = u;
    if (copy.hasUserInfo) {
        if (const auto colon = copy.userInfo.find(':'); colon != std::string::npos)
            copy.userInfo = copy.userInfo.substr(0, colon) + ":***";
    }
    return copy.toString();
}

struct Target {
    base::Url url;
    std::string host;
    std::uint16_t port = 0;
    bool tls = false;
    std::string requestTarget;
};

base::Result<Target> resolveTarget(std::string_view text) {
    auto parsed = base::parseUrl(text);
    if (!parsed) return base::fail(parsed.error());
    Target t;
    t.url = std::move(*parsed);
    if (t.url.scheme != "http" && t.url.scheme != "https")
        return base::fail(fmt::format("unsupported protocol scheme {}", base::quote(t.url.scheme)));
    if (t.url.host.empty()) return base::fail("no host in request URL");
    t.tls = t.url.scheme == "https";
    t.host = t.url.host;
    if (t.url.port.empty()) {
        t.port = t.tls ? 443 : 80;
    } else {
        unsigned value = 0;
        const auto* end = t.url.port.data() + t.url.port.size();
        const auto [p, ec] = std::from_chars(t.url.port.data(), end, value);
        if (ec != std::errc() || p != end || value == 0 || value > 65535)
            return base::fail(fmt::format("invalid port {} in request URL", base::quote(t.url.port)));
        t.port = static_cast<std::uint16_t>(value);
    }
    t.requestTarget = t.url.path.empty() ? "/" : t.url.path;
    if (t.url.hasQuery) t.requestTarget += "?" + t.url.rawQuery;
    return t;
}

// Stands in for "no deadline", because writeAll and readSome take a concrete time point.
base::SteadyTime farFuture() {
    return std::chrono::steady_clock::now() + std::chrono::hours(24);
}

// Returns `a` when `b` is absent.
base::SteadyTime earliest(base::SteadyTime a, std::optional<base::SteadyTime> b) {
    return b && *b < a ? *b : a;
}

// One request on one connection: write, read the header block, then (when asked) the body.
class Exchange {
  public:
    // Keeps references to the options, request and target, so an Exchange must not outlive them.
    // Do keeps all three alive for the whole loop.
    Exchange(const ClientOptions& opts, const Request& req, const Target& target,
             std::optional<base::SteadyTime> notAfter)
        : m_opts(opts), m_req(req), m_target(target), m_notAfter(notAfter) {}

    base::Result<void> send(const base::Context& ctx, std::string_view authorization) {
        DialOptions dial;
        dial.connectTimeout = m_opts.connectTimeout;
        dial.handshakeTimeout = m_opts.handshakeTimeout;
        dial.keepAlive = m_opts.keepAlive;
        dial.notAfter = m_notAfter;
        if (m_target.tls) dial.tls = m_opts.tls.value_or(TlsConfig{});
        auto conn = Conn::Dial(ctx, m_target.host, m_target.port, dial);
        if (!conn) return base::fail(conn.error());
        m_conn = std::move(*conn);

        // The whole head, with the body appended, goes out in one writeAll call. Host comes from
        // the URL, followed by the caller's headers.
        std::string head = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", m_req.method, m_target.requestTarget,
                                       m_target.url.hostPort());
        for (const auto& [k, v] : m_req.headers) head += fmt::format("{}: {}\r\n", k, v);
        if (!authorization.empty()) head += fmt::format("Authorization: {}\r\n", authorization);
        // An empty POST or PUT still announces "Content-Length: 0".
        if (!m_req.body.empty() || m_req.method == "POST" || m_req.method == "PUT")
            head += fmt::format("Content-Length: {}\r\n", m_req.body.size());
        // Closing after one exchange lets a response with neither a length nor chunking end its
        // body at EOF, which readBody handles through put_eof.
        head += "Connection: close\r\n\r\n";
        head += m_req.body;
        const auto deadline = earliest(farFuture(), m_notAfter);
        if (auto r = m_conn->writeAll(ctx, head, deadline); !r) return r;
        // The header timeout starts only after the write has finished, matching
        // ClientOptions::responseHeaderTimeout.
        m_headerDeadline = m_opts.responseHeaderTimeout > base::Duration::zero()
                               ? std::optional(std::chrono::steady_clock::now() + m_opts.responseHeaderTimeout)
                               : std::nullopt;
        return {};
    }

    base::Result<void> readHeader(const base::Context& ctx) {
        const auto deadline = earliest(earliest(farFuture(), m_headerDeadline), m_notAfter);
        while (true) {
            // A fresh parser for each response, because an interim response is followed by a
            // second header block. Bytes left in m_pending after the interim header feed the new
            // parser.
            newParser();
            while (!m_parser->is_header_done()) {
                if (!m_pending.empty()) {
                    error_code ec;
                    // put() may consume less than it is given. need_more means it needs further
                    // bytes. When it consumed some bytes without error, the loop retries with the
                    // rest before reading from the socket.
                    const auto n = m_parser->put(boost::asio::buffer(m_pending), ec);
                    m_pending.erase(0, n);
                    if (ec == http::error::header_limit)
                        return base::fail(
                            fmt::format("server response headers exceeded {} bytes; aborted", m_opts.maxHeaderBytes));
                    if (ec && ec != http::error::need_more)
                        return base::fail(fmt::format("malformed HTTP response: {}", ec.message()));
                    if (m_parser->is_header_done()) break;
                    if (!ec && n > 0) continue;
                }
                auto got = readMore(ctx, deadline, "timeout awaiting response headers");
                if (!got) return base::fail(got.error());
                if (*got == 0) {
                    // got_some tells a header cut off part-way from a connection that closed
                    // before sending anything.
                    return base::fail(m_parser->got_some() ? "unexpected EOF reading response headers"
                                                           : "server closed the connection without a response");
                }
            }
            const int status = m_parser->response.status;
            // Interim responses (100 Continue, 103 Early Hints) precede the real one.
            if (status >= 100 && status < 200 && status != 101) continue;
            return {};
        }
    }

    // Valid only after readHeader succeeded. It refers into the current parser.
    const Response& header() const { return m_parser->response; }

    base::Result<Response> readBody(const base::Context& ctx) {
        const auto deadline = earliest(farFuture(), m_notAfter);
        // A HEAD response announces a length but carries no body, so the parser is told to expect
        // none.
        if (m_req.method == "HEAD") m_parser->skip(true);
        // Eager mode keeps put() parsing body pieces and chunks in one call instead of returning
        // after each element.
        m_parser->eager(true);
        while (!m_parser->is_done()) {
            if (!m_pending.empty()) {
                error_code ec;
                const auto n = m_parser->put(boost::asio::buffer(m_pending), ec);
                m_pending.erase(0, n);
                if (ec == http::error::body_limit) return tooLarge();
                if (ec && ec != http::error::need_more)
                    return base::fail(fmt::format("malformed HTTP response body: {}", ec.message()));
                if (m_parser->is_done()) break;
                if (!ec && n > 0) continue;
            }
            auto got = readMore(ctx, deadline, "timeout reading response body");
            if (!got) return base::fail(got.error());
            if (*got == 0) {
                error_code ec;
                // At EOF, a body delimited by the close is complete. put_eof reports an error when
                // an announced length or chunking was not finished.
                m_parser->put_eof(ec);
                if (ec == http::error::body_limit) return tooLarge();
                if (ec) return base::fail("unexpected EOF reading response body");
                break;
            }
        }
        // Moves the response out of the parser, so readBody yields it once.
        return std::move(m_parser->response);
    }

  private:
    void newParser() {
        m_parser = std::make_unique<ResponseParser>(m_req.bodyLimit);
        m_parser->header_limit(static_cast<std::uint32_t>(m_opts.maxHeaderBytes));
        // Removes Beast's default body limit so ResponseParser::append alone enforces
        // Request::bodyLimit.
        m_parser->body_limit(boost::none);
    }

    base::Result<std::size_t> readMore(const base::Context& ctx, base::SteadyTime deadline, std::string_view what) {
        std::array<char, kReadChunk> buf;
        auto n = m_conn->readSome(ctx, buf, deadline);
        if (!n) {
            // Only timeouts are rewrapped with the phase text in `what`. Other errors pass through
            // unchanged. Callers treat a count of 0 as the peer closing.
            if (n.error().is(errIoTimeout())) return base::fail(base::Error::withCause(std::string(what), n.error()));
            return base::fail(n.error());
        }
        m_pending.append(buf.data(), *n);
        return *n;
    }

    std::unexpected<base::Error> tooLarge() const {
        return base::fail(
            base::Error::withCause(fmt::format("response body exceeds {} bytes", m_req.bodyLimit), errBodyTooLarge()));
    }

    const ClientOptions& m_opts;
    const Request& m_req;
    const Target& m_target;
    std::optional<base::SteadyTime> m_notAfter;
    std::optional<base::SteadyTime> m_headerDeadline;
    std::unique_ptr<Conn> m_conn;
    std::unique_ptr<ResponseParser> m_parser;
    std::string m_pending;
};

// Checks the method and header names as tokens, and the values for CR, LF and NUL. "GE T" fails,
// for example. The body is not checked.
base::Result<void> validate(const Request& req) {
    if (!isToken(req.method)) return base::fail(fmt::format("invalid method {}", base::quote(req.method)));
    for (const auto& [k, v] : req.headers) {
        if (!isToken(k)) return base::fail(fmt::format("invalid header field name {}", base::quote(k)));
        if (!isFieldValue(v)) return base::fail(fmt::format("invalid header field value for {}", base::quote(k)));
    }
    return {};
}

// The Authorization answering a 401, or empty when no Digest challenge can be answered.
base::Result<std::string> answerChallenge(const Response& resp, const DigestCredentials& cred, const Request& req,
                                          std::string_view target) {
    // Challenges from every WWW-Authenticate line are gathered in order before one is picked.
    std::vector<DigestChallenge> challenges;
    for (const auto& [k, v] : resp.headers) {
        if (!base::equalFoldASCII(k, "WWW-Authenticate")) continue;
        for (auto& c : ParseDigestChallenges(v)) challenges.push_back(std::move(c));
    }
    const int pick = ChooseDigestChallenge(challenges);
    // With nothing answerable, an empty string makes Do read and return the 401 itself.
    if (pick < 0) return std::string();
    // 16 random bytes give a 32-character lower-case hex client nonce.
    auto cnonce = base::randomBytes(16);
    if (!cnonce) return base::wrapFail("digest client nonce", cnonce.error());
    auto auth = DigestAuthorization(challenges[static_cast<std::size_t>(pick)], cred, req.method, target, req.body,
                                    base::hexLower(*cnonce));
    if (!auth) return auth;
    // The chosen challenge's parameters are echoed into the answer, so the result is checked again
    // before it goes into a header line.
    if (!isFieldValue(*auth)) return base::fail("digest: challenge carries characters not allowed in a header");
    return auth;
}

}  // namespace

HttpClient::HttpClient(ClientOptions options) : m_options(std::move(options)) {}

base::Result<Response> HttpClient::Do(const base::Context& ctx, const Request& req) const {
    auto target = resolveTarget(req.url);
    const std::string label =
        fmt::format("{} {}", methodLabel(req.method), base::quote(target ? redacted(target->url) : req.url));
    const auto wrapped = [&label](base::Error e) { return base::fail(base::Error::wrap(label, std::move(e))); };
    if (!target) return wrapped(target.error());
    if (auto ok = validate(req); !ok) return wrapped(ok.error());

    std::optional<base::SteadyTime> notAfter;
    // Set once before the loop, so a digest retry shares the same overall deadline as the first
    // attempt.
    if (m_options.exchangeTimeout > base::Duration::zero())
        notAfter = std::chrono::steady_clock::now() + m_options.exchangeTimeout;

    std::string authorization;
    // Each attempt builds a new Exchange and so a new connection. A 401 on attempt 0 may trigger
    // one retry with Authorization; a 401 on the retry is returned as the response.
    for (int attempt = 0;; ++attempt) {
        Exchange ex(m_options, req, *target, notAfter);
        if (auto r = ex.send(ctx, authorization); !r) return wrapped(r.error());
        if (auto r = ex.readHeader(ctx); !r) return wrapped(r.error());
        const Response& head = ex.header();
        // Only a redirect status with a Location is refused. A 3xx without one is returned like
        // any other response.
        if (isRedirect(head.status) && !head.header("Location").empty())
            return wrapped(base::Error(m_options.redirectRefusal));
        if (head.status == 401 && attempt == 0 && m_options.digest) {
            auto auth = answerChallenge(head, *m_options.digest, req, target->requestTarget);
            if (!auth) return wrapped(auth.error());
            if (!auth->empty()) {
                authorization = std::move(*auth);
                continue;
            }
        }
        auto resp = ex.readBody(ctx);
        if (!resp) return wrapped(resp.error());
        return resp;
    }
}

}  // namespace net
