// SPDX-License-Identifier: Apache-2.0
// The credential vault operations the desktop uses, as replaceable functions so that widget tests
// can run without a Secret Service. Free of Qt.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"

namespace app {

struct Vault {
    std::function<base::Result<std::string>(const base::Context&, std::string_view deviceURL,
                                            std::string_view username)>
        load;
    std::function<base::Result<base::Bytes>(const base::Context&, std::string_view deviceURL,
                                            std::string_view username)>
        loadPin;
    std::function<base::Result<void>(const base::Context&, std::string_view deviceURL, std::string_view username,
                                     std::string_view password)>
        save;
    std::function<base::Result<void>(const base::Context&, std::string_view deviceURL, std::string_view username,
                                     base::ByteView pinDER)>
        savePin;
};

// The OS credential vault (the credentials library).
[[nodiscard]] Vault systemVault();

// Stores the pin under (deviceURL, username), then under (httpsURL, username) when httpsURL is set
// and differs from deviceURL. Stops at, and returns, the first failure.
[[nodiscard]] base::Result<void> savePinForEndpoints(const base::Context& ctx, const Vault& vault,
                                                     std::string_view deviceURL, std::string_view httpsURL,
                                                     std::string_view username, base::ByteView pinDER);

}  // namespace app
