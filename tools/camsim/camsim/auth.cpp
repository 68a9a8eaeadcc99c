// SPDX-License-Identifier: Apache-2.0
// The camera's two authentication checks: WS-Security UsernameToken digests and HTTP Digest.

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "base/encoding.h"
#include "base/text.h"
#include "camsim/impl.h"

namespace camsim {
namespace {

// The Type attribute a UsernameToken Password must carry, compared after trimming; any other type,
// including plain text, is turned away before the nonce or digest is looked at.
constexpr std::string_view kPasswordDigestType =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordDigest";
// Sent in every challenge, required back unchanged in the response and hashed into HA1, so all
// three must agree.
constexpr std::string_view kRealm = "ONVIF camera";
// Cap on remembered UsernameToken nonces; when it is reached, the entry with the oldest Created
// time is dropped to make room.
constexpr std::size_t kMaxNonces = 4096;
// Cap on outstanding HTTP Digest nonces; eviction follows issue order, so a nonce stops working
// once 256 newer challenges have been issued after it.
constexpr std::size_t kMaxDigestNonces = 256;

// A length mismatch returns false at once; equal lengths go through CRYPTO_memcmp, whose running
// time does not depend on where the bytes first differ.
bool equalSecret(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Returns the digest as lowercase hex, e.g. 32 characters for "MD5" and 64 for "SHA256", or an
// empty string when the name is not found or hashing fails; callers treat empty as failure.
std::string hexDigest(const char* algorithm, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_MD* md = EVP_MD_fetch(nullptr, algorithm, nullptr);
    const bool ok = md && EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) == 1;
    // Called whether or not the fetch succeeded, so the algorithm object is released on every
    // path.
    EVP_MD_free(md);
    if (!ok) return {};
    return base::hexLower(base::ByteView(out, len));
}

// Parameters of an "Authorization: Digest ..." header; quoted values unescaped.
std::map<std::string, std::string> parseDigestParams(std::string_view text) {
    // Keys are lowercased and a repeated key keeps its last value; e.g. `username="bo\"b",
    // NC=00000001 ,qop=auth` yields username → bo"b, nc → 00000001, qop → auth.
    std::map<std::string, std::string> out;
    std::size_t i = 0;
    // Commas are skipped along with blanks, so separators and empty list items between parameters
    // are consumed here.
    auto skipSpace = [&] {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == ',')) ++i;
    };
    while (true) {
        skipSpace();
        if (i >= text.size()) break;
        const std::size_t keyStart = i;
        while (i < text.size() && text[i] != '=' && text[i] != ',' && text[i] != ' ') ++i;
        std::string key = base::toLowerASCII(text.substr(keyStart, i - keyStart));
        while (i < text.size() && text[i] == ' ') ++i;
        // A token with no '=' after it is discarded up to the next comma, and parsing resumes with
        // the following parameter.
        if (i >= text.size() || text[i] != '=') {
            while (i < text.size() && text[i] != ',') ++i;
            continue;
        }
        ++i;
        while (i < text.size() && text[i] == ' ') ++i;
        std::string value;
        if (i < text.size() && text[i] == '"') {
            ++i;
            while (i < text.size() && text[i] != '"') {
                // A backslash takes the next character literally; a lone backslash at the very end
                // is kept as is.
                if (text[i] == '\\' && i + 1 < text.size()) ++i;
                value += text[i++];
            }
            // Consumes the closing quote if present; an unterminated quoted value runs to the end
            // of the text.
            if (i < text.size()) ++i;
        } else {
            const std::size_t start = i;
            while (i < text.size() && text[i] != ',') ++i;
            // Unquoted values run to the next comma and lose surrounding blanks, so `nc=00000001 `
            // gives "00000001".
            value = std::string(base::trimSpace(text.substr(start, i - start)));
        }
        // An empty key, as from text beginning with '=', is dropped together with its value.
        if (!key.empty()) out[key] = std::move(value);
    }
    return out;
}

}  // namespace

