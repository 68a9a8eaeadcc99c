// SPDX-License-Identifier: Apache-2.0
#include "base/url.h"

#include <optional>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <fmt/format.h>

#include "base/text.h"

namespace base {

namespace {

// The authority as written: after "//" up to the first '/', '?' or '#'. Checked independently of the
// URL library, which accepts "host:port/" by moving the non-numeric port into the path.
std::optional<std::string_view> rawAuthority(std::string_view text, std::string_view scheme) {
    std::size_t pos = scheme.empty() ? 0 : scheme.size() + 1;
    if (text.substr(pos, 2) != "//") return std::nullopt;
    pos += 2;
    const auto end = text.find_first_of("/?#", pos);
    return text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
}

// Returns the port together with its leading colon, or an empty view when there is no colon or the
// IPv6 bracket is unclosed. Everything up to the last '@' is userinfo and is dropped. The colon
// search starts at the closing ']', so "[fe80::1]:80" yields ":80", not a colon inside the
// address.
std::string_view portOf(std::string_view authority) {
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::size_t from = 0;
    if (!authority.empty() && authority.front() == '[') {
        from = authority.find(']');
        if (from == std::string_view::npos) return {};
    }
    const auto colon = authority.find(':', from);
    return colon == std::string_view::npos ? std::string_view{} : authority.substr(colon);
}

}  // namespace

Result<Url> parseUrl(std::string_view text) {
    // Accepts both absolute URLs and relative references, so a bare path parses too.
    auto parsed = boost::urls::parse_uri_reference(boost::core::string_view(text.data(), text.size()));
    if (!parsed) return fail(fmt::format("parse {}: {}", quote(text), parsed.error().message()));
    const boost::urls::url_view& v = *parsed;
    // The library's authority must equal the text as written, and every character of the port
    // after its colon must be a digit. "cam:8x" yields ":8x", and the search from index 1 finds
    // 'x', so it fails. A lone ":" has nothing to search and passes with an empty port.
    if (v.has_authority()) {
        const auto auth = rawAuthority(text, std::string_view(v.scheme().data(), v.scheme().size()));
        const auto port = auth ? portOf(*auth) : std::string_view{};
        if (!auth || std::string_view(v.encoded_authority().data(), v.encoded_authority().size()) != *auth ||
            port.find_first_not_of("0123456789", 1) != std::string_view::npos)
            return fail(fmt::format("parse {}: invalid port {} after host", quote(text), quote(port)));
    }
    Url u;
    // Only the scheme is normalized. Userinfo, path, query and fragment keep their
    // percent-encoding as written.
    u.scheme = toLowerASCII(std::string_view(v.scheme().data(), v.scheme().size()));
    u.hasAuthority = v.has_authority();
    u.hasUserInfo = v.has_userinfo();
    if (u.hasUserInfo) u.userInfo = std::string(v.encoded_userinfo());
    if (u.hasAuthority) {
        u.host = v.host_address();
        // "cam:" has a port that is empty, so port stays empty, the same as when the port is
        // absent.
        if (v.has_port()) u.port = std::string(v.port());
    }
    u.path = std::string(v.encoded_path());
    u.hasQuery = v.has_query();
    if (u.hasQuery) u.rawQuery = std::string(v.encoded_query());
    u.hasFragment = v.has_fragment();
    if (u.hasFragment) u.fragment = std::string(v.encoded_fragment());
    return u;
}

std::string joinHostPort(std::string_view host, std::string_view port) {
    // Any colon in the host is taken as IPv6 and bracketed: ("fe80::1", "80") gives
    // "[fe80::1]:80".
    if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
    return fmt::format("{}:{}", host, port);
}

std::string Url::hostPort() const {
    // Re-brackets a colon-bearing host, which the parser stored without brackets. An empty port
    // leaves no trailing colon, so "camera" stays "camera".
    std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    if (!port.empty()) out += ":" + port;
    return out;
}

std::string Url::toString() const {
    std::string out;
    if (!scheme.empty()) out += scheme + ":";
    if (hasAuthority) {
        out += "//";
        if (hasUserInfo) out += userInfo + "@";
        out += hostPort();
        // Without this slash, a path such as "x" would run into the host ("//camx"). With it the
        // result is "//cam/x".
        if (!path.empty() && path.front() != '/') out += '/';
    }
    out += path;
    if (hasQuery) out += "?" + rawQuery;
    if (hasFragment) out += "#" + fragment;
    return out;
}

}  // namespace base
