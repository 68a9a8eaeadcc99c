// SPDX-License-Identifier: Apache-2.0
#include "net/digest.h"

#include <array>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "base/bytes.h"
#include "base/encoding.h"
#include "base/text.h"
#include "net/openssl_error.h"

namespace net {

namespace {

// Line breaks count as blanks, so a header value spanning lines still tokenises.
bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// A small cursor over one header value.
class Lexer {
  public:
    explicit Lexer(std::string_view s) : m_s(s) {}

    bool atEnd() const { return m_i >= m_s.size(); }
    // Returns '\0' at the end so callers can compare without a bounds check.
    char peek() const { return atEnd() ? '\0' : m_s[m_i]; }
    void skipBlanks() {
        while (!atEnd() && isBlank(m_s[m_i])) ++m_i;
    }
    // Also skips empty list elements such as ", ,".
    void skipSeparators() {
        while (!atEnd() && (isBlank(m_s[m_i]) || m_s[m_i] == ',')) ++m_i;
    }
    void skipOne() { ++m_i; }
    // Empty when the cursor sits on '=', ',', a quote or a blank; ParseDigestChallenges handles
    // that case.
    std::string_view token() {
        const std::size_t start = m_i;
        while (!atEnd() && !isBlank(m_s[m_i]) && m_s[m_i] != ',' && m_s[m_i] != '=' && m_s[m_i] != '"') ++m_i;
        return m_s.substr(start, m_i - start);
    }
    // A quoted string (backslash escapes; an unterminated one runs to the end) or a bare word.
    std::string value() {
        std::string out;
        if (peek() == '"') {
            ++m_i;
            while (!atEnd() && m_s[m_i] != '"') {
                // A backslash takes the next character literally, so "a\"b" yields a"b; a
                // backslash as the last character is kept as is.
                if (m_s[m_i] == '\\' && m_i + 1 < m_s.size()) ++m_i;
                out += m_s[m_i++];
            }
            if (!atEnd()) ++m_i;
            return out;
        }
        while (!atEnd() && !isBlank(m_s[m_i]) && m_s[m_i] != ',') out += m_s[m_i++];
        return out;
    }
    // pos and seek let the parser look ahead for '=' and then step back.
    std::size_t pos() const { return m_i; }
    void seek(std::size_t p) { m_i = p; }

