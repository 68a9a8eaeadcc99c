// SPDX-License-Identifier: Apache-2.0
// Camera passwords and accepted certificate pins in the OS credential vault (the Secret Service),
// keyed by a digest of device URL and username so the vault never shows which camera or user an
// entry belongs to. No secret is ever logged.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"

namespace credentials {

inline constexpr std::string_view kPasswordService = "Orbelin Vestrel";
inline constexpr std::string_view kPinService = "Orbelin Vestrel certificate pins";

// How long the front ends wait for a vault read before treating it as nothing stored: a reachable
// keyring waiting on an unlock prompt nobody sees must not hang the window or a script that asked.
inline constexpr auto kLookupTimeout = std::chrono::seconds(5);

// The error kinds callers react to:
// - no entry stored: err.is(base::ErrorKind::NotFound);
// - no Secret Service reachable (no session bus, no keyring daemon): err.is(errVaultUnavailable()).
//   It is reported at once, so a caller can treat it as "nothing stored" without waiting.
[[nodiscard]] const base::Error& errVaultUnavailable();

// Every operation blocks until the Secret Service answers or the context ends (a locked keyring may
// show the desktop's unlock prompt and wait for it); any thread may call them.

// SHA-256 over the device URL, one zero byte and the username, as 64 lower-case hex digits. Both are
// used exactly as given.
[[nodiscard]] std::string account(std::string_view deviceURL, std::string_view username);

// Stores the password as typed; overwrites an earlier entry.
[[nodiscard]] base::Result<void> Save(const base::Context& ctx, std::string_view deviceURL, std::string_view username,
                                      std::string_view password);
[[nodiscard]] base::Result<std::string> Load(const base::Context& ctx, std::string_view deviceURL,
                                             std::string_view username);
// Stores the pin DER as one line of standard Base64; overwrites an earlier entry.
[[nodiscard]] base::Result<void> SavePin(const base::Context& ctx, std::string_view deviceURL,
                                         std::string_view username, base::ByteView pinDER);
// Fails with the Base64 decoder's error when the stored text is not valid Base64.
[[nodiscard]] base::Result<base::Bytes> LoadPin(const base::Context& ctx, std::string_view deviceURL,
                                                std::string_view username);

// Stores an accepted pin for every URL the operator may reach the camera by: under (deviceURL,
// username), then under (httpsURL, username) when httpsURL is set and differs. Stops at, and
// returns, the first failure. `savePin` is SavePin unless a front end's tests replace the vault.
using SavePinFunction = std::function<base::Result<void>(const base::Context&, std::string_view deviceURL,
                                                         std::string_view username, base::ByteView pinDER)>;
[[nodiscard]] base::Result<void> SavePinForEndpoints(const base::Context& ctx, std::string_view deviceURL,
                                                     std::string_view httpsURL, std::string_view username,
                                                     base::ByteView pinDER, const SavePinFunction& savePin = SavePin);

}  // namespace credentials
