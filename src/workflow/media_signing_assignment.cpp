// SPDX-License-Identifier: Apache-2.0
#include "workflow/media_signing_assignment.h"

#include <fmt/format.h>

#include "base/text.h"

namespace workflow {

// Reads the list by position: index 0 is the factory path and index 1, when present, the user
// path. For example, {" F1 ", "U2"} gives factory "F1" and user "U2", while {"F1", "F1"} is
// refused because a user path equal to the factory one could not be told apart.
base::Result<MediaSigningAssignment> mediaSigningAssignmentIDs(const std::vector<std::string>& assignedPathIDs) {
    if (assignedPathIDs.empty())
        return base::fail("camera advertises Media Signing but returned no factory certificate assignment");
    if (assignedPathIDs.size() > 2)
        return base::fail(
            fmt::format("camera returned {} Media Signing assignments; expected one factory and at most one user path",
                        assignedPathIDs.size()));
    MediaSigningAssignment out;
    // IDs are trimmed before any check or comparison, so an ID of only white space counts as empty
    // and " F1" matches "F1".
    out.factoryPathID = std::string(base::trimSpace(assignedPathIDs[0]));
    if (out.factoryPathID.empty()) return base::fail("camera returned an empty factory Media Signing path ID");
    if (assignedPathIDs.size() == 2) {
        out.userPathID = std::string(base::trimSpace(assignedPathIDs[1]));
        if (out.userPathID.empty() || out.userPathID == out.factoryPathID)
            return base::fail("camera returned an invalid user Media Signing path ID");
    }
    return out;
}

}  // namespace workflow
