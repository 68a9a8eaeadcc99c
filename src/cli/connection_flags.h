// SPDX-License-Identifier: Apache-2.0
// The flags every camera subcommand shares, and where the password and the pin come from.
#pragma once

#include <string>

#include <CLI/CLI.hpp>

#include "base/context.h"
#include "base/error.h"
#include "cli/cli.h"
#include "cli/runner.h"
#include "workflow/options.h"

namespace cli {

inline constexpr std::string_view kPasswordVariable = "ORBELIN_VESTREL_PASSWORD";

struct ConnectionFlags {
    std::string deviceURL;
    std::string username;
    std::string passwordFile;
    std::string pinFile;
};

// --device-url, --username, --password-file and --pin-file. There is deliberately no flag that
// takes the password itself: arguments are visible to every user of the machine.
void addConnectionFlags(CLI::App& command, ConnectionFlags& flags);

// The workflow options for the flags. The password comes from the first of: --password-file, the
// environment variable, the OS credential vault, a prompt on the terminal. The pin comes from
// --pin-file (PEM or DER) or the vault. A vault that cannot be reached or has no entry counts as
// nothing stored. A blank device URL or username, or no password source at all, is a usage failure.
[[nodiscard]] std::expected<workflow::Options, Failure> resolveConnection(const base::Context& ctx, const Io& io,
                                                                          const ConnectionFlags& flags);

}  // namespace cli
