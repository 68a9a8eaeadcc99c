// SPDX-License-Identifier: Apache-2.0
#include "onvif/client.h"

#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "base/encoding.h"
#include "net/http_client.h"
#include "onvif/namespaces.h"
#include "onvif/soap.h"

namespace onvif {

namespace {

constexpr std::string_view kUserAgent = "OrbelinVestrel-ONVIF/1.0";

// Builds the transport settings from Options. A zero or negative Timeout falls back to
// kDefaultTimeout, and that one value bounds both the wait for response headers and the whole
// exchange, while connect, keep-alive and handshake limits are fixed. For example, Timeout of 0
// gives 12 seconds for both.
net::ClientOptions transportOptions(const Options& o) {
    net::ClientOptions t;
    const base::Duration timeout = o.Timeout > base::Duration::zero() ? o.Timeout : kDefaultTimeout;
    t.connectTimeout = std::chrono::seconds(5);
    t.keepAlive = std::chrono::seconds(30);
    t.handshakeTimeout = std::chrono::seconds(7);
    t.responseHeaderTimeout = timeout;
    t.exchangeTimeout = timeout;
    t.maxHeaderBytes = 65536;
    // A missing TLS configuration becomes a default-constructed one, so the minimum-version check
    // below always has a configuration to inspect.
    t.tls = o.TLSConfig.value_or(net::TlsConfig{});
    // Only an unset minimum is raised to TLS 1.2; a minimum the caller set explicitly stays as
    // given.
    if (t.tls->minVersion == net::TlsVersion::Unset) t.tls->minVersion = net::TlsVersion::Tls12;
    // Digest credentials are attached only with a username, just as usernameToken builds nothing
    // when the username is empty.
    if (!o.Username.empty()) t.digest = net::DigestCredentials{o.Username, o.Password};
    // The message used when the transport refuses a redirect.
    t.redirectRefusal = "ONVIF redirects are disabled";
    return t;
}

}  // namespace

// Heap-held state behind m_state, so moving a Client moves only the pointer, never the HttpClient
// or the mutex.
struct Client::State {
    // options is declared before http, so it is initialized first and transportOptions reads the
    // moved-in value. Reordering the two fields would hand transportOptions an Options that is not
    // yet constructed.
    explicit State(Options o) : options(std::move(o)), http(transportOptions(options)) {}

    Options options;
    net::HttpClient http;
    // Token builders on any thread read the offset under a shared lock; setTimeOffset takes it
    // exclusively.
    mutable std::shared_mutex timeMu;
    // Camera clock minus local clock, added to the local time in every token. It is zero until
    // SyncTime or setTimeOffset runs.
    base::Duration timeOffset{};
};

Client::Client(Options options) : m_state(std::make_unique<State>(std::move(options))) {}
Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

Client NewClient(Options options) {
    return Client(std::move(options));
}

// A function-local static gives one Error object for the whole process, so callers can match it
// with is(), as MediaClient::call does.
const base::Error& errSOAPFault() {
    static const base::Error sentinel("SOAP fault");
    return sentinel;
}

const Options& Client::options() const {
    return m_state->options;
}

void Client::setTimeOffset(base::Duration offset) {
    std::unique_lock lock(m_state->timeMu);
    m_state->timeOffset = offset;
}

base::Duration Client::timeOffset() const {
    std::shared_lock lock(m_state->timeMu);
    return m_state->timeOffset;
}

// Milliseconds come from integer division of the nanoseconds: 999999999 ns gives 999, so the time
// is truncated and never rounded into the next second.
std::string tokenTime(base::Time t) {
    const auto c = t.civil();
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", c.year, c.month, c.day, c.hour, c.minute, c.second,
                       c.nanosecond / 1000000);
}

base::Result<std::optional<xml::Element>> Client::usernameToken() const {
    const Options& o = m_state->options;
    // Without a username the result is a success holding an empty optional, and the envelope gets
    // no Security header.
    if (o.Username.empty()) return std::optional<xml::Element>();
    const base::Clock& clock = o.Clock ? *o.Clock : base::systemClock();
    // Created is shifted toward the camera's clock. For example, a camera 90 s ahead gives an
    // offset of +90 s, so a local 12:00:00 becomes 12:01:30.
    const base::Time created = clock.now() + timeOffset();
    // 16 fresh random bytes per token, so two tokens created in the same millisecond still differ.
    // A failing random source fails the whole token.
    auto nonce = base::randomBytes(16);
    if (!nonce) return base::fail(nonce.error());
    const std::string createdText = tokenTime(created);
    // The digest input is the raw nonce bytes, then the Created text exactly as placed in the
    // token, then the password. The SHA-1 of that concatenation is sent base64-encoded.
    base::Bytes material = *nonce;
    material.insert(material.end(), createdText.begin(), createdText.end());
    material.insert(material.end(), o.Password.begin(), o.Password.end());
    const auto digest = base::sha1(material);

    xml::Element token("", "UsernameToken");
    token.add("", "Username", o.Username);
    token.add(xml::Element("", "Password").attr("Type", kPasswordDigestType).text(base::base64Encode(digest)));
    token.add(xml::Element("", "Nonce").attr("EncodingType", kBase64EncodingType).text(base::base64Encode(*nonce)));
    token.add(kWsuNS, "Created", createdText);
    xml::Element security(kWsseNS, "Security");
    // mustUnderstand is "1" on the Security header, and the UsernameToken is its only child.
    security.attr("mustUnderstand", "1").add(std::move(token));
    return std::optional<xml::Element>(std::move(security));
}