// One nonce (16 random bytes, 32 hex characters) is issued per call with a count of 0 and offered
// in both a SHA-256 and an MD5 challenge; an empty list comes back if randomness fails, and the
// opaque value is neither stored nor checked later.
std::vector<std::string> Camera::Impl::digestChallenges() {
    auto random = base::randomBytes(16);
    auto opaque = base::randomBytes(8);
    if (!random || !opaque) return {};
    const std::string nonce = base::hexLower(*random);
    m_digestNonces[nonce] = 0;
    m_digestNonceOrder.push_back(nonce);
    // The order deque mirrors the map's insertion order, so the front is always the oldest nonce
    // to evict.
    while (m_digestNonceOrder.size() > kMaxDigestNonces) {
        m_digestNonces.erase(m_digestNonceOrder.front());
        m_digestNonceOrder.pop_front();
    }
    const std::string common =
        fmt::format("realm=\"{}\", qop=\"auth\", nonce=\"{}\", opaque=\"{}\"", kRealm, nonce, base::hexLower(*opaque));
    return {"Digest " + common + ", algorithm=SHA-256", "Digest " + common + ", algorithm=MD5"};
}

// Returns an empty string on success and otherwise a reason; parameters a client leaves out read
// as empty strings because the map's operator[] inserts them.
std::string Camera::Impl::checkDigest(std::string_view authorization, std::string_view target) {
    const auto trimmed = base::trimSpace(authorization);
    if (trimmed.empty()) return "no HTTP Digest authorization";
    // The scheme match ignores case but needs the trailing space, so "digest x" passes while a
    // bare "Digest" fails the length test.
    if (trimmed.size() < 7 || !base::equalFoldASCII(trimmed.substr(0, 7), "Digest ")) {
        return "authorization is not HTTP Digest";
    }
    auto p = parseDigestParams(trimmed.substr(7));
    const auto& cred = m_scenario.credentials;
    auto nonceIt = m_digestNonces.find(p["nonce"]);
    if (nonceIt == m_digestNonces.end()) return "unknown or expired Digest nonce";
    if (p["realm"] != kRealm) return "wrong Digest realm";
    if (p["uri"] != target) return "Digest uri does not match the request";
    if (p["qop"] != "auth") return "Digest qop must be auth";
    // No algorithm parameter means MD5; the value is uppercased, so "sha-256" is accepted as
    // SHA-256.
    const std::string algorithm = p.contains("algorithm") ? base::toUpperASCII(p["algorithm"]) : "MD5";
    const char* md = algorithm == "MD5" ? "MD5" : algorithm == "SHA-256" ? "SHA256" : nullptr;
    if (!md) return "unsupported Digest algorithm";
    unsigned long nc = 0;
    try {
        std::size_t used = 0;
        // nc is hexadecimal and must be consumed in full: "00000010" gives 16, "1g" is malformed,
        // and an empty value makes stoul throw, which also lands in the malformed branch.
        nc = std::stoul(p["nc"], &used, 16);
        if (used != p["nc"].size()) return "malformed Digest nonce count";
    } catch (...) {
        return "malformed Digest nonce count";
    }
    // The count must rise strictly above the last accepted one for this nonce, so after accepting
    // nc=2, both 2 and 1 are rejected while 3 passes.
    if (nc <= nonceIt->second) return "replayed Digest nonce count";
    // An unknown name is checked against the administrator's password, so it costs the same.
    const std::string* known = passwordOf(p["username"]);
    const std::string& password = known ? *known : cred.password;
    const std::string ha1 = hexDigest(md, p["username"] + ":" + std::string(kRealm) + ":" + password);
    // HA2 is always built with the method POST, so a response computed for any other method does
    // not match.
    const std::string ha2 = hexDigest(md, "POST:" + p["uri"]);
    const std::string expected =
        hexDigest(md, ha1 + ":" + p["nonce"] + ":" + p["nc"] + ":" + p["cnonce"] + ":auth:" + ha2);
    if (ha1.empty() || expected.empty()) return "Digest computation failed";
    // Compare the response before the user name so that a wrong name costs the same.
    const bool responseOk = equalSecret(base::toLowerASCII(p["response"]), expected);
    if (!responseOk || !known) return "wrong HTTP Digest credentials";
    // The count is stored only after full success, so failed attempts do not use up counts.
    nonceIt->second = nc;
    return {};
}

