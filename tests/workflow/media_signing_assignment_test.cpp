// SPDX-License-Identifier: Apache-2.0
#include "workflow/media_signing_assignment.h"

#include <gtest/gtest.h>

namespace workflow {
namespace {

// Each case gives the camera's raw assignment list and expects either the split into factory and
// user path IDs or this exact refusal text. The "both trimmed" case shows that tabs, spaces and
// line feeds around each ID are dropped before the IDs are used.
TEST(MediaSigningAssignment, SplitsFactoryAndUserOrRefusesTheShape) {
    struct Case {
        const char* name;
        std::vector<std::string> ids;
        const char* factory;
        const char* user;
        const char* err;
    };
    // "blank factory wins" shows the factory entry is checked before the user entry, so two blank
    // IDs give the factory error. "equal pair" shows the user ID is compared with the factory ID
    // after trimming, so " F " counts as equal to "F".
    const Case cases[] = {
        {"factory only", {"F"}, "F", "", nullptr},
        {"both trimmed", {"  F\t", "\nU "}, "F", "U", nullptr},
        {"none", {}, "", "", "camera advertises Media Signing but returned no factory certificate assignment"},
        {"three",
         {"F", "U", "X"},
         "",
         "",
         "camera returned 3 Media Signing assignments; expected one factory and at most one user path"},
        {"equal pair", {"F", " F "}, "", "", "camera returned an invalid user Media Signing path ID"},
        {"blank user", {"F", "  "}, "", "", "camera returned an invalid user Media Signing path ID"},
        {"blank factory wins", {" ", ""}, "", "", "camera returned an empty factory Media Signing path ID"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = mediaSigningAssignmentIDs(c.ids);
        if (c.err) {
            ASSERT_FALSE(got);
            // Exact text comparison, so any rewording of these refusals must change the table as
            // well.
            EXPECT_EQ(got.error().text(), c.err);
        } else {
            ASSERT_TRUE(got) << got.error().text();
            EXPECT_EQ(got->factoryPathID, c.factory);
            EXPECT_EQ(got->userPathID, c.user);
        }
    }
}

}  // namespace
}  // namespace workflow
