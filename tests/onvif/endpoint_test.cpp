// SPDX-License-Identifier: Apache-2.0
#include "onvif/endpoint.h"

#include <functional>

#include <gtest/gtest.h>

namespace {

// Normalizes a device URL and renders it back as text, passing parse and validation errors through
// unchanged.
base::Result<std::string> device(std::string_view text) {
    auto u = onvif::ParseDeviceURL(text);
    if (!u) return base::fail(u.error());
    return u->toString();
}

// Checks an advertised address against a fixed device whose host is written in mixed case with
// port 80; the cases show that the host comparison ignores case while the advertised casing is
// kept.
base::Result<std::string> advertised(std::string_view text) {
    auto dev = onvif::ParseDeviceURL("http://Camera.Example:80/onvif/device_service");
    if (!dev) return base::fail(dev.error());
    return onvif::SafeServiceURL(*dev, text);
}

// Where requests go for an advertised address, as "<url> advertised <address>".
base::Result<std::string> serviceFor(std::string_view deviceURL, std::string_view text) {
    // serviceFor appends " moved from <advertised>" only when the endpoint was upgraded to HTTPS,
    // so each case shows both addresses.
    auto dev = onvif::ParseDeviceURL(deviceURL);
    if (!dev) return base::fail(dev.error());
    auto e = onvif::ServiceEndpointFor(*dev, text);
    if (!e) return base::fail(e.error());
    return e->URL + (e->movedToHTTPS() ? " moved from " + e->Advertised : "");
}

TEST(EndpointRules, KeepEveryRequestOnTheNamedCamera) {
    struct Case {
        const char* name;
        std::function<base::Result<std::string>()> run;
        std::string want;  // the URL, or the error text when `fails`
        bool fails = false;
        bool prefix = false;  // compare only the start of the error text
    };
    // Device URLs get /onvif/device_service when the path is empty or "/", keep any other path,
    // and lowercase the scheme. Advertised services may differ from the device in host case,
    // scheme and port but not in host. An https device sends an http service to https on the
    // device's own port, or on the default port when the device URL has none.
    const Case cases[] = {
        // Device URL.
        {"host without scheme", [] { return device("camera.example"); }, "http://camera.example/onvif/device_service"},
        {"https root path with port", [] { return device("https://camera.example:8443/"); },
         "https://camera.example:8443/onvif/device_service"},
        {"https empty path", [] { return device("https://camera.example:8443"); },
         "https://camera.example:8443/onvif/device_service"},
        {"https other path kept", [] { return device("https://camera.example/custom/onvif"); },
         "https://camera.example/custom/onvif"},
        {"scheme letter case", [] { return device("HTTP://camera.example/"); },
         "http://camera.example/onvif/device_service"},
        {"IPv6 literal", [] { return device("http://[fe80::1]:80"); }, "http://[fe80::1]:80/onvif/device_service"},
        {"query refused", [] { return device("http://camera.example/?a=1"); },
         "device URL must contain only scheme, host, port, and path", true},
        {"fragment refused", [] { return device("http://camera.example/onvif#x"); },
         "device URL must contain only scheme, host, port, and path", true},
        {"user information refused", [] { return device("http://admin:pw@camera.example/"); },
         "device URL must contain only scheme, host, port, and path", true},
        {"empty host refused", [] { return device("http:///onvif/device_service"); },
         "device URL must contain only scheme, host, port, and path", true},
        {"ftp refused", [] { return device("ftp://camera.example/"); }, "device URL must use HTTP or HTTPS", true},
        {"unparsable", [] { return device("http://camera.example:port/"); }, "parse device URL: parse ", true, true},

        // Advertised service URL, device host Camera.Example.
        {"other case, own scheme and port", [] { return advertised("https://camera.example:8443/onvif/security"); },
         "https://camera.example:8443/onvif/security"},
        {"white space trimmed", [] { return advertised(" \thttp://CAMERA.EXAMPLE/onvif/media\n"); },
         "http://CAMERA.EXAMPLE/onvif/media"},
        {"other host", [] { return advertised("http://camera.example.evil/onvif/security"); },
         "advertised ONVIF service points to a different host \"camera.example.evil\"", true},
        {"other scheme", [] { return advertised("rtsp://camera.example/onvif"); },
         "advertised ONVIF service uses unsupported scheme \"rtsp\"", true},
        {"relative address", [] { return advertised("/onvif/security"); },
         "advertised ONVIF service uses unsupported scheme \"\"", true},
        {"credentials", [] { return advertised("http://u:p@camera.example/onvif"); },
         "advertised ONVIF service URL contains unsafe components", true},
        {"query", [] { return advertised("http://camera.example/onvif?redirect=x"); },
         "advertised ONVIF service URL contains unsafe components", true},
        {"no host", [] { return advertised("http:///onvif"); },
         "advertised ONVIF service URL contains unsafe components", true},
        {"unparsable advertised", [] { return advertised("http://camera.example:x/"); },
         "parse advertised ONVIF service URL: parse ", true, true},

        // Service endpoints: an https device never sends a service's requests over plain HTTP.
        {"http device keeps an http service",
         [] { return serviceFor("http://cam:8080/", "http://cam:80/onvif/security"); }, "http://cam:80/onvif/security"},
        {"https device moves an http service to its own port",
         [] { return serviceFor("https://cam:8443/", "http://CAM:80/onvif/security"); },
         "https://CAM:8443/onvif/security moved from http://CAM:80/onvif/security"},
        {"https device without a port moves to the default port",
         [] { return serviceFor("https://cam/", "http://cam/onvif/security"); },
         "https://cam/onvif/security moved from http://cam/onvif/security"},
        {"IPv6 https device", [] { return serviceFor("https://[fe80::1]:8443/", "http://[fe80::1]/onvif/x"); },
         "https://[fe80::1]:8443/onvif/x moved from http://[fe80::1]/onvif/x"},
        {"https service kept as advertised",
         [] { return serviceFor("https://cam:8443/", "https://cam:9443/onvif/security"); },
         "https://cam:9443/onvif/security"},
        {"https device still refuses another host",
         [] { return serviceFor("https://cam/", "http://other/onvif/security"); },
         "advertised ONVIF service points to a different host \"other\"", true},

        // Endpoint rewrite.
        {"IPv6 to https 443",
         [] { return onvif::RewriteEndpoint("http://[fe80::1]:80/onvif/device_service", "https", 443); },
         "https://[fe80::1]:443/onvif/device_service"},
        {"port added", [] { return onvif::RewriteEndpoint("http://camera.example/onvif/x", "https", 8443); },
         "https://camera.example:8443/onvif/x"},
        {"port 0", [] { return onvif::RewriteEndpoint("http://camera.example/", "https", 0); },
         "invalid endpoint rewrite", true},
        {"port 65536", [] { return onvif::RewriteEndpoint("http://camera.example/", "https", 65536); },
         "invalid endpoint rewrite", true},
        {"scheme must be exact", [] { return onvif::RewriteEndpoint("http://camera.example/", "HTTPS", 443); },
         "invalid endpoint rewrite", true},
        {"no host", [] { return onvif::RewriteEndpoint("/onvif/device_service", "https", 443); },
         "invalid endpoint rewrite", true},
        {"parse error unchanged", [] { return onvif::RewriteEndpoint("http://camera.example:x/", "https", 443); },
         "parse \"http://camera.example:x/\": ", true, true},
    };
    // Every case runs independently; SCOPED_TRACE names the failing case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = c.run();
        if (!c.fails) {
            ASSERT_TRUE(got) << got.error().text();
            EXPECT_EQ(*got, c.want);
        } else {
            // On an unexpected success, the message shows the URL that was produced.
            ASSERT_FALSE(got) << *got;
            // Parse errors carry text from the URL parser after a fixed prefix, so prefix cases
            // compare only that prefix.
            if (c.prefix)
                EXPECT_EQ(got.error().text().substr(0, c.want.size()), c.want) << got.error().text();
            else
                EXPECT_EQ(got.error().text(), c.want);
        }
    }
}

}  // namespace
