// SPDX-License-Identifier: Apache-2.0
#include "camsim/soap_client.h"

#include <fmt/format.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <openssl/ssl.h>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "base/encoding.h"
#include "base/text.h"

namespace camsimtest {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Walks the sibling list from node and recurses into each child list, so matches come out in
// document order. libxml2 keeps the local name without a prefix in n->name, so the match ignores
// namespaces. Each match adds the joined text of all its descendants, and null content becomes an
// empty string.
void collect(xmlNode* node, std::string_view name, std::vector<std::string>& out) {
    for (xmlNode* n = node; n; n = n->next) {
        if (n->type != XML_ELEMENT_NODE) continue;
        if (name == reinterpret_cast<const char*>(n->name)) {
            xmlChar* content = xmlNodeGetContent(n);
            out.emplace_back(content ? reinterpret_cast<const char*>(content) : "");
            xmlFree(content);
        }
        collect(n->children, name, out);
    }
}

}  // namespace

// Builds the WS-Security Created value in UTC with millisecond precision by truncating
// nanoseconds, so 123456789 ns gives .123.
std::string createdText(base::Time t) {
    const auto c = t.civil();
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", c.year, c.month, c.day, c.hour, c.minute, c.second,
                       c.nanosecond / 1000000);
}

std::string envelope(std::string_view bodyElement, const std::optional<Token>& token) {
    std::string header;
    if (token) {
        // A token without a nonce gets 16 fresh random bytes, so two digests differ even when
        // their Created time is the same.
        base::Bytes nonce = token->nonce;
        if (nonce.empty()) nonce = *base::randomBytes(16);
        const std::string created = createdText(token->created);
        // The digest input is the nonce bytes, then the Created text, then the password, in that
        // order. The same Created string goes into the header, so both sides hash identical text.
        base::Bytes material = nonce;
        material.insert(material.end(), created.begin(), created.end());
        material.insert(material.end(), token->password.begin(), token->password.end());
        // PasswordDigest is the base64 of SHA-1 over that input. With passwordText the password is
        // sent in clear, but the Nonce and Created elements are still sent.
        const std::string password = token->passwordText ? token->password : base::base64Encode(base::sha1(material));
        const std::string type = token->passwordText ? "PasswordText" : "PasswordDigest";
        header = fmt::format(
            R"(<Security xmlns="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd" mustUnderstand="1">)"
            R"(<UsernameToken><Username>{}</Username>)"
            R"(<Password Type="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#{}">{}</Password>)"
            R"(<Nonce EncodingType="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-soap-message-security-1.0#Base64Binary">{}</Nonce>)"
            R"(<Created xmlns="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd">{}</Created>)"
            R"(</UsernameToken></Security>)",
            token->username, type, password, base::base64Encode(nonce), created);
    }
    // Without a token the Header element is still present, but empty.
    return fmt::format(
        R"(<Envelope xmlns="http://www.w3.org/2003/05/soap-envelope"><Header>{}</Header><Body>{}</Body></Envelope>)",
        header, bodyElement);
}

// Header names compare case-insensitively and every occurrence is returned, so a repeated field
// keeps all of its values.
std::vector<std::string> Response::header(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : headers) {
        if (base::equalFoldASCII(k, name)) out.push_back(v);
    }
    return out;
}

base::Result<Response> send(const Target& target, std::string_view body,
                            const std::vector<std::pair<std::string, std::string>>& headers) {
    try {
        // Each call uses its own io_context and connection, and Connection: close limits the
        // exchange to one response.
        asio::io_context io;
        tcp::socket sock(io);
        // Always connects to loopback; only the port comes from the target.
        sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), target.port));
        // 11 selects HTTP/1.1.
        http::request<http::string_body> req{http::string_to_verb(target.method), target.path, 11};
        req.set(http::field::host, fmt::format("127.0.0.1:{}", target.port));
        req.set(http::field::content_type, "application/soap+xml; charset=utf-8");
        req.set(http::field::connection, "close");
        // Extra headers are set after the defaults, so a caller can replace Content-Type or
        // Connection.
        for (const auto& [k, v] : headers) req.set(k, v);
        req.body() = std::string(body);
        // Fills in Content-Length from the body.
        req.prepare_payload();
        http::response_parser<http::string_body> parser;
        // 64 << 20 raises the largest accepted response body to 64 MiB.
        parser.body_limit(64 << 20);
        beast::flat_buffer buffer;
        // Plain TCP and TLS streams share the same write-then-read step, so the parsed response
        // does not depend on the transport.
        auto exchange = [&](auto& stream) {
            http::write(stream, req);
            http::read(stream, buffer, parser);
        };
        if (target.https) {
            asio::ssl::context ctx(asio::ssl::context::tls_client);
            // The server certificate is not checked, so whatever chain the camera presents is
            // accepted.
            ctx.set_verify_mode(asio::ssl::verify_none);
            asio::ssl::stream<tcp::socket&> tls(sock, ctx);
            tls.handshake(asio::ssl::stream_base::client);
            exchange(tls);
        } else {
            exchange(sock);
        }
        Response r;
        r.status = static_cast<int>(parser.get().result_int());
        for (const auto& f : parser.get()) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
        r.body = std::move(parser.get().body());
        return r;
    } catch (const std::exception& e) {
        return base::fail(e.what());
    }
}

