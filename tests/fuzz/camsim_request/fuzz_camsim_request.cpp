// SPDX-License-Identifier: Apache-2.0
// Feeds requests to the simulated camera's handler without sockets. The first byte picks the mode:
// 0 a raw HTTP body; 1 the bytes as the SOAP Body content behind a valid token, which reaches every
// operation's argument parsing; 2 the bytes as an HTTP Digest Authorization header.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/manual_clock.h"
#include "camsim/impl.h"

namespace {

// One manual clock fixed at 2030-01-01 serves both cameras; tokenEnvelope writes the same instant
// as Created, so the token's time matches the camera's current time.
const base::ManualClock& clock() {
    static const base::ManualClock c(base::Time::fromCivil(2030, 1, 1));
    return c;
}

// The password "fuzz" is the one hashed into every token; media signing support and one identity
// assigned to TLS and media signing give the operations state to work on.
camsim::Scenario scenario(bool digest) {
    camsim::Scenario s;
    s.credentials.password = "fuzz";
    s.credentials.httpDigest = digest;
    s.capabilities.mediaSigning = true;
    s.capabilities.mediaSigningSupported = true;
    s.capabilities.userMediaSigningKeySupported = true;
    s.inventory.addIdentity("k1", "c1", "p1");
    s.inventory.tlsServerAssignments = {"p1"};
    s.inventory.mediaSigningAssignments = {"p1"};
    return s;
}

// Two cameras are built on the first call and kept for the whole run, one without and one with
// HTTP Digest; a failed inventory load traps at once.
camsim::Camera::Impl& camera(bool digest) {
    auto make = [](bool d) {
        auto* impl = new camsim::Camera::Impl(scenario(d), clock());
        if (!impl->loadInventory()) __builtin_trap();
        return impl;
    };
    static camsim::Camera::Impl* plain = make(false);
    static camsim::Camera::Impl* withDigest = make(true);
    return digest ? *withDigest : *plain;
}

// The PasswordDigest is Base64(SHA-1(nonce + Created + "fuzz")), the WS-Security UsernameToken
// form.
std::string tokenEnvelope(std::string_view body) {
    // The counter gives every envelope a distinct nonce: its value is written little-endian into
    // the first 8 of 16 bytes, so the third call yields 03 followed by fifteen zero bytes.
    static std::uint64_t counter = 0;
    base::Bytes nonce(16, 0);
    const std::uint64_t n = ++counter;
    for (int i = 0; i < 8; ++i) nonce[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
    const std::string created = "2030-01-01T00:00:00.000Z";
    base::Bytes material = nonce;
    material.insert(material.end(), created.begin(), created.end());
    for (char ch : std::string_view("fuzz")) material.push_back(static_cast<std::uint8_t>(ch));
    return fmt::format(
        R"(<Envelope xmlns="http://www.w3.org/2003/05/soap-envelope"><Header>)"
        R"(<Security xmlns="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd">)"
        R"(<UsernameToken><Username>admin</Username>)"
        R"(<Password Type="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordDigest">{}</Password>)"
        R"(<Nonce>{}</Nonce><Created xmlns="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd">{}</Created>)"
        R"(</UsernameToken></Security></Header><Body>{}</Body></Envelope>)",
        base::base64Encode(base::sha1(material)), base::base64Encode(nonce), created, body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Empty input has no mode byte, so it is skipped.
    if (size == 0) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    camsim::RequestContext rc;
    rc.localPort = 80;
    rc.target = "/onvif/device_service";
    // The first byte modulo 3 picks the mode; a byte of 7, for example, selects mode 1.
    switch (data[0] % 3) {
        // Mode 0 sends the bytes as the body with no Authorization header and no token.
        case 0:
            (void)camera(false).handle(rc, {}, rest);
            break;
        case 1:
            (void)camera(false).handle(rc, {}, tokenEnvelope(rest));
            break;
        // Mode 2 sends the bytes as the Authorization header to the Digest camera, behind a valid
        // token for GetAllKeys, so only the header varies.
        default:
            (void)camera(true).handle(
                rc, rest, tokenEnvelope(R"(<GetAllKeys xmlns="http://www.onvif.org/ver10/advancedsecurity/wsdl"/>)"));
    }
    return 0;
}
