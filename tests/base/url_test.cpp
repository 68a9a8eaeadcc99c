// SPDX-License-Identifier: Apache-2.0
#include "base/url.h"

#include <gtest/gtest.h>

namespace base {
namespace {

// Runs each input through parseUrl, compares every split-out field, then checks that toString
// rebuilds the expected text. The scheme is lowered ("HTTPS" gives "https") while the host keeps
// its case ("Cam.Example"). An IPv6 host is stored without brackets, and toString puts them back.
// A bare "?" still sets hasQuery. Text with no "://", such as "camera", lands whole in path with
// an empty scheme and host.
TEST(Url, SplitsTheParts) {
    // user, query and fragment are presence flags only; the table never checks what user info,
    // query or fragment text was parsed.
    struct Case {
        const char* in;
        const char* scheme;
        bool user;
        const char* host;
        const char* port;
        const char* path;
        bool query;
        bool fragment;
        const char* canonical;
    };
    const Case cases[] = {
        {"http://camera/onvif/device_service", "http", false, "camera", "", "/onvif/device_service", false, false,
         "http://camera/onvif/device_service"},
        {"HTTPS://Cam.Example:8443/", "https", false, "Cam.Example", "8443", "/", false, false,
         "https://Cam.Example:8443/"},
        {"http://[fe80::1]:80/x", "http", false, "fe80::1", "80", "/x", false, false, "http://[fe80::1]:80/x"},
        {"http://admin:pw@10.0.0.5/", "http", true, "10.0.0.5", "", "/", false, false, "http://admin:pw@10.0.0.5/"},
        {"http://cam/a?b=1#frag", "http", false, "cam", "", "/a", true, true, "http://cam/a?b=1#frag"},
        {"http://cam/?", "http", false, "cam", "", "/", true, false, "http://cam/?"},
        {"http:///path", "http", false, "", "", "/path", false, false, "http:///path"},
        {"http://cam/a%20b", "http", false, "cam", "", "/a%20b", false, false, "http://cam/a%20b"},
        {"camera", "", false, "", "", "camera", false, false, "camera"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        const auto u = parseUrl(c.in);
        // ASSERT ends the whole test at the first failed parse, because the dereferences below
        // would be invalid on an error result.
        ASSERT_TRUE(u) << u.error().text();
        EXPECT_EQ(u->scheme, c.scheme);
        EXPECT_EQ(u->hasUserInfo, c.user);
        EXPECT_EQ(u->host, c.host);
        EXPECT_EQ(u->port, c.port);
        EXPECT_EQ(u->path, c.path);
        EXPECT_EQ(u->hasQuery, c.query);
        EXPECT_EQ(u->hasFragment, c.fragment);
        EXPECT_EQ(u->toString(), c.canonical);
    }
}

// Each input has a single flaw: a space in the host, a non-numeric port, an unclosed IPv6 bracket,
// or a space in the scheme. rfind(prefix, 0) == 0 is a starts-with test, so every error text must
// begin with `parse "`.
TEST(Url, RefusesMalformedText) {
    for (const char* in : {"http://cam era/", "http://cam:port/", "http://[fe80::1/", "ht tp://cam/"}) {
        SCOPED_TRACE(in);
        const auto u = parseUrl(in);
        ASSERT_FALSE(u);
        EXPECT_EQ(u.error().text().rfind("parse \"", 0), 0u) << u.error().text();
    }
}

TEST(Url, JoinHostPortBracketsIPv6) {
    EXPECT_EQ(joinHostPort("fe80::1", "443"), "[fe80::1]:443");
    EXPECT_EQ(joinHostPort("camera", "80"), "camera:80");
    // The fields are edited after parsing, so toString and hostPort must rebuild from the fields
    // rather than echo the input; the IPv6 host gets its brackets again.
    Url u = parseUrl("http://[fe80::1]:80/onvif").value();
    u.port = "443";
    u.scheme = "https";
    EXPECT_EQ(u.toString(), "https://[fe80::1]:443/onvif");
    EXPECT_EQ(u.hostPort(), "[fe80::1]:443");
}

}  // namespace
}  // namespace base
