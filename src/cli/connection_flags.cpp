// SPDX-License-Identifier: Apache-2.0
#include "cli/connection_flags.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "base/text.h"
#include "credentials/credentials.h"
#include "trust/certificate.h"

namespace cli {

namespace {

// Reads the whole file in binary mode, so no byte of a password or certificate is changed on the
// way in. A file that opens but then fails mid-read is reported without the system's reason.
base::Result<std::string> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return base::fail(fmt::format("open {}: {}", base::quote(path), std::strerror(errno)));
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return base::fail(fmt::format("read {}", base::quote(path)));
    return content;
}

// Returns the first source that yields a value: the password file, then the environment variable,
// then the vault, then a prompt without echo. An unreadable password file is returned as an error
// at once instead of falling through. Any vault failure moves on to the prompt.
std::expected<std::string, Failure> password(const base::Context& ctx, const Io& io, const ConnectionFlags& flags,
                                             std::string_view deviceURL, std::string_view username) {
    if (!flags.passwordFile.empty()) {
        auto content = readFile(flags.passwordFile);
        if (!content) return std::unexpected(base::Error::wrap("read password file", content.error()));
        // Only the line ending an editor adds; other white space may belong to the password.
        if (content->ends_with("\n")) content->pop_back();
        // This runs after the line feed is dropped, so "pw\r\n" becomes "pw\r" and then "pw". A
        // lone trailing "\r" is dropped too.
        if (content->ends_with("\r")) content->pop_back();
        return content;
    }
    // An empty variable counts as unset, so an exported but blank value still leads on to the
    // vault and the prompt.
    if (io.env) {
        if (auto value = io.env(kPasswordVariable); value && !value->empty()) return *value;
    }
    // The lookup gets its own short timeout on top of ctx, so a keyring that waits on an unseen
    // unlock prompt gives up and the prompt below is still reached.
    if (auto stored = credentials::Load(ctx.withTimeout(credentials::kLookupTimeout), deviceURL, username))
        return *stored;
    // Without a prompt function no source is left, and the result is a usage failure rather than
    // an operation failure. A prompt error, such as cancellation, is passed on unchanged.
    if (io.promptSecret) {
        auto typed = io.promptSecret(ctx, fmt::format("Password for {} at {}: ", username, deviceURL));
        if (!typed) return std::unexpected(typed.error());
        return std::move(*typed);
    }
    return std::unexpected(
        usageFailure(fmt::format("no camera password: use --password-file, the {} environment variable or the OS "
                                 "credential vault, or run on a terminal to be asked",
                                 kPasswordVariable)));
}

// A pin file takes priority over the vault. An empty byte string means no pin is known, and the
// caller stores it as an empty PinDER.
base::Result<base::Bytes> pin(const base::Context& ctx, const ConnectionFlags& flags, std::string_view deviceURL,
                              std::string_view username) {
    if (!flags.pinFile.empty()) {
        auto content = readFile(flags.pinFile);
        if (!content) return base::wrapFail("read pin file", content.error());
        auto certificates = trust::ParseCertificates(base::asBytes(*content));
        if (!certificates) return base::wrapFail("read pin file", certificates.error());
        // Zero certificates, or a PEM chain with a leaf and an intermediate, fail here. The chain
        // case reports "found 2".
        if (certificates->size() != 1)
            return base::fail(fmt::format("read pin file: expected one certificate, found {}", certificates->size()));
        return std::move(certificates->front());
    }
    // As with the password, any vault failure counts as no stored pin rather than an error.
    if (auto stored = credentials::LoadPin(ctx.withTimeout(credentials::kLookupTimeout), deviceURL, username))
        return *stored;
    return base::Bytes{};
}

}  // namespace

// The options write straight into flags, so flags must outlive parsing. The parser only checks
// that the URL and username are present; values made only of blanks are rejected later, in
// resolveConnection.
void addConnectionFlags(CLI::App& command, ConnectionFlags& flags) {
    command.add_option("--device-url", flags.deviceURL, "Device service URL of the camera, for example https://cam1")
        ->required();
    command.add_option("--username", flags.username, "Camera username")->required();
    command.add_option("--password-file", flags.passwordFile,
                       "File holding the camera password (otherwise $ORBELIN_VESTREL_PASSWORD, the OS credential "
                       "vault, or a prompt)");
    command.add_option("--pin-file", flags.pinFile,
                       "The accepted camera certificate, PEM or DER (otherwise the pin saved in the vault)");
}

// Validation runs first, then the password and then the pin. A missing password therefore stops
// before the pin file is read. The trimmed values, not the raw flags, key both vault lookups.
std::expected<workflow::Options, Failure> resolveConnection(const base::Context& ctx, const Io& io,
                                                            const ConnectionFlags& flags) {
    // Trimmed like the desktop's form, so both find the same vault entries.
    const std::string deviceURL(base::trimSpace(flags.deviceURL));
    const std::string username(base::trimSpace(flags.username));
    // A URL of only blanks passes the parser's required check but becomes empty after trimming.
    if (deviceURL.empty()) return std::unexpected(usageFailure("--device-url must not be empty"));
    // As the desktop's form: a username of blanks is no username.
    if (username.empty()) return std::unexpected(usageFailure("--username must not be empty"));

    workflow::Options options;
    options.DeviceURL = deviceURL;
    options.Username = username;
    auto secret = password(ctx, io, flags, deviceURL, username);
    if (!secret) return std::unexpected(secret.error());
    options.Password = std::move(*secret);
    auto pinned = pin(ctx, flags, deviceURL, username);
    if (!pinned) return std::unexpected(pinned.error());
    options.PinDER = std::move(*pinned);
    return options;
}

}  // namespace cli