  private:
    std::string_view m_s;
    std::size_t m_i = 0;
};

// Splits on commas, then on blanks, lowercasing each value: "Auth, auth-int" gives {"auth",
// "auth-int"}.
std::vector<std::string> qopList(std::string_view v) {
    std::vector<std::string> out;
    for (auto& piece : base::split(v, ",")) {
        for (auto& word : base::fields(piece)) out.push_back(base::toLowerASCII(word));
    }
    return out;
}

// Unknown names are ignored and a repeated name overwrites the earlier value. hasOpaque tells an
// empty opaque from an absent one, so opaque="" is still echoed.
void apply(DigestChallenge& c, const std::string& name, std::string value) {
    if (name == "realm")
        c.realm = std::move(value);
    else if (name == "nonce")
        c.nonce = std::move(value);
    else if (name == "opaque") {
        c.opaque = std::move(value);
        c.hasOpaque = true;
    } else if (name == "algorithm")
        c.algorithm = std::string(base::trimSpace(value));
    else if (name == "qop")
        c.qop = qopList(value);
    else if (name == "stale")
        c.stale = base::equalFoldASCII(base::trimSpace(value), "true");
    else if (name == "userhash")
        c.userhash = base::equalFoldASCII(base::trimSpace(value), "true");
}

enum class Algo { None, Md5, Sha256 };

struct AlgoChoice {
    Algo algo = Algo::None;
    bool sess = false;
};

// Case-insensitive; an empty name means MD5, and an unknown name gives None, which makes the
// challenge unsupported.
AlgoChoice algorithmOf(std::string_view name) {
    if (name.empty() || base::equalFoldASCII(name, "MD5")) return {Algo::Md5, false};
    if (base::equalFoldASCII(name, "MD5-sess")) return {Algo::Md5, true};
    if (base::equalFoldASCII(name, "SHA-256")) return {Algo::Sha256, false};
    if (base::equalFoldASCII(name, "SHA-256-sess")) return {Algo::Sha256, true};
    return {};
}

// Exact match; the values were already lowercased by the parser.
bool hasQop(const DigestChallenge& c, std::string_view q) {
    for (const auto& v : c.qop)
        if (v == q) return true;
    return false;
}

// Anything but Sha256 uses MD5; callers reject None first. The result is lowercase hex, 32
// characters for MD5 and 64 for SHA-256.
base::Result<std::string> hashHex(Algo algo, std::string_view data) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned int len = 0;
    const EVP_MD* type = algo == Algo::Sha256 ? EVP_sha256() : EVP_md5();
    ERR_clear_error();
    if (EVP_Digest(data.data(), data.size(), md.data(), &len, type, nullptr) != 1) {
        return base::fail(fmt::format("digest hash: {}", detail::drainOpenSslErrors("message digest failed")));
    }
    return base::hexLower(base::ByteView(md.data(), len));
}

// Escapes quotes and backslashes: a"b becomes "a\"b".
std::string quotedValue(std::string_view v) {
    std::string out = "\"";
    for (char c : v) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

}  // namespace

// A word followed by '=' is a parameter of the open challenge, but only inside a Digest one; a
// lone word starts a new scheme. `Basic realm="x", Digest realm="r", nonce="n"` yields one
// challenge.
std::vector<DigestChallenge> ParseDigestChallenges(std::string_view header) {
    std::vector<DigestChallenge> out;
    Lexer lx(header);
    bool inDigest = false;
    DigestChallenge cur;
    std::string lastParam;
    // Only Digest challenges with a nonce are kept; the state is reset either way.
    const auto finish = [&] {
        if (inDigest && !cur.nonce.empty()) out.push_back(std::move(cur));
        cur = DigestChallenge{};
        lastParam.clear();
    };
    while (true) {
        lx.skipSeparators();
        if (lx.atEnd()) break;
        const std::string_view tok = lx.token();
        if (tok.empty()) {
            // A stray '=' or quote: step over it (and a quoted run) so parsing always advances.
            if (lx.peek() == '"')
                (void)lx.value();
            else
                lx.skipOne();
            continue;
        }
        const std::size_t afterToken = lx.pos();
        lx.skipBlanks();
        if (lx.peek() == '=') {
            lx.skipOne();
            lx.skipBlanks();
            std::string value = lx.value();
            if (inDigest) {
                lastParam = base::toLowerASCII(tok);
                apply(cur, lastParam, std::move(value));
            }
            continue;
        }
        // Steps back to just after the word so the checks below see the character that follows it.
        lx.seek(afterToken);
        // A lone word right after qop is another qop value of an unquoted list ("qop=auth,auth-int").
        if (inDigest && lastParam == "qop" && (lx.atEnd() || lx.peek() == ',')) {
            cur.qop.push_back(base::toLowerASCII(tok));
            continue;
        }
        // Any other lone word, such as "Basic" or "Digest", closes the open challenge.
        finish();
        inDigest = base::equalFoldASCII(tok, "Digest");
    }
    finish();
    return out;
}

bool DigestSupported(const DigestChallenge& c) {
    if (algorithmOf(c.algorithm).algo == Algo::None) return false;
    // Supported means a known algorithm and either no qop or one of auth and auth-int.
    return c.qop.empty() || hasQop(c, "auth") || hasQop(c, "auth-int");
}

int ChooseDigestChallenge(const std::vector<DigestChallenge>& challenges) {
    int best = -1;
    int bestScore = 0;
    for (std::size_t i = 0; i < challenges.size(); ++i) {
        if (!DigestSupported(challenges[i])) continue;
        // SHA-256 (plain or -sess) scores 2 and MD5 scores 1; the strict comparison keeps the
        // earliest of equal scores, so [MD5, SHA-256, SHA-256-sess] gives 1. -1 means none is
        // supported.
        const int score = algorithmOf(challenges[i].algorithm).algo == Algo::Sha256 ? 2 : 1;
        if (score > bestScore) {
            best = static_cast<int>(i);
            bestScore = score;
        }
    }
    return best;
}

base::Result<std::string> DigestAuthorization(const DigestChallenge& c, const DigestCredentials& cred,
                                              std::string_view method, std::string_view uri, std::string_view body,
                                              std::string_view cnonce) {
    if (!DigestSupported(c)) {
        return base::fail(fmt::format("digest: unsupported challenge (algorithm {}, qop {})", base::quote(c.algorithm),
                                      base::quote(base::join(c.qop, ","))));
    }
    const AlgoChoice algo = algorithmOf(c.algorithm);
    const auto H = [&](std::string_view data) { return hashHex(algo.algo, data); };

    auto ha1 = H(fmt::format("{}:{}:{}", cred.username, c.realm, cred.password));
    if (!ha1) return ha1;
    // In -sess mode HA1 becomes H(H(user:realm:password):nonce:cnonce).
    if (algo.sess) {
        ha1 = H(fmt::format("{}:{}:{}", *ha1, c.nonce, cnonce));
        if (!ha1) return ha1;
    }
    // auth is preferred when both are offered; with no qop offered, the response leaves out nc and
    // cnonce.
    const std::string qop = c.qop.empty() ? "" : (hasQop(c, "auth") ? "auth" : "auth-int");
    base::Result<std::string> ha2;
    if (qop == "auth-int") {
        auto bodyHash = H(body);
        if (!bodyHash) return bodyHash;
        ha2 = H(fmt::format("{}:{}:{}", method, uri, *bodyHash));
    } else {
        ha2 = H(fmt::format("{}:{}", method, uri));
    }
    if (!ha2) return ha2;
    // The nonce count is always 1, and the caller supplies cnonce.
    constexpr std::string_view nc = "00000001";
    auto response = qop.empty() ? H(fmt::format("{}:{}:{}", *ha1, c.nonce, *ha2))
                                : H(fmt::format("{}:{}:{}:{}:{}:{}", *ha1, c.nonce, nc, cnonce, qop, *ha2));
    if (!response) return response;

    std::string user = cred.username;
    // With userhash the name sent is H(username:realm), not the name itself.
    if (c.userhash) {
        auto hashed = H(fmt::format("{}:{}", cred.username, c.realm));
        if (!hashed) return hashed;
        user = *hashed;
    }
    std::string out = fmt::format("Digest username={}, realm={}, nonce={}, uri={}", quotedValue(user),
                                  quotedValue(c.realm), quotedValue(c.nonce), quotedValue(uri));
    // The algorithm is echoed unquoted, exactly as the challenge spelled it, and only when it
    // named one.
    if (!c.algorithm.empty()) out += fmt::format(", algorithm={}", c.algorithm);
    out += fmt::format(", response={}", quotedValue(*response));
    if (c.hasOpaque) out += fmt::format(", opaque={}", quotedValue(c.opaque));
    if (!qop.empty()) out += fmt::format(", qop={}, nc={}, cnonce={}", qop, nc, quotedValue(cnonce));
    if (c.userhash) out += ", userhash=true";
    return out;
}

}  // namespace net
