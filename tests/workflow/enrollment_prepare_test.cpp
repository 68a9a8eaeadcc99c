// SPDX-License-Identifier: Apache-2.0
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "workflow/enrollment_fixture.h"

namespace workflow {
namespace {

class EnrollmentPrepareTest : public workflowtest::EnrollmentTest {};

TEST_F(EnrollmentPrepareTest, FreshPreparationWritesTheRequest) {
    start(workflowtest::enrollmentScenario());
    const auto prepared = prepare();
    ASSERT_TRUE(prepared) << prepared.error().text();
    EXPECT_THAT(prepared->CSRPEM, ::testing::StartsWith("-----BEGIN CERTIFICATE REQUEST-----\n"));
    const auto chain = workflowtest::issueChain(prepared->Journal.CSRDER, prepared->Journal.SANs, true);
    EXPECT_EQ(chain.certs.size(), 3U);
}

}  // namespace
}  // namespace workflow
