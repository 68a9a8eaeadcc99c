// SPDX-License-Identifier: Apache-2.0
#include "onvif/security.h"

#include <charconv>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "base/text.h"
#include "onvif/client.h"
#include "onvif/namespaces.h"
#include "onvif/security_wire.h"

namespace onvif {

namespace {

// ActivationTimeout clamps SetupDuration into these bounds, and 30 seconds is also its answer for
// a missing or unreadable duration.
constexpr base::Duration kMinActivation = std::chrono::seconds(30);
constexpr base::Duration kMaxActivation = std::chrono::seconds(600);

// Reads the days, hours, minutes and seconds of a duration shaped like
// ^P(?:(\d+)D)?(?:T(?:(\d+)H)?(?:(\d+)M)?(?:(\d+(?:\.\d+)?)S)?)?$; nothing when it has another shape.
struct DurationParts {
    // Each part views the string given to matchDuration, so it is valid only while that string
    // lives; an empty view means the component was absent.
    std::string_view days, hours, minutes, seconds;
};
// Traces: "P1DT2H30M" gives days "1", hours "2", minutes "30" and seconds empty; "PT1.5S" gives
// seconds "1.5"; "P1Y" fails because the 'Y' is never consumed. "P" and "PT" also match, with
// every part empty, so callers reject them separately.
std::optional<DurationParts> matchDuration(std::string_view s) {
    if (!s.starts_with('P')) return std::nullopt;
    s.remove_prefix(1);
    // Only ASCII 0-9 count as digits, so signs, spaces and other digit characters leave text
    // behind and fail the match.
    const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    const auto digitRun = [&](std::string_view t) {
        std::size_t n = 0;
        while (n < t.size() && isDigit(t[n])) ++n;
        return n;
    };
    // Takes "<digits><unit>" off the front of s when it is there.
    const auto component = [&](char unit, bool fraction) -> std::string_view {
        // A missing number consumes nothing, so s is left as it was for the next unit to try.
        std::size_t n = digitRun(s);
        if (n == 0) return {};
        // Only seconds take a fraction. "1." with no digit after the dot keeps n at 1; the '.' is
        // not the unit, so nothing is taken and the leftover text later fails the whole match.
        if (fraction && n < s.size() && s[n] == '.') {
            const std::size_t f = digitRun(s.substr(n + 1));
            if (f > 0) n += 1 + f;
        }
        // Digits followed by another unit are left in place: for "PT5S", asking for 'H' and then
        // 'M' returns empty each time, and 'S' then takes "5".
        if (n >= s.size() || s[n] != unit) return {};
        const auto number = s.substr(0, n);
        // Drops the number together with its unit letter.
        s.remove_prefix(n + 1);
        return number;
    };
    DurationParts parts;
    parts.days = component('D', false);
    // Time units are accepted only after 'T' and only in the order H, M, S. "PT5M3H" takes "5" as
    // minutes, fails on "3H" as seconds, and the leftover text rejects it.
    if (s.starts_with('T')) {
        s.remove_prefix(1);
        parts.hours = component('H', false);
        parts.minutes = component('M', false);
        parts.seconds = component('S', true);
    }
    // Anything unconsumed (years, months, weeks, a minus sign, units out of order) means the text
    // has another shape.
    if (!s.empty()) return std::nullopt;
    return parts;
}

// Missing components are zero; a number that does not fit a double is unreadable.
std::optional<double> readComponent(std::string_view text) {
    // An absent component adds nothing to the total, so "PT10M" counts only its 600 seconds.
    if (text.empty()) return 0.0;
    double v = 0;
    // Without the full-length check "1.5x" would read as 1.5; a digit run too large for a double
    // gives an error code or infinity, and both are rejected.
    const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || p != text.data() + text.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

}  // namespace

// Words come from base::fields over the trimmed list, so "1024 2048" matches bits 2048; a word
// with trailing text such as "2048bit" fails the end-pointer check.
bool Capabilities::SupportsRSA(int bits) const {
    for (const auto& w : base::fields(Keystore.RSAKeyLengths)) {
        std::string_view digits = w;
        // std::from_chars does not take a '+' for integers, so it is stripped first; "+2048" then
        // matches 2048, while a lone "+" leaves an empty word that is rejected.
        if (digits.starts_with('+')) digits.remove_prefix(1);  // a sign is still a decimal integer
        int v = 0;
        const auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
        if (!digits.empty() && ec == std::errc() && p == digits.data() + digits.size() && v == bits) return true;
    }
    return false;
}

// Plain string equality per word, with no case folding or trimming inside a word.
bool Capabilities::SupportsEllipticCurve(std::string_view name) const {
    for (const auto& w : base::fields(Keystore.EllipticCurves))
        if (w == name) return true;
    return false;
}

// Looks only at the flat SignatureAlgorithms list; SignatureIdentifiers, with their parameters,
// are not consulted.
bool Capabilities::SupportsSignatureAlgorithm(std::string_view oid) const {
    for (const auto& a : Keystore.SignatureAlgorithms)
        if (a == oid) return true;
    return false;
}

base::Duration Capabilities::ActivationTimeout() const {
    const auto text = base::trimSpace(TLSServer.SetupDuration);
    const auto parts = matchDuration(text);
    // "P" and texts ending in 'T' such as "P1DT" fit matchDuration's shape but name no component,
    // so they fall back to 30 seconds like any other mismatch.
    if (!parts || text == "P" || text.ends_with('T')) return kMinActivation;
    double total = 0;
    // Each part is weighted by its length in seconds: "P1DT1H" totals 86400 + 3600 = 90000 and is
    // clamped to 600 below.
    for (const auto& [component, unit] : {std::pair{parts->days, 86400.0}, std::pair{parts->hours, 3600.0},
                                          std::pair{parts->minutes, 60.0}, std::pair{parts->seconds, 1.0}}) {
        const auto v = readComponent(component);
        // One unreadable component discards the whole duration instead of summing the others.
        if (!v) return kMinActivation;
        total += *v * unit;
    }
    // Examples: "PT2M" totals 120 and is returned as 120 seconds; "PT10M" is exactly 600 and gets
    // the maximum; "PT0.5S" gets the 30-second minimum.
    if (total >= 600) return kMaxActivation;
    if (total <= 30) return kMinActivation;
    // Here total lies strictly between 30 and 600, so total * 1e9 stays well within int64; any
    // fraction below a billionth is cut off by the cast.
    return base::Duration(static_cast<std::int64_t>(total * 1e9));
}

// Returns a copy, so the caller may change or move it without touching this Certificate.
base::Result<base::Bytes> Certificate::DER() const {
    if (Content.empty()) return base::fail(fmt::format("certificate {} has no DER content", ID));
    return Content;
}

namespace {

// Service name that NoDowngradeError puts into its message.
constexpr std::string_view kService = "Advanced Security";

// The response handler of an exchange whose reply carries nothing we read.
base::Result<void> ignoreResponse(const xml::Node&) {
    // Accepts any response element unread; only transport and fault errors from call reach the
    // caller.
    return {};
}

}  // namespace

// A plain string is used both as the URL posted to and as the advertised address.
SecurityClient::SecurityClient(std::shared_ptr<const Client> client, std::string endpoint)
    : m_client(std::move(client)), m_endpoint{.URL = endpoint, .Advertised = endpoint} {}

SecurityClient::SecurityClient(std::shared_ptr<const Client> client, ServiceEndpoint endpoint)
    : m_client(std::move(client)), m_endpoint(std::move(endpoint)) {}

// The action is "<Advanced Security namespace>/<operation>" and the expected reply element is
// "<operation>Response" in that namespace, e.g. GetAllKeys expects GetAllKeysResponse.
base::Result<void> SecurityClient::call(const base::Context& ctx, std::string_view operation,
                                        const xml::Element& request,
                                        const std::function<base::Result<void>(const xml::Node&)>& decode) const {
    const std::string_view ns = kAdvancedSecurityNS;
    auto r = m_client->Call(ctx, m_endpoint.URL, fmt::format("{}/{}", ns, operation), request, ns,
                            fmt::format("{}Response", operation), decode);
    // A fault is an answer; anything else on a moved endpoint means HTTPS does not serve the
    // service, and saying so beats leaving the operator with a bare 404 or a refused connection.
    if (!r && m_endpoint.movedToHTTPS() && !r.error().is(errSOAPFault()) && !ctx.done())
        return base::fail(NoDowngradeError(kService, m_endpoint, r.error()));
    return r;
}

base::Result<std::string> SecurityClient::callForID(const base::Context& ctx, std::string_view operation,
                                                    const xml::Element& request, std::string_view child) const {
    // Filled only by the response handler; left empty when the reply lacks the child, which the
    // check below turns into an error.
    std::string id;
    auto r = call(ctx, operation, request, [&](const xml::Node& resp) -> base::Result<void> {
        id = wire::childText(resp, child);
        return {};
    });
    if (!r) return base::fail(r.error());
    // An answer without the ID fails, e.g. "CreateRSAKeyPair returned no KeyID", since later steps
    // cannot address the new object.
    if (id.empty()) return base::fail(fmt::format("{} returned no {}", operation, child));
    return id;
}

base::Result<std::vector<std::string>> SecurityClient::callForPathIDs(const base::Context& ctx,
                                                                      std::string_view operation) const {
    std::vector<std::string> ids;
    auto r = call(ctx, operation, wire::empty(operation), [&](const xml::Node& resp) -> base::Result<void> {
        // Every CertificationPathID child in order; no children yields an empty list, not an
        // error.
        ids = wire::childTexts(resp, "CertificationPathID");
        return {};
    });
    if (!r) return base::fail(r.error());
    return ids;
}

base::Result<Capabilities> SecurityClient::GetCapabilities(const base::Context& ctx) const {
    Capabilities caps;
    auto r = call(ctx, "GetServiceCapabilities", wire::empty("GetServiceCapabilities"),
                  [&](const xml::Node& resp) -> base::Result<void> {
                      // A decoding error is returned from the handler, so it fails the exchange
                      // rather than yielding partial capabilities.
                      auto d = wire::decodeCapabilities(resp);
                      if (!d) return base::fail(d.error());
                      caps = std::move(*d);
                      return {};
                  });
    if (!r) return base::fail(r.error());
    return caps;
}

base::Result<std::vector<Key>> SecurityClient::GetKeys(const base::Context& ctx) const {
    std::vector<Key> keys;
    auto r = call(ctx, "GetAllKeys", wire::empty("GetAllKeys"), [&](const xml::Node& resp) -> base::Result<void> {
        auto d = wire::decodeKeys(resp);
        if (!d) return base::fail(d.error());
        keys = std::move(*d);
        return {};
    });
    if (!r) return base::fail(r.error());
    return keys;
}

base::Result<std::string> SecurityClient::CreateKey(const base::Context& ctx, int bits, std::string_view alias) const {
    return callForID(ctx, "CreateRSAKeyPair", wire::createRSAKeyPair(bits, alias), "KeyID");
}

base::Result<std::string> SecurityClient::CreateECCKey(const base::Context& ctx, std::string_view curve,
                                                       std::string_view alias) const {
    return callForID(ctx, "CreateECCKeyPair", wire::createECCKeyPair(curve, alias), "KeyID");
}

base::Result<std::string> SecurityClient::KeyStatus(const base::Context& ctx, std::string_view keyID) const {
    std::string status;
    auto r =
        call(ctx, "GetKeyStatus", wire::keyID("GetKeyStatus", keyID), [&](const xml::Node& resp) -> base::Result<void> {
            // Normalised so " OK " and "ok" compare equal to the documented lower-case values.
            status = base::toLowerASCII(base::trimSpace(wire::childText(resp, "KeyStatus")));
            return {};
        });
    if (!r) return base::fail(r.error());
    return status;
}

base::Result<void> SecurityClient::DeleteKey(const base::Context& ctx, std::string_view keyID) const {
    return call(ctx, "DeleteKey", wire::keyID("DeleteKey", keyID), ignoreResponse);
}

base::Result<base::Bytes> SecurityClient::CreateCSR(const base::Context& ctx, std::string_view keyID,
                                                    std::string_view commonName, std::string_view signatureOID,
                                                    const std::vector<Extension>& extensions) const {
    // An empty Body decodes to no DER, like an empty PKCS10CSR.
    base::Result<base::Bytes> der = base::fail("CreatePKCS10CSR returned no DER");
    auto r = call(ctx, "CreatePKCS10CSR", wire::createPKCS10CSR(keyID, commonName, signatureOID, extensions),
                  [&](const xml::Node& resp) -> base::Result<void> {
                      der = wire::decodePKCS10CSR(resp);
                      return {};
                  });
    if (!r) return base::fail(r.error());
    return der;
}

base::Result<std::string> SecurityClient::CreateSelfSigned(const base::Context& ctx, std::string_view keyID,
                                                           std::string_view commonName, std::string_view alias,
                                                           base::Time notBefore, base::Time notAfter,
                                                           const std::vector<Extension>& extensions) const {
    // Callers needing ECDSA or another hash must use CreateSelfSignedWithAlgorithm; this one
    // always asks for the RSA OID.
    return CreateSelfSignedWithAlgorithm(ctx, keyID, commonName, alias, notBefore, notAfter, extensions,
                                         kDefaultSelfSignedSignatureOID);
}

base::Result<std::string> SecurityClient::CreateSelfSignedWithAlgorithm(
    const base::Context& ctx, std::string_view keyID, std::string_view commonName, std::string_view alias,
    base::Time notBefore, base::Time notAfter, const std::vector<Extension>& extensions,
    std::string_view signatureOID) const {
    return callForID(
        ctx, "CreateSelfSignedCertificate",
        wire::createSelfSignedCertificate(keyID, commonName, alias, notBefore, notAfter, extensions, signatureOID),
        "CertificateID");
}

base::Result<Certificate> SecurityClient::UploadCertificate(const base::Context& ctx, base::ByteView der,
                                                            std::string_view alias, bool privateKeyRequired) const {
    Certificate c;
    auto r = call(ctx, "UploadCertificate", wire::uploadCertificate(der, alias, privateKeyRequired),
                  [&](const xml::Node& resp) -> base::Result<void> {
                      // KeyID may stay empty; only a missing CertificateID fails the upload.
                      c.ID = wire::childText(resp, "CertificateID");
                      c.KeyID = wire::childText(resp, "KeyID");
                      return {};
                  });
    if (!r) return base::fail(r.error());
    if (c.ID.empty()) return base::fail("UploadCertificate returned no CertificateID");
    // Alias and Content come from the request, not from the reply, so the result holds exactly the
    // uploaded DER.
    c.Alias = alias;
    c.Content.assign(der.begin(), der.end());
    return c;
}

base::Result<std::vector<Certificate>> SecurityClient::GetCertificates(const base::Context& ctx) const {
    std::vector<Certificate> out;
    auto r = call(ctx, "GetAllCertificates", wire::empty("GetAllCertificates"),
                  [&](const xml::Node& resp) -> base::Result<void> {
                      auto d = wire::decodeCertificates(resp);
                      if (!d) return base::fail(d.error());
                      out = std::move(*d);
                      return {};
                  });
    if (!r) return base::fail(r.error());
    return out;
}

base::Result<Certificate> SecurityClient::GetCertificate(const base::Context& ctx,
                                                         std::string_view certificateID) const {
    Certificate out;
    auto r = call(ctx, "GetCertificate", wire::certificateID("GetCertificate", certificateID),
                  [&](const xml::Node& resp) -> base::Result<void> {
                      auto d = wire::decodeCertificateResponse(resp);
                      if (!d) return base::fail(d.error());
                      out = std::move(*d);
                      return {};
                  });
    if (!r) return base::fail(r.error());
    return out;
}

base::Result<void> SecurityClient::DeleteCertificate(const base::Context& ctx, std::string_view certificateID) const {
    return call(ctx, "DeleteCertificate", wire::certificateID("DeleteCertificate", certificateID), ignoreResponse);
}

base::Result<std::vector<Path>> SecurityClient::GetPaths(const base::Context& ctx) const {
    // One GetAllCertificationPaths exchange, then one GetCertificationPath per ID; N paths cost N
    // + 1 exchanges.
    auto ids = callForPathIDs(ctx, "GetAllCertificationPaths");
    if (!ids) return base::fail(ids.error());
    std::vector<Path> out;
    for (const auto& id : *ids) {
        auto p = GetPath(ctx, id);
        // Paths read before the failure are dropped with it.
        if (!p) return base::fail(p.error());
        out.push_back(std::move(*p));
    }
    return out;
}

base::Result<Path> SecurityClient::GetPath(const base::Context& ctx, std::string_view pathID) const {
    // An empty Body reads as a path without alias and certificates.
    Path out;
    // Preset so the result names the asked path even when no response handler runs; decodePath is
    // given pathID as well.
    out.ID = pathID;
    auto r = call(ctx, "GetCertificationPath", wire::pathID("GetCertificationPath", pathID),
                  [&](const xml::Node& resp) -> base::Result<void> {
                      out = wire::decodePath(resp, pathID);
                      return {};
                  });
    if (!r) return base::fail(r.error());
    return out;
}

base::Result<std::string> SecurityClient::CreatePath(const base::Context& ctx,
                                                     const std::vector<std::string>& certificateIDs,
                                                     std::string_view alias) const {
    // Path IDs are sent in the given order, leaf first as the header asks.
    return callForID(ctx, "CreateCertificationPath", wire::createCertificationPath(certificateIDs, alias),
                     "CertificationPathID");
}

base::Result<void> SecurityClient::DeletePath(const base::Context& ctx, std::string_view pathID) const {
    return call(ctx, "DeleteCertificationPath", wire::pathID("DeleteCertificationPath", pathID), ignoreResponse);
}

base::Result<std::vector<std::string>> SecurityClient::AssignedPaths(const base::Context& ctx) const {
    // Returns only IDs; use GetPath to read each assigned path.
    return callForPathIDs(ctx, "GetAssignedServerCertificates");
}

base::Result<void> SecurityClient::AddAssignment(const base::Context& ctx, std::string_view pathID) const {
    return call(ctx, "AddServerCertificateAssignment", wire::pathID("AddServerCertificateAssignment", pathID),
                ignoreResponse);
}

base::Result<void> SecurityClient::ReplaceAssignment(const base::Context& ctx, std::string_view oldPathID,
                                                     std::string_view newPathID) const {
    // Swaps the TLS server path in one exchange rather than a remove followed by an add.
    return call(ctx, "ReplaceServerCertificateAssignment",
                wire::replaceServerCertificateAssignment(oldPathID, newPathID), ignoreResponse);
}

base::Result<void> SecurityClient::RemoveAssignment(const base::Context& ctx, std::string_view pathID) const {
    return call(ctx, "RemoveServerCertificateAssignment", wire::pathID("RemoveServerCertificateAssignment", pathID),
                ignoreResponse);
}

base::Result<std::vector<std::string>> SecurityClient::AssignedMediaSigningPaths(const base::Context& ctx) const {
    // Same ID list shape as AssignedPaths, read from the media signing assignments instead.
    return callForPathIDs(ctx, "GetAssignedMediaSigningCertificates");
}

base::Result<void> SecurityClient::AddMediaSigningAssignment(const base::Context& ctx, std::string_view pathID) const {
    return call(ctx, "AddMediaSigningCertificateAssignment",
                wire::pathID("AddMediaSigningCertificateAssignment", pathID), ignoreResponse);
}

base::Result<void> SecurityClient::RemoveMediaSigningAssignment(const base::Context& ctx,
                                                                std::string_view pathID) const {
    return call(ctx, "RemoveMediaSigningCertificateAssignment",
                wire::pathID("RemoveMediaSigningCertificateAssignment", pathID), ignoreResponse);
}

}  // namespace onvif