base::Result<void> Client::Call(const base::Context& ctx, std::string_view endpoint, std::string_view action,
                                const xml::Element& request, std::string_view responseNS, std::string_view responseName,
                                const Decoder& decode) const {
    // Note: a token that cannot be built fails the exchange rather than sending it unauthenticated.
    auto token = usernameToken();
    if (!token) return base::wrapFail("build WS-Security token", token.error());

    net::Request req;
    req.method = "POST";
    req.url = std::string(endpoint);
    req.body = BuildEnvelope(*token, request);
    // Caps the response body at kMaxResponseBytes (4 MiB); a larger body makes the transport fail
    // with errBodyTooLarge, which is reworded below.
    req.bodyLimit = kMaxResponseBytes;
    // The action travels twice: as the action parameter of Content-Type and, quoted, in the
    // Soapaction header.
    req.headers = {
        {"Content-Type", fmt::format("application/soap+xml; charset=utf-8; action=\"{}\"", action)},
        {"Soapaction", fmt::format("\"{}\"", action)},
        {"User-Agent", std::string(kUserAgent)},
    };
    auto resp = m_state->http.Do(ctx, req);
    if (!resp) {
        // Only a size overflow gets a new message naming the limit, with the transport error kept
        // as its cause. Every other transport error is returned unchanged.
        if (resp.error().is(net::errBodyTooLarge()))
            return base::fail(base::Error::withCause(fmt::format("ONVIF response exceeds {} bytes", kMaxResponseBytes),
                                                     resp.error()));
        return base::fail(resp.error());
    }
    // The HTTP status is not judged: cameras send faults with 400 and 500 alike.
    auto body = DecodeEnvelope(resp->body, resp->header("Content-Type"));
    if (!body) return base::fail(body.error());
    // The fault text becomes the message and errSOAPFault the cause. This lets callers tell a
    // camera's answer from a transport failure.
    if (body->fault) return base::fail(base::Error::withCause(body->fault->text(), errSOAPFault()));
    // An empty Body is a success, and decode is not called.
    if (!body->element) return {};
    // There are two messages. A different local name reports the element type. A matching name in
    // the wrong namespace reports the namespace, with "no name space" when it has none. For
    // example, an unqualified GetServicesResponse gives the namespace message.
    if (!body->element->is(responseNS, responseName)) {
        if (body->element->name() != responseName)
            return base::fail(
                fmt::format("expected element type <{}> but have <{}>", responseName, body->element->name()));
        return base::fail(fmt::format("expected element <{}> in name space {} but have {}", responseName, responseNS,
                                      body->element->ns().empty() ? "no name space" : body->element->ns()));
    }
    // decode's result becomes Call's result.
    return decode(*body->element);
}

base::Result<void> Client::SyncTime(const base::Context& ctx, std::string_view deviceServiceUrl) {
    // Set only when decode finds a nonzero year. It stays empty otherwise, and that is reported
    // once Call returns.
    std::optional<base::Time> cameraNow;
    const auto decode = [&](const xml::Node& resp) -> base::Result<void> {
        const auto sdt = resp.element(kDeviceNS, "SystemDateAndTime");
        const auto utc = sdt ? sdt->element(kSchemaNS, "UTCDateTime") : std::nullopt;
        // A response without SystemDateAndTime/UTCDateTime still decodes successfully. It leaves
        // cameraNow empty, so SyncTime fails afterwards with "camera returned no UTC date and
        // time".
        if (!utc) return {};
        const auto date = utc->element(kSchemaNS, "Date");
        const auto time = utc->element(kSchemaNS, "Time");
        // Year, Month, Day, Hour, Minute and Second in that order; any element that is absent
        // leaves its slot at 0.
        std::int64_t v[6] = {};
        // Pairs each slot with its parent (Date or Time) and child name, so one loop reads all six
        // fields.
        const std::pair<const std::optional<xml::Node>*, const char*> fields[6] = {
            {&date, "Year"}, {&date, "Month"}, {&date, "Day"}, {&time, "Hour"}, {&time, "Minute"}, {&time, "Second"}};
        for (int i = 0; i < 6; ++i) {
            const auto& parent = *fields[i].first;
            const auto node = parent ? parent->element(kSchemaNS, fields[i].second) : std::nullopt;
            if (!node) continue;
            // Values are bounded to the 32-bit range, so the int casts below cannot overflow. Text
            // that is not a number fails with the field's name, for example "decode Month".
            auto n = xml::parseInt(node->text(), INT32_MIN, INT32_MAX);
            if (!n) return base::wrapFail(fmt::format("decode {}", fields[i].second), n.error());
            v[i] = *n;
        }
        // A zero year counts as no time at all. An absent or empty Date therefore leaves cameraNow
        // unset.
        if (v[0] == 0) return {};
        cameraNow = base::Time::fromCivil(v[0], static_cast<int>(v[1]), static_cast<int>(v[2]), static_cast<int>(v[3]),
                                          static_cast<int>(v[4]), static_cast<int>(v[5]));
        return {};
    };
    if (auto r =
            Call(ctx, deviceServiceUrl, "http://www.onvif.org/ver10/device/wsdl/GetSystemDateAndTime",
                 xml::Element(kDeviceNS, "GetSystemDateAndTime"), kDeviceNS, "GetSystemDateAndTimeResponse", decode);
        !r)
        return r;
    if (!cameraNow) return base::fail("camera returned no UTC date and time");
    // The same clock choice as usernameToken, so the offset and later token times are measured
    // against one clock.
    const base::Clock& clock = m_state->options.Clock ? *m_state->options.Clock : base::systemClock();
    // Camera minus local. For example, a camera at 10:00:30 and a local time of 10:00:00 give +30
    // s, which later tokens add to their Created time.
    setTimeOffset(*cameraNow - clock.now());
    return {};
}

}  // namespace onvif
