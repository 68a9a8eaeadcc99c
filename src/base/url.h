// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// A parsed absolute or relative URL reference, split into the parts the product reasons about.
// Texts are kept as written (percent-encoded) except the host, which is decoded and unbracketed.
struct Url {
    std::string scheme;  // lower-cased
    bool hasAuthority = false;
    bool hasUserInfo = false;
    std::string userInfo;
    std::string host;  // "fe80::1", never "[fe80::1]"
    std::string port;  // digits as written; empty when absent
    std::string path;
    bool hasQuery = false;
    std::string rawQuery;
    bool hasFragment = false;
    std::string fragment;

    // Host and port as they appear in the authority: "[fe80::1]:80", "camera", "camera:8080".
    [[nodiscard]] std::string hostPort() const;
    // The canonical text of the URL.
    [[nodiscard]] std::string toString() const;

    friend bool operator==(const Url&, const Url&) = default;
};

// Fails with `parse "<text>": <reason>`.
[[nodiscard]] Result<Url> parseUrl(std::string_view text);

// "host:port", with the host in square brackets when it contains a colon (IPv6).
[[nodiscard]] std::string joinHostPort(std::string_view host, std::string_view port);

}  // namespace base
