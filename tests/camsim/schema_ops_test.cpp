// SPDX-License-Identifier: Apache-2.0
// Every row of the dispatch table, and the device-wide reads common clients start with, answer
// schema-valid messages.
#include <gtest/gtest.h>

#include "camsim/fixture.h"
#include "support/onvif_schema.h"

namespace camsimtest {
namespace {

// Maps a dispatch-table service name to the xmlns attribute its request element needs. An unknown
// service yields an empty string, and the test below turns that into a failure, so a newly added
// service cannot go unchecked.
std::string namespaceOf(std::string_view service) {
    if (service == "device") return std::string(kDevice);
    if (service == "advanced_security") return std::string(kSecurity);
    if (service == "media") return R"(xmlns="http://www.onvif.org/ver10/media/wsdl")";
    if (service == "media2") return R"(xmlns="http://www.onvif.org/ver20/media/wsdl")";
    return {};
}

// The HTTPS scenario with all three media-signing capability flags switched on.
camsim::Scenario everything() {
    auto s = httpsScenario();
    s.capabilities.mediaSigning = true;
    s.capabilities.mediaSigningSupported = true;
    s.capabilities.userMediaSigningKeySupported = true;
    return s;
}

TEST(CamsimSchemaOps, EveryOperationAnswersValidlyEvenWithoutArguments) {
    auto cam = startCamera(everything());
    // Soap signs each call with the camera's own username and password.
    Soap soap(*cam);
    const auto operations = camsim::supportedOperations();
    // Guards against an empty dispatch table, which would let the loop pass with nothing checked.
    ASSERT_FALSE(operations.empty());
    for (const auto& op : operations) {
        SCOPED_TRACE(op.service + ":" + op.operation);
        const std::string ns = namespaceOf(op.service);
        ASSERT_FALSE(ns.empty());
        // An empty request reaches each handler's argument checks: a fault or a reply, both valid.
        const auto r = soap.call(fmt::format("<{} {}/>", op.operation, ns));
        const auto v = support::validateOnvifMessage(r.body, true);
        EXPECT_TRUE(v.valid) << v.errors << "\n" << r.body;
    }
}

TEST(CamsimSchemaOps, DeviceWideReadsValidate) {
    auto s = everything();
    s.identity.model = "SIM 1000/b";  // needs escaping in a scope URI
    auto cam = startCamera(s);
    Soap soap(*cam);
    // Asks GetCapabilities for both the All and the Media category, then reads the scopes and the
    // hostname; each answer must be a 200 and must validate.
    const std::string requests[] = {
        fmt::format("<GetCapabilities {}><Category>All</Category></GetCapabilities>", kDevice),
        fmt::format("<GetCapabilities {}><Category>Media</Category></GetCapabilities>", kDevice),
        fmt::format("<GetScopes {}/>", kDevice),
        fmt::format("<GetHostname {}/>", kDevice),
    };
    for (const auto& request : requests) {
        SCOPED_TRACE(request);
        const auto r = soap.call(request);
        EXPECT_EQ(r.status, 200) << r.body;
        const auto v = support::validateOnvifMessage(r.body, true);
        EXPECT_TRUE(v.valid) << v.errors << "\n" << r.body;
    }
}

}  // namespace
}  // namespace camsimtest
