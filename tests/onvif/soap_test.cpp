// SPDX-License-Identifier: Apache-2.0
#include "onvif/soap.h"

#include <gtest/gtest.h>

#include "onvif/namespaces.h"
#include "onvif/onvif_test_util.h"

namespace {

using onviftest::envelope;

// Every element that has a namespace carries its own default xmlns, repeated even when the parent
// already declares the same one. Elements built with an empty namespace, such as UsernameToken and
// Username, get no xmlns attribute. The token goes inside the Header, ahead of the Body.
TEST(SoapEnvelope, IsWrittenWithoutPrefixesAndWithOwnNamespaces) {
    onvif::xml::Element security(onvif::kWsseNS, "Security");
    // The username checks text escaping: "<" and "&" become entities, while the double quote stays
    // literal because it is element content, not an attribute value.
    security.attr("mustUnderstand", "1").add(onvif::xml::Element("", "UsernameToken").add("", "Username", "a<&\"b"));
    onvif::xml::Element req(onvif::kDeviceNS, "SetNetworkProtocols");
    // add, addBool and addInt return the element, so children chain inline; addBool renders false
    // as "false" and addInt renders 80 in decimal.
    req.add(onvif::xml::Element(onvif::kDeviceNS, "NetworkProtocols")
                .add(onvif::kSchemaNS, "Name", "HTTP")
                .addBool(onvif::kSchemaNS, "Enabled", false)
                .addInt(onvif::kSchemaNS, "Port", 80));
    EXPECT_EQ(
        onvif::BuildEnvelope(security, req),
        R"(<Envelope xmlns="http://www.w3.org/2003/05/soap-envelope">)"
        R"(<Header xmlns="http://www.w3.org/2003/05/soap-envelope">)"
        R"(<Security xmlns="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd" mustUnderstand="1">)"
        R"(<UsernameToken><Username>a&lt;&amp;"b</Username></UsernameToken></Security></Header>)"
        R"(<Body xmlns="http://www.w3.org/2003/05/soap-envelope">)"
        R"(<SetNetworkProtocols xmlns="http://www.onvif.org/ver10/device/wsdl">)"
        R"(<NetworkProtocols xmlns="http://www.onvif.org/ver10/device/wsdl">)"
        R"(<Name xmlns="http://www.onvif.org/ver10/schema">HTTP</Name>)"
        R"(<Enabled xmlns="http://www.onvif.org/ver10/schema">false</Enabled>)"
        R"(<Port xmlns="http://www.onvif.org/ver10/schema">80</Port>)"
        R"(</NetworkProtocols></SetNetworkProtocols></Body></Envelope>)");
    // Without a token the Header stays, empty.
    EXPECT_EQ(
        onvif::BuildEnvelope(std::nullopt, onvif::xml::Element(onvif::kDeviceNS, "GetServices")),
        R"(<Envelope xmlns="http://www.w3.org/2003/05/soap-envelope"><Header xmlns="http://www.w3.org/2003/05/soap-envelope"></Header>)"
        R"(<Body xmlns="http://www.w3.org/2003/05/soap-envelope"><GetServices xmlns="http://www.onvif.org/ver10/device/wsdl"></GetServices></Body></Envelope>)");
}

// In the attribute, the quote, newline and tab are written as character references, so
// attribute-value normalisation on parsing cannot turn the newline and tab into spaces. In the
// text, the control byte and the non-UTF-8 byte are each swapped for the same three-byte sequence.
// The ">" of "]]>" is escaped because that sequence may not appear literally in character data.
TEST(SoapEnvelope, TextThatXmlCannotCarryIsReplacedNotPassedThrough) {
    onvif::xml::Element e("", "Alias");
    e.attr("a", "x\"\n\t<").text(std::string("ok\x01\xff", 4) + "]]>");
    EXPECT_EQ(e.str(), "<Alias a=\"x&quot;&#xA;&#x9;&lt;\">ok\xEF\xBF\xBD\xEF\xBF\xBD]]&gt;</Alias>");
}

// A case with an empty error expects success: the local name of the decoded element, or none, plus
// an optional fault text. The fault cases all expect no element.
TEST(SoapDecode, FirstElementDecidesAndFaultsMapToText) {
    struct Case {
        const char* name;
        std::string body;
        std::string contentType;
        std::string element;               // local name of the decoded element, or empty
        std::optional<std::string> fault;  // the fault text when a fault is expected
        std::string error;                 // the decoding error when it fails (prefix)
    };
    // Wraps the given markup in a SOAP-ENV:Fault inside the shared envelope helper, so fault cases
    // differ only in what the Fault holds.
    const auto fault = [](std::string inner) { return envelope("<SOAP-ENV:Fault>" + inner + "</SOAP-ENV:Fault>"); };
    // With no Reason, the expected fault text joins the Code's two values with ". ", giving
    // "SOAP-ENV:Sender. ter:NotAuthorized".
    const std::string code =
        "<SOAP-ENV:Code><SOAP-ENV:Value>SOAP-ENV:Sender</SOAP-ENV:Value>"
        "<SOAP-ENV:Subcode><SOAP-ENV:Value>ter:NotAuthorized</SOAP-ENV:Value></SOAP-ENV:Subcode>"
        "</SOAP-ENV:Code>";
    // A Reason's Text wins over the Code, and Detail text follows ". Details: ". An empty Fault
    // yields present but empty text. A Reason outside the SOAP namespace falls back to the Code.
    // Any second element, even after a fault, is an error. Any document type declaration is
    // refused, while an undeclared entity is a syntax error.
    const Case cases[] = {
        {"prefixes, extra namespaces and white space",
         envelope("<tds:GetDeviceInformationResponse><tds:Model>M</tds:Model></tds:GetDeviceInformationResponse>"), "",
         "GetDeviceInformationResponse", std::nullopt, ""},
        {"empty Body", envelope(""), "", "", std::nullopt, ""},
        {"two elements", envelope("<tds:GetServicesResponse/>\n<tds:GetServicesResponse/>"), "", "", "",
         "Found multiple elements inside SOAP body; not wrapped-document/literal WS-I compliant"},
        {"fault then a second element", envelope("<SOAP-ENV:Fault/><x/>"), "", "", "",
         "Found multiple elements inside SOAP body; not wrapped-document/literal WS-I compliant"},
        {"reason only",
         fault(code + "<SOAP-ENV:Reason><SOAP-ENV:Text xml:lang=\"en\">Sender not authorized"
                      "</SOAP-ENV:Text></SOAP-ENV:Reason>"),
         "", "", "Sender not authorized", ""},
        {"reason and detail",
         fault("<SOAP-ENV:Reason><SOAP-ENV:Text>Bad</SOAP-ENV:Text></SOAP-ENV:Reason>"
               "<SOAP-ENV:Detail><x:Text xmlns:x=\"urn:other\">key in use</x:Text></SOAP-ENV:Detail>"),
         "", "", "Bad. Details: key in use", ""},
        {"code and subcode only", fault(code), "", "", "SOAP-ENV:Sender. ter:NotAuthorized", ""},
        {"code only", fault("<SOAP-ENV:Code><SOAP-ENV:Value>SOAP-ENV:Receiver</SOAP-ENV:Value></SOAP-ENV:Code>"), "",
         "", "SOAP-ENV:Receiver. ", ""},
        {"empty fault", fault(""), "", "", "", ""},
        {"Reason outside the SOAP namespace is ignored",
         fault(code + "<Reason xmlns=\"urn:other\"><Text>ignored</Text></Reason>"), "", "",
         "SOAP-ENV:Sender. ter:NotAuthorized", ""},
        {"SOAP 1.1 envelope",
         R"(<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body/></s:Envelope>)", "", "", "",
         "expected element <Envelope> in name space http://www.w3.org/2003/05/soap-envelope but have "
         "http://schemas.xmlsoap.org/soap/envelope/"},
        {"HTML error page", "<html><body>401</body></html>", "", "", "",
         "expected element type <Envelope> but have <html>"},
        {"not XML", "Unauthorized", "", "", "", "XML syntax error on line 1: "},
        {"empty response", "", "", "", "", "XML syntax error on line "},
        {"no Body", R"(<Envelope xmlns="http://www.w3.org/2003/05/soap-envelope"><Header/></Envelope>)", "", "", "",
         "SOAP envelope has no Body"},
        {"DOCTYPE with entities is refused",
         R"(<?xml version="1.0"?><!DOCTYPE Envelope [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;">]>)"
         R"(<Envelope xmlns="http://www.w3.org/2003/05/soap-envelope"><Body><M xmlns="urn:x">&b;</M></Body></Envelope>)",
         "", "", "", "XML document type declarations are not accepted"},
        {"external entity is refused",
         R"(<!DOCTYPE Envelope SYSTEM "file:///etc/passwd"><Envelope xmlns="http://www.w3.org/2003/05/soap-envelope"/>)",
         "", "", "", "XML document type declarations are not accepted"},
        {"undeclared entity", envelope("<tds:M>&xxe;</tds:M>"), "", "", "", "XML syntax error on line "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = onvif::DecodeEnvelope(c.body, c.contentType);
        if (!c.error.empty()) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().text().substr(0, c.error.size()), c.error) << got.error().text();
            continue;
        }
        ASSERT_TRUE(got) << got.error().text();
        // A missing element maps to "", which is what cases such as the empty Body expect.
        EXPECT_EQ(got->element ? std::string(got->element->name()) : "", c.element);
        // Wrapping the text in an optional keeps a fault with empty text, as in the empty-fault
        // case, apart from no fault at all.
        EXPECT_EQ(got->fault ? std::optional(got->fault->text()) : std::nullopt, c.fault);
    }
}

