// SPDX-License-Identifier: Apache-2.0
#include "workflow/manager.h"

namespace workflow {

// Zero or negative timeouts and a missing progress callback are replaced by defaults, so callers
// may leave them unset.
Manager New(Options options) {
    if (options.Timeout <= base::Duration::zero()) options.Timeout = kDefaultTimeout;
    if (options.KeyTimeout <= base::Duration::zero()) options.KeyTimeout = kDefaultKeyTimeout;
    if (!options.Progress) options.Progress = [](const std::string&) {};
    return Manager(std::move(options));
}

const base::Clock& Manager::clock() const {
    // Without an injected clock, the system clock is used.
    return m_options.Clock ? *m_options.Clock : base::systemClock();
}

void Manager::progress(const std::string& line) const {
    if (m_options.Progress) m_options.Progress(line);
}

}  // namespace workflow
