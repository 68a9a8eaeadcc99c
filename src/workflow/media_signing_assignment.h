// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace workflow {

struct MediaSigningAssignment {
    std::string factoryPathID;
    std::string userPathID;  // empty when the camera has no user signing identity
};

// Splits the camera's ordered media-signing assignment list into the factory path (always first)
// and the optional user path, refusing any other shape. Every reader of the assignments goes through
// this so they agree on which path is the factory one.
[[nodiscard]] base::Result<MediaSigningAssignment> mediaSigningAssignmentIDs(
    const std::vector<std::string>& assignedPathIDs);

}  // namespace workflow