std::vector<std::string> texts(std::string_view xml, std::string_view localName) {
    // A function-local static runs xmlInitParser once, on first use, with thread-safe
    // initialisation.
    static const bool ready = (xmlInitParser(), true);
    (void)ready;
    std::vector<std::string> out;
    // Parsing uses no network access and prints no errors; input that does not parse yields an
    // empty list.
    xmlDocPtr doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "r.xml", nullptr,
                                  XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (!doc) return out;
    collect(xmlDocGetRootElement(doc), localName, out);
    xmlFreeDoc(doc);
    return out;
}

std::string text(std::string_view xml, std::string_view localName) {
    auto all = texts(xml, localName);
    // A missing element and an empty one both give an empty string.
    return all.empty() ? std::string() : all.front();
}

std::vector<std::string> faultCodes(std::string_view xml) {
    // Nothing is returned unless a Fault element is present. When one is, every Value element in
    // the message is returned in document order, which covers the fault Code and any Subcode
    // values.
    if (texts(xml, "Fault").empty()) return {};
    return texts(xml, "Value");
}

Token Soap::token() const {
    // An injected clock, when set, dates the tokens so tests can control time; otherwise the
    // system clock is used.
    const base::Clock& clock = m_clock ? *m_clock : base::systemClock();
    // The empty nonce makes envelope pick a random one, and false selects PasswordDigest.
    return Token{m_camera.username(), m_camera.password(), clock.now(), {}, false};
}

Response Soap::call(std::string_view bodyElement, bool https) const {
    Target t{https ? m_camera.httpsPort() : m_camera.httpPort(), https};
    auto r = send(t, envelope(bodyElement, token()));
    // A transport failure becomes status -1 with the error text as the body, so callers that only
    // look at status or body still see it.
    if (!r) return Response{-1, {}, r.error().text()};
    return *r;
}

base::Result<std::vector<base::Bytes>> presentedChain(std::uint16_t port, int minVersion, int maxVersion) {
    try {
        asio::io_context io;
        tcp::socket sock(io);
        sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        asio::ssl::context ctx(asio::ssl::context::tls_client);
        ctx.set_verify_mode(asio::ssl::verify_none);
        // Zero leaves OpenSSL's default bound in place; any other value is an OpenSSL protocol
        // version constant.
        if (minVersion) SSL_CTX_set_min_proto_version(ctx.native_handle(), minVersion);
        if (maxVersion) SSL_CTX_set_max_proto_version(ctx.native_handle(), maxVersion);
        asio::ssl::stream<tcp::socket&> tls(sock, ctx);
        tls.handshake(asio::ssl::stream_base::client);
        std::vector<base::Bytes> out;
        // On the client side this stack holds the server's own certificate first, followed by any
        // chain it sent.
        STACK_OF(X509)* chain = SSL_get_peer_cert_chain(tls.native_handle());
        for (int i = 0; chain && i < sk_X509_num(chain); ++i) {
            unsigned char* der = nullptr;
            // Given a null pointer, i2d_X509 allocates the output buffer, which is copied and then
            // freed.
            const int len = i2d_X509(sk_X509_value(chain, i), &der);
            out.emplace_back(der, der + len);
            OPENSSL_free(der);
        }
        boost::system::error_code ec;
        // Shutdown errors are ignored because the chain has already been captured.
        tls.shutdown(ec);
        return out;
    } catch (const std::exception& e) {
        return base::fail(e.what());
    }
}

bool resumedSecondHandshake(std::uint16_t port) {
    try {
        asio::io_context io;
        // One context serves both connections, so the session from the first can be offered on the
        // second.
        asio::ssl::context ctx(asio::ssl::context::tls_client);
        ctx.set_verify_mode(asio::ssl::verify_none);
        std::unique_ptr<SSL_SESSION, decltype(&SSL_SESSION_free)> saved(nullptr, &SSL_SESSION_free);
        bool resumed = false;
        for (int i = 0; i < 2; ++i) {
            tcp::socket sock(io);
            sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
            asio::ssl::stream<tcp::socket&> tls(sock, ctx);
            // On the second pass the saved session is offered; if OpenSSL refuses it, the loop
            // stops and false is returned.
            if (saved && SSL_set_session(tls.native_handle(), saved.get()) != 1) break;
            tls.handshake(asio::ssl::stream_base::client);
            // Only the second handshake's reuse decides the result.
            if (i == 1) resumed = SSL_session_reused(tls.native_handle()) == 1;
            boost::system::error_code ec;
            tls.shutdown(ec);
            // Taken from the first connection after shutdown; get1 adds a reference, which the
            // unique_ptr releases.
            if (!saved) saved.reset(SSL_get1_session(tls.native_handle()));
        }
        return resumed;
    } catch (const std::exception&) {
        // Any connection or handshake failure counts as not resumed.
        return false;
    }
}

bool connectRefused(std::uint16_t port) {
    asio::io_context io;
    tcp::socket sock(io);
    boost::system::error_code ec;
    sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    // Only an active refusal counts: success, a timeout and every other error return false.
    return ec == asio::error::connection_refused;
}

}  // namespace camsimtest
