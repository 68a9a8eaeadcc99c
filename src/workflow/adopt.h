// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "trust/certificate.h"
#include "workflow/inspection.h"

namespace workflow {

// The identity the camera already presents, accepted without writing to the camera.
struct AdoptResult {
    workflow::Inspection Inspection;  // read again over HTTPS pinned to Certificate
    std::string HTTPSURL;
    trust::Certificate Certificate;  // its DER is the pin
};

// The TLS server assignments a removal will take off, as the operator previewed them.
struct AssignmentRemovalPlan {
    // The canonical device URL the preview was read from; apply refuses any other camera.
    std::string DeviceURL;
    std::vector<std::string> PathIDs;  // ascending byte order

    [[nodiscard]] bool Empty() const { return PathIDs.empty(); }
};

// How long an adoption may take: the usual operation deadline plus the longest HTTPS activation
// a camera may announce.
[[nodiscard]] base::Duration adoptDeadline();

[[nodiscard]] base::Json toJson(const AdoptResult& r);
// {"device_url": ..., "path_ids": [...]}: also the plan file the command line writes and reads.
[[nodiscard]] base::Json toJson(const AssignmentRemovalPlan& p);
// Reads a plan written by toJson; refuses other keys, missing keys and wrong types.
[[nodiscard]] base::Result<AssignmentRemovalPlan> parseAssignmentRemovalPlan(std::string_view text);

}  // namespace workflow
