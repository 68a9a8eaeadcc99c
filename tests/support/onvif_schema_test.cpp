// SPDX-License-Identifier: Apache-2.0
#include "support/onvif_schema.h"

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace support {
namespace {

// libxml2 names elements in its validity messages as "{namespace}local", so this prefix is joined
// to local names to spell out the expected complaint text exactly.
constexpr std::string_view kTas = "{http://www.onvif.org/ver10/advancedsecurity/wsdl}";

// Reads a sample message from the OV_SCHEMA_SAMPLES directory as raw bytes; an unreadable file
// yields an empty string rather than an error, so the case then fails on its verdict instead of
// here.
std::string sample(const std::string& name) {
    std::ifstream in(std::filesystem::path(OV_SCHEMA_SAMPLES) / name, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// One validation scenario: the input, whether the Envelope check is asked for, the expected
// verdict, and substrings that must each occur somewhere in the returned errors.
struct Case {
    std::string name;
    std::string xml;
    bool envelope = false;
    bool valid = false;
    std::vector<std::string> complaints;  // each must appear in the errors
};

// The same sample appears twice with `envelope` false and true, showing that an unqualified
// mustUnderstand passes the Body check and fails only the Envelope check.
std::vector<Case> cases() {
    const std::string tas(kTas);
    return {
        {"envelope with WS-Security header", sample("get_services.xml"), true, true, {}},
        {"unqualified mustUnderstand passes the Body check",
         sample("get_services_unqualified_must_understand.xml"),
         false,
         true,
         {}},
        {"unqualified mustUnderstand fails the Envelope check",
         sample("get_services_unqualified_must_understand.xml"),
         true,
         false,
         {"envelope: ", "attribute 'mustUnderstand': The attribute 'mustUnderstand' is not allowed."}},
        {"CSR in the schema's shape", sample("csr_schema_shape.xml"), false, true, {}},
        {"CSR as cameras expect it: the two known deviations",
         sample("csr_as_sent.xml"),
         false,
         false,
         {"Schemas validity error : Element '" + tas + "extnValue': This element is not expected. Expected is ( " +
              tas + "critical ).",
          "Schemas validity error : Element '" + tas + "BasicRequestAttribute': This element is not expected."}},
        {"SetupDuration is no ONVIF attribute",
         sample("setup_duration_response.xml"),
         false,
         false,
         {"attribute 'SetupDuration': The attribute 'SetupDuration' is not allowed."}},
        {"wrong child order", sample("wrong_rsa_key_pair.xml"), false, false, {"Expected is ( " + tas + "KeyLength )"}},
        {"tt children in the device namespace",
         sample("wrong_protocols_namespace.xml"),
         false,
         false,
         {"Expected is ( {http://www.onvif.org/ver10/schema}Name )"}},
        {"SOAP 1.1", sample("wrong_soap11.xml"), false, false, {"SOAP 1.1 envelope"}},
        {"two Body elements",
         sample("wrong_two_body_elements.xml"),
         false,
         false,
         {"SOAP Body holds 2 element children"}},
        {"SOAP 1.2 fault with a QName subcode", sample("soap_fault.xml"), true, true, {}},
        {"bare tt element", sample("tt_message_bare.xml"), false, true, {}},
        {"media ver10", sample("media1_stream_uri.xml"), false, true, {}},
        {"media ver20", sample("media2_stream_uri.xml"), false, true, {}},
        {"empty Body",
         R"(<Envelope xmlns="http://www.w3.org/2003/05/soap-envelope"><Body> </Body></Envelope>)",
         false,
         false,
         {"SOAP Body is empty"}},
        {"no Body", R"(<Envelope xmlns="http://www.w3.org/2003/05/soap-envelope"/>)", false, false, {"0 Body"}},
        {"DOCTYPE",
         R"(<!DOCTYPE x [<!ENTITY a "b">]><GetSystemDateAndTime xmlns="http://www.onvif.org/ver10/device/wsdl"/>)",
         false,
         false,
         {"DOCTYPE"}},
        {"not well-formed",
         R"(<GetSystemDateAndTime xmlns="http://www.onvif.org/ver10/device/wsdl">)",
         false,
         false,
         {"not well-formed"}},
        {"unknown namespace",
         R"(<Probe xmlns="http://schemas.xmlsoap.org/ws/2005/04/discovery"/>)",
         false,
         false,
         {"no schema for namespace 'http://schemas.xmlsoap.org/ws/2005/04/discovery'"}},
    };
}

// Run from several threads at once while nothing is compiled yet, as the simulator's tests do.
TEST(OnvifSchema, VerdictsMatchTheSchemasFromManyThreadsAtFirstUse) {
    // `all` must outlive every future, because each lambda captures its case by reference.
    const auto all = cases();
    // Any libxml2 message that escapes the per-thread capture would reach standard error, so an
    // empty capture shows every message was routed into the verdicts.
    testing::internal::CaptureStderr();
    std::vector<std::future<SchemaVerdict>> verdicts;
    for (const auto& c : all) {
        // std::launch::async gives each case its own thread, so several calls reach the first,
        // compiling use of each schema at the same time.
        verdicts.push_back(std::async(std::launch::async, [&c] { return validateOnvifMessage(c.xml, c.envelope); }));
    }
    std::vector<SchemaVerdict> got;
    // Collecting in push order keeps got[i] paired with all[i] for the checks below.
    for (auto& v : verdicts) got.push_back(v.get());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    for (std::size_t i = 0; i < all.size(); ++i) {
        const auto& c = all[i];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(got[i].valid, c.valid) << got[i].errors;
        // A valid verdict must carry no text at all, not even a warning line.
        if (c.valid) {
            EXPECT_EQ(got[i].errors, "");
        }
        // Complaints are matched as substrings, so a complaint passes wherever it falls among the
        // error lines.
        for (const auto& want : c.complaints) EXPECT_NE(got[i].errors.find(want), std::string::npos) << got[i].errors;
    }
}

TEST(OnvifSchema, ReportsEachComplaintOnItsOwnLine) {
    const auto v = validateOnvifMessage(sample("csr_as_sent.xml"));
    ASSERT_FALSE(v.valid);
    // getline splits on each '\n', and the trailing newline after the last message adds no empty
    // line, so the count is exactly the number of messages.
    std::istringstream lines(v.errors);
    int count = 0;
    for (std::string line; std::getline(lines, line);) {
        EXPECT_NE(line.find("Schemas validity error : "), std::string::npos) << line;
        ++count;
    }
    // Two lines match the two known deviations in this sample; a third would mean an extra note or
    // a message split across lines.
    EXPECT_EQ(count, 2) << v.errors;
}

}  // namespace
}  // namespace support
