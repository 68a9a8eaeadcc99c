// SPDX-License-Identifier: Apache-2.0
#include "credentials/credentials.h"

#include "base/encoding.h"
#include "credentials/vault.h"

namespace credentials {

// The zero byte keeps the fields apart, so ("ab", "c") and ("a", "bc") produce different digests.
std::string account(std::string_view deviceURL, std::string_view username) {
    std::string data;
    data.reserve(deviceURL.size() + 1 + username.size());
    data.append(deviceURL).push_back('\0');
    data.append(username);
    return base::sha256Hex(base::asBytes(data));
}

base::Result<void> Save(const base::Context& ctx, std::string_view deviceURL, std::string_view username,
                        std::string_view password) {
    // The password bytes are stored unchanged, with no trimming or encoding.
    return Set(ctx, kPasswordService, account(deviceURL, username), base::asBytes(password));
}

base::Result<std::string> Load(const base::Context& ctx, std::string_view deviceURL, std::string_view username) {
    auto value = Get(ctx, kPasswordService, account(deviceURL, username));
    if (!value) return base::fail(value.error());
    return base::toString(*value);
}

base::Result<void> SavePin(const base::Context& ctx, std::string_view deviceURL, std::string_view username,
                           base::ByteView pinDER) {
    // The DER is kept as Base64 text, and LoadPin decodes it again.
    const std::string text = base::base64Encode(pinDER);
    return Set(ctx, kPinService, account(deviceURL, username), base::asBytes(text));
}

base::Result<base::Bytes> LoadPin(const base::Context& ctx, std::string_view deviceURL, std::string_view username) {
    auto value = Get(ctx, kPinService, account(deviceURL, username));
    if (!value) return base::fail(value.error());
    // An entry that is not valid Base64 fails here, not later when the certificate is compared.
    return base::base64Decode(base::toString(*value));
}

base::Result<void> SavePinForEndpoints(const base::Context& ctx, std::string_view deviceURL, std::string_view httpsURL,
                                       std::string_view username, base::ByteView pinDER,
                                       const SavePinFunction& savePin) {
    // The device URL is saved first. If that fails, the HTTPS URL is never written.
    if (auto saved = savePin(ctx, deviceURL, username, pinDER); !saved) return saved;
    if (httpsURL.empty() || httpsURL == deviceURL) return {};
    return savePin(ctx, httpsURL, username, pinDER);
}

}  // namespace credentials