// Returns an empty string on success and otherwise a reason; usernameOut is filled as soon as a
// Username element exists, even when a later check fails.
std::string Camera::Impl::checkUsernameToken(const xml::Element& envelope, std::string& usernameOut) {
    const auto header = envelope.child("Header", xml::kSoapNs);
    if (!header) return "no SOAP header";
    xml::Element security;
    for (const auto& h : header.children("Security")) {
        // If several Security headers are in the WS-Security namespace, the last one is used.
        if (h.ns() == xml::kWsseNs) security = h;
    }
    if (!security) return "no WS-Security header";
    const auto token = security.child("UsernameToken");
    if (!token) return "no UsernameToken";
    const auto username = token.child("Username");
    const auto password = token.child("Password");
    const auto nonce = token.child("Nonce");
    const auto created = token.child("Created");
    if (username) usernameOut = username.value();
    if (!username || !password || !nonce || !created) return "incomplete UsernameToken";
    const auto type = password.attribute("Type");
    if (!type || base::trimSpace(*type) != kPasswordDigestType) return "password is not a PasswordDigest";

    const std::string nonceText = nonce.value();
    auto nonceBytes = base::base64Decode(nonceText);
    // A nonce that decodes to zero bytes is refused like one that does not decode.
    if (!nonceBytes || nonceBytes->empty()) return "nonce is not Base64";
    const std::string createdText = created.value();
    auto createdTime = base::parseRFC3339(createdText);
    if (!createdTime) {
        // xs:dateTime without a zone counts as UTC.
        createdTime = base::parseRFC3339(createdText + "Z");
        if (!createdTime) return "Created is not a date and time";
    }

    // The digest is checked before freshness and replay so that neither reveals anything to a
    // sender who does not know the password.
    const auto& cred = m_scenario.credentials;
    // Expected password is Base64(SHA-1(nonce bytes + Created exactly as sent + password)); the
    // Created text, not the parsed time, goes into the hash.
    base::Bytes material = *nonceBytes;
    material.insert(material.end(), createdText.begin(), createdText.end());
    const std::string* known = passwordOf(usernameOut);
    const std::string& secret = known ? *known : cred.password;
    material.insert(material.end(), secret.begin(), secret.end());
    const auto digest = base::sha1(material);
    const std::string expected = base::base64Encode(digest);
    // Compared with the Password element's text exactly, without trimming.
    const bool digestOk = equalSecret(password.value(), expected);
    if (!digestOk || !known) return "wrong username or password digest";

    const base::Time now = cameraNow();
    // off is Created minus camera time, checked in both directions; with a 5-minute window,
    // Created 4 minutes ahead passes and 6 minutes behind fails.
    const base::Duration off = *createdTime - now;
    const base::Duration window = cred.createdWindow;
    if (off > window || off < -window) return "Created is outside the accepted window";

    // Forget nonces that can no longer pass the window check.
    for (auto it = m_seenNonces.begin(); it != m_seenNonces.end();) {
        // The extra second keeps entries whose Created sits right on the window's edge, so a token
        // that can still pass is still caught as a replay.
        if (it->second < now - window - std::chrono::seconds(1))
            it = m_seenNonces.erase(it);
        else
            ++it;
    }
    // The key is re-encoded from the decoded bytes, so it depends on the bytes rather than on how
    // the sender wrote them.
    const std::string nonceKey = base::base64Encode(*nonceBytes);
    if (m_seenNonces.contains(nonceKey)) return "nonce was already used";
    if (m_seenNonces.size() >= kMaxNonces) {
        auto oldest = m_seenNonces.begin();
        // Linear scan for the oldest Created time, run only when the store is full.
        for (auto it = m_seenNonces.begin(); it != m_seenNonces.end(); ++it) {
            if (it->second < oldest->second) oldest = it;
        }
        m_seenNonces.erase(oldest);
    }
    // Stored with the token's Created time rather than the time of receipt, which is what the
    // pruning above compares against.
    m_seenNonces.emplace(nonceKey, *createdTime);
    return {};
}

}  // namespace camsim
