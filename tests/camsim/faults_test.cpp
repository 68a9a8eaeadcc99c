// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include "camsim/fixture.h"

namespace camsimtest {
namespace {

using namespace std::chrono_literals;

// The shared request whose faults are configured below; it needs only the curve name.
const std::string kCreateKey =
    fmt::format("<CreateECCKeyPair {}><EllipticCurve>secp256r1</EllipticCurve></CreateECCKeyPair>", kSecurity);

// Every fault built here carries the same subcode and reason, so the 500 answers can be checked
// for both.
camsim::OperationFault fault(camsim::FaultAction action) {
    camsim::OperationFault f;
    f.action = action;
    f.subcode = "ter:Simulated";
    f.reason = "simulated trouble";
    return f;
}

TEST(CamsimFaults, EachActionAnswersAsConfiguredAndCommitsOnlyWhenTold) {
    struct Case {
        std::string name;
        camsim::OperationFault fault;
        bool answered;  // an HTTP response arrives at all
        int status;
        bool committed;  // the key exists afterwards
        std::string logged;
    };
    // Redirect needs a target for the Location header, and Oversized needs a body length; the
    // oversized case checks the body is exactly that many bytes.
    auto redirect = fault(camsim::FaultAction::Redirect);
    redirect.location = "http://127.0.0.1:1/elsewhere";
    auto oversized = fault(camsim::FaultAction::Oversized);
    oversized.size = 4194305;
    const Case cases[] = {
        {"fault", fault(camsim::FaultAction::Fault), true, 500, false, "ter:Simulated"},
        {"commit then fail", fault(camsim::FaultAction::CommitThenFail), true, 500, true, "ter:Simulated"},
        {"drop", fault(camsim::FaultAction::Drop), false, 0, false, "drop"},
        {"redirect", redirect, true, 307, false, "redirect"},
        {"oversized", oversized, true, 200, true, "oversized"},
    };
    // Each case uses a fresh camera, so the key count and the operation log both start empty.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto cam = startCamera(plainScenario());
        cam->setFault("CreateECCKeyPair", c.fault);
        Soap soap(*cam);
        // Uses send instead of soap.call because a dropped connection comes back as an error
        // value, not a response.
        auto r = send({cam->httpPort()}, envelope(kCreateKey, soap.token()));
        // Whether any response arrived must match `answered`; the message shows either the body or
        // the transport error.
        ASSERT_EQ(r.has_value(), c.answered) << (r ? r->body : r.error().text());
        if (r) {
            EXPECT_EQ(r->status, c.status);
            if (c.status == 500) {
                EXPECT_TRUE(hasCode(*r, "ter:Simulated")) << r->body;
                EXPECT_EQ(text(r->body, "Text"), "simulated trouble");
            }
            if (c.status == 307) {
                EXPECT_EQ(r->header("Location"), std::vector<std::string>{c.fault.location});
            }
            if (c.name == "oversized") {
                EXPECT_EQ(r->body.size(), c.fault.size);
            }
        }
        // A key exists afterwards only for CommitThenFail and Oversized; Fault, Drop and Redirect
        // leave the keystore empty.
        EXPECT_EQ(cam->state().keys.size(), c.committed ? 1u : 0u);
        ASSERT_EQ(cam->operations().size(), 1u);
        // The single log entry records the subcode for Fault and CommitThenFail, and the action
        // name for the others.
        EXPECT_EQ(cam->operations().front().fault, c.logged);
        // Other operations are unaffected.
        EXPECT_EQ(soap.call("<GetAllKeys " + std::string(kSecurity) + "/>").status, 200);
    }
}

TEST(CamsimFaults, CountWildcardAndDelay) {
    auto s = plainScenario();
    auto once = fault(camsim::FaultAction::Fault);
    // With count 1 the first matching call fails, and the fault is then used up, so the second
    // call succeeds.
    once.count = 1;
    s.faults["CreateECCKeyPair"] = once;
    auto cam = startCamera(s);
    Soap soap(*cam);
    EXPECT_TRUE(hasCode(soap.call(kCreateKey), "ter:Simulated"));
    EXPECT_EQ(soap.call(kCreateKey).status, 200);

    // "*" covers every operation without its own fault, the open clock read included.
    cam->setFault("*", fault(camsim::FaultAction::Fault));
    EXPECT_TRUE(hasCode(soap.call("<GetSystemDateAndTime " + std::string(kDevice) + "/>"), "ter:Simulated"));
    // Clears the wildcard so the delay check below is the only fault in force.
    cam->clearFault("*");

    auto slow = fault(camsim::FaultAction::Delay);
    // The delay holds the answer for at least 300 ms by the steady clock; the call still succeeds
    // with 200.
    slow.delay = 300ms;
    cam->setFault("GetAllKeys", slow);
    const auto started = std::chrono::steady_clock::now();
    auto r = soap.call("<GetAllKeys " + std::string(kSecurity) + "/>");
    EXPECT_EQ(r.status, 200);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
    // The camera keeps serving others while one answer waits.
    cam->clearFaults();
    EXPECT_EQ(soap.call(kCreateKey).status, 200);
}

TEST(CamsimRobustness, BadRequestsGetAnErrorAndChangeNothing) {
    auto cam = startCamera(httpsScenario());
    Soap soap(*cam);
    // A single token is reused for most cases. The "no token" case sends none, to show it is
    // required.
    const auto token = soap.token();
    struct Case {
        std::string name;
        Target target;
        std::string body;
        int status;
        std::string code;  // SOAP fault code expected, empty for plain HTTP errors
    };
    const std::uint16_t port = cam->httpPort();
    const std::string deleteKey = fmt::format("<DeleteKey {}><KeyID>k1</KeyID></DeleteKey>", kSecurity);
    const Case cases[] = {
        {"not XML", {port}, "<Envelope", 400, "ter:WellFormed"},
        {"DOCTYPE with entities",
         {port},
         R"(<?xml version="1.0"?><!DOCTYPE x [<!ENTITY a "aaaa"><!ENTITY b "&a;&a;&a;">]>)" +
             envelope(deleteKey, token),
         400,
         "ter:WellFormed"},
        {"SOAP 1.1",
         {port},
         R"(<Envelope xmlns="http://schemas.xmlsoap.org/soap/envelope/"><Body/></Envelope>)",
         500,
         "env:VersionMismatch"},
        {"two body elements", {port}, envelope(deleteKey + deleteKey, token), 400, "ter:InvalidArgs"},
        {"empty body", {port}, envelope("", token), 400, "ter:InvalidArgs"},
        {"unknown operation",
         {port},
         envelope("<Reboot " + std::string(kDevice) + "/>", soap.token()),
         500,
         "ter:ActionNotSupported"},
        {"no token", {port}, envelope(deleteKey, std::nullopt), 400, "ter:NotAuthorized"},
        {"GET", {port, false, "/onvif/device_service", "GET"}, "", 405, ""},
        {"other path", {port, false, "/index.html"}, envelope(deleteKey, soap.token()), 404, ""},
        {"oversized request", {port}, std::string(2 << 20, 'x'), 413, ""},
    };
    // Every case must get an HTTP answer and none may alter the keystore. They include a malformed
    // body, a DOCTYPE with entities, SOAP 1.1, a wrong method or path, and a 2 MiB body (2 << 20
    // bytes), which is refused with 413.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = send(c.target, c.body);
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(r->status, c.status) << r->body;
        if (!c.code.empty()) {
            EXPECT_TRUE(hasCode(*r, c.code)) << r->body;
        }
    }
    // A single 20000-byte header draws 431, separate from the body limit above; send's third
    // argument adds extra headers.
    auto huge = send({port}, envelope("<GetAllKeys " + std::string(kSecurity) + "/>", soap.token()),
                     {{"X-Filler", std::string(20000, 'h')}});
    ASSERT_TRUE(huge);
    EXPECT_EQ(huge->status, 431);

    const auto state = cam->state();
    // httpsScenario starts with one key and one certificate. None of the DeleteKey attempts above
    // went through, so both counts are still one.
    EXPECT_EQ(state.keys.size(), 1u);
    EXPECT_EQ(state.certificates.size(), 1u);
    // Still serving, over both listeners.
    EXPECT_EQ(soap.call("<GetAllKeys " + std::string(kSecurity) + "/>").status, 200);
    EXPECT_EQ(soap.call("<GetAllKeys " + std::string(kSecurity) + "/>", true).status, 200);
}

}  // namespace
}  // namespace camsimtest
