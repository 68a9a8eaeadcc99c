// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace net {

// One "Digest" challenge of a WWW-Authenticate header (RFC 7616), parameters as sent.
struct DigestChallenge {
    std::string realm;
    std::string nonce;
    std::string opaque;
    std::string algorithm;         // empty means MD5
    std::vector<std::string> qop;  // empty: the legacy RFC 2069 form
    bool stale = false;
    bool userhash = false;
    bool hasOpaque = false;
};

// Parses every Digest challenge of one WWW-Authenticate header value; other schemes are skipped.
// Tolerates what cameras send: any letter case in names, quoted or bare values, missing commas
// between parameters, quoted algorithm names and spaces in the qop list. A challenge without a
// nonce is dropped.
[[nodiscard]] std::vector<DigestChallenge> ParseDigestChallenges(std::string_view header);

struct DigestCredentials {
    std::string username;
    std::string password;
};

// True when the challenge names an algorithm and qop this client can answer.
[[nodiscard]] bool DigestSupported(const DigestChallenge& challenge);

// Picks the strongest challenge this client can answer (SHA-256 over MD5); -1 when none.
[[nodiscard]] int ChooseDigestChallenge(const std::vector<DigestChallenge>& challenges);

// The Authorization header value answering `challenge` for one request (nonce count 1).
// `uri` is the request target; `body` is hashed only for qop auth-int; `cnonce` is the client nonce.
[[nodiscard]] base::Result<std::string> DigestAuthorization(const DigestChallenge& challenge,
                                                            const DigestCredentials& credentials,
                                                            std::string_view method, std::string_view uri,
                                                            std::string_view body, std::string_view cnonce);

}  // namespace net
