// SPDX-License-Identifier: Apache-2.0
#include "camsim/scenario.h"

namespace camsim {

base::Result<Scenario> parseScenario(std::string_view) { return base::fail("scenario parsing is not built yet"); }

base::Result<Scenario> loadScenario(const std::filesystem::path&) {
    return base::fail("scenario parsing is not built yet");
}

}  // namespace camsim