// In the first case the encoding in the XML declaration takes effect even though the Content-Type
// says utf-8. In the second, a quoted charset parameter followed by another parameter is honoured
// when the document has no declaration.
TEST(SoapDecode, ConvertsDeclaredCharsets) {
    const std::string latin1Body = "<M xmlns=\"urn:x\">Caf\xE9</M>";
    struct Case {
        const char* name;
        std::string body;
        std::string contentType;
    };
    const Case cases[] = {
        {"XML declaration",
         "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><Envelope xmlns=\"http://www.w3.org/2003/05/soap-envelope\">"
         "<Body>" +
             latin1Body + "</Body></Envelope>",
         "application/soap+xml; charset=utf-8"},
        {"Content-Type only",
         "<Envelope xmlns=\"http://www.w3.org/2003/05/soap-envelope\"><Body>" + latin1Body + "</Body></Envelope>",
         "application/soap+xml; charset=\"ISO-8859-1\"; action=\"x\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = onvif::DecodeEnvelope(c.body, c.contentType);
        ASSERT_TRUE(got) << got.error().text();
        ASSERT_TRUE(got->element);
        // The single Latin-1 byte after "Caf" must arrive as a two-byte UTF-8 sequence, which
        // shows the body was converted rather than passed through.
        EXPECT_EQ(got->element->text(), "Caf\xC3\xA9");
    }
}

}  // namespace
