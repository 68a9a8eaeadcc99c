// SPDX-License-Identifier: Apache-2.0
#include "app/vault.h"

#include "credentials/credentials.h"

namespace app {

// Each field is a captureless lambda that passes its arguments unchanged to the matching
// credentials function, so a test can replace any one field without touching the others.
Vault systemVault() {
    Vault v;
    v.load = [](const base::Context& ctx, std::string_view deviceURL, std::string_view username) {
        return credentials::Load(ctx, deviceURL, username);
    };
    v.loadPin = [](const base::Context& ctx, std::string_view deviceURL, std::string_view username) {
        return credentials::LoadPin(ctx, deviceURL, username);
    };
    v.save = [](const base::Context& ctx, std::string_view deviceURL, std::string_view username,
                std::string_view password) { return credentials::Save(ctx, deviceURL, username, password); };
    v.savePin = [](const base::Context& ctx, std::string_view deviceURL, std::string_view username,
                   base::ByteView pinDER) { return credentials::SavePin(ctx, deviceURL, username, pinDER); };
    return v;
}

// The two-endpoint rule lives in credentials::SavePinForEndpoints; passing vault.savePin routes
// every write through the given vault, so a test vault sees each store.
base::Result<void> savePinForEndpoints(const base::Context& ctx, const Vault& vault, std::string_view deviceURL,
                                       std::string_view httpsURL, std::string_view username, base::ByteView pinDER) {
    return credentials::SavePinForEndpoints(ctx, deviceURL, httpsURL, username, pinDER, vault.savePin);
}

}  // namespace app
