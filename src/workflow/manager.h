// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "workflow/connection.h"
#include "workflow/inspection.h"
#include "workflow/options.h"

namespace workflow {

class Manager;

// The options with their defaults applied (timeouts, a no-op progress callback).
[[nodiscard]] Manager New(Options options);

// Every camera operation, each opening its own connection. Holds nothing but its options, so it is
// cheap to build per operation; used by one task at a time.
class Manager {
  public:
    [[nodiscard]] const Options& options() const { return m_options; }
    [[nodiscard]] const base::Clock& clock() const;
    void progress(const std::string& line) const;

    // Opens the operation's connection: parses the device URL, builds the ONVIF client (pinned when
    // a pin is known), aligns the token clock over plain HTTP, reads the services and binds the
    // Advanced Security client to its address after checking that it stays on the camera's host.
    [[nodiscard]] base::Result<connection> connect(const base::Context& ctx) const;

    // Reads the camera's whole TLS state without changing it. Only failed ONVIF reads fail it;
    // everything else becomes a warning inside the result.
    [[nodiscard]] base::Result<Inspection> Inspect(const base::Context& ctx) const;

    // Inspect over `httpsURL`, trusting only `pinDER` there.
    [[nodiscard]] base::Result<Inspection> inspectHTTPSWithPin(const base::Context& ctx, base::ByteView pinDER,
                                                               std::string_view httpsURL) const;

  private:
    friend Manager New(Options options);
    explicit Manager(Options options) : m_options(std::move(options)) {}
    Options m_options;
};

}  // namespace workflow
