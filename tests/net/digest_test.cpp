// SPDX-License-Identifier: Apache-2.0
#include "net/digest.h"

#include <gtest/gtest.h>

namespace {

std::string param(const std::string& header, const std::string& name) {
    const auto key = ", " + name + "=";
    auto at = header.find(key);
    if (at == std::string::npos) {
        const auto first = "Digest " + name + "=";
        if (header.rfind(first, 0) != 0) return "<absent>";
        at = first.size() - key.size();
    }
    auto start = at + key.size();
    const bool quoted = header[start] == '"';
    if (quoted) ++start;
    const auto end = header.find(quoted ? '"' : ',', start);
    return header.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Known answers: the worked examples of RFC 7616 section 3.9.1, and values computed independently
// (Python hashlib) for the legacy, -sess, auth-int and userhash forms.
TEST(DigestAuthorization, MatchesKnownAnswers) {
    struct Case {
        const char* name;
        net::DigestChallenge challenge;
        net::DigestCredentials cred;
        const char* method;
        const char* uri;
        const char* body;
        const char* cnonce;
        const char* response;
        const char* username;
    };
    const net::DigestCredentials rfc7616{"Mufasa", "Circle of Life"};
    const net::DigestCredentials rfc2617{"Mufasa", "Circle Of Life"};
    const std::string n7616 = "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v";
    const std::string c7616 = "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ";
    const std::string n2617 = "dcd98b7102dd2f0e8b11d0f600bfb0c093";
    const Case cases[] = {
        {"rfc7616 MD5",
         {"http-auth@example.org", n7616, "FQhe", "MD5", {"auth", "auth-int"}, false, false, true},
         rfc7616,
         "GET",
         "/dir/index.html",
         "",
         c7616.c_str(),
         "8ca523f5e9506fed4657c9700eebdbec",
         "Mufasa"},
        {"rfc7616 SHA-256",
         {"http-auth@example.org", n7616, "FQhe", "SHA-256", {"auth", "auth-int"}, false, false, true},
         rfc7616,
         "GET",
         "/dir/index.html",
         "",
         c7616.c_str(),
         "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1",
         "Mufasa"},
        {"legacy without qop",
         {"testrealm@host.com", n2617, "", "", {}, false, false, false},
         rfc2617,
         "GET",
         "/dir/index.html",
         "",
         "0a4f113b",
         "670fd8c2df070c60b045671b8b24ff02",
         "Mufasa"},
        {"MD5-sess",
         {"testrealm@host.com", n2617, "", "md5-SESS", {"auth"}, false, false, false},
         rfc2617,
         "GET",
         "/dir/index.html",
         "",
         "0a4f113b",
         "8e3825c57e897f5a0dec6c2d4e5059d0",
         "Mufasa"},
        {"auth-int hashes the body",
         {"testrealm@host.com", n2617, "", "SHA-256", {"auth-int"}, false, false, false},
         rfc2617,
         "POST",
         "/onvif/device_service",
         "<Envelope/>",
         "0a4f113b",
         "9108adf9ceb0219fcd760f04e11db20557be2a0b18525184cf25655a0f59091e",
         "Mufasa"},
        {"userhash",
         {"testrealm@host.com", n2617, "", "SHA-256", {"auth"}, false, true, false},
         rfc2617,
         "GET",
         "/",
         "",
         "0a4f113b",
         nullptr,
         "429d18b3ed40026c70f22a7c7a0e84db5dcd3989eb4402cac5a5d97d9fffc758"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto auth = net::DigestAuthorization(c.challenge, c.cred, c.method, c.uri, c.body, c.cnonce);
        ASSERT_TRUE(auth) << auth.error().text();
        EXPECT_EQ(auth->rfind("Digest ", 0), 0u);
        if (c.response) {
            EXPECT_EQ(param(*auth, "response"), c.response) << *auth;
        }
        EXPECT_EQ(param(*auth, "username"), c.username);
        EXPECT_EQ(param(*auth, "uri"), c.uri);
        EXPECT_EQ(param(*auth, "opaque"), c.challenge.hasOpaque ? c.challenge.opaque : "<absent>");
        if (c.challenge.qop.empty()) {
            EXPECT_EQ(param(*auth, "qop"), "<absent>");
            EXPECT_EQ(param(*auth, "cnonce"), "<absent>");
        } else {
            EXPECT_EQ(param(*auth, "nc"), "00000001");
            EXPECT_EQ(param(*auth, "cnonce"), c.cnonce);
        }
    }
}

TEST(DigestAuthorization, RefusesWhatItCannotAnswer) {
    for (const auto& c : {net::DigestChallenge{"r", "n", "", "SHA-512-256", {"auth"}, false, false, false},
                          net::DigestChallenge{"r", "n", "", "MD5", {"token"}, false, false, false}}) {
        EXPECT_FALSE(net::DigestSupported(c));
        EXPECT_FALSE(net::DigestAuthorization(c, {"u", "p"}, "GET", "/", "", "c"));
    }
}

TEST(ParseDigestChallenges, ToleratesCameraQuirks) {
    struct Case {
        const char* name;
        const char* header;
        std::vector<std::string> realms;  // one per parsed challenge
        std::string algorithm;            // of the first
        std::vector<std::string> qop;     // of the first
        std::string opaque;               // of the first
    };
    const Case cases[] = {
        {"plain RFC form",
         R"(Digest realm="cam", qop="auth", nonce="abc", opaque="o1", algorithm=MD5)",
         {"cam"},
         "MD5",
         {"auth"},
         "o1"},
        {"upper-case names, quoted algorithm",
         R"(DIGEST REALM="cam", NONCE="abc", ALGORITHM="SHA-256", QOP="auth")",
         {"cam"},
         "SHA-256",
         {"auth"},
         ""},
        {"no commas between parameters",
         R"(Digest realm="cam" nonce="abc" qop="auth,auth-int")",
         {"cam"},
         "",
         {"auth", "auth-int"},
         ""},
        {"unquoted values and unquoted qop list",
         "Digest realm=cam, nonce=abc, qop=auth,auth-int, stale=FALSE",
         {"cam"},
         "",
         {"auth", "auth-int"},
         ""},
        {"spaces around = and in qop",
         R"(Digest realm = "cam" , nonce = "abc" , qop = " auth , auth-int ")",
         {"cam"},
         "",
         {"auth", "auth-int"},
         ""},
        {"escaped quote and comma inside a value",
         R"(Digest realm="a \"b\", c", nonce="n,1")",
         {R"(a "b", c)"},
         "",
         {},
         ""},
        {"two challenges in one header with Basic between",
         R"(Digest realm="one", nonce="n1", algorithm=SHA-256, Basic realm="b", Digest realm="two", nonce="n2")",
         {"one", "two"},
         "SHA-256",
         {},
         ""},
        {"challenge without nonce dropped", R"(Digest realm="cam", qop="auth")", {}, "", {}, ""},
        {"no Digest at all", R"(Basic realm="cam", Bearer)", {}, "", {}, ""},
        {"unterminated quote", R"(Digest realm="cam, nonce="abc)", {}, "", {}, ""},
        {"trailing commas and blanks", "Digest realm=\"cam\",,, nonce=\"abc\" ,\t", {"cam"}, "", {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = net::ParseDigestChallenges(c.header);
        ASSERT_EQ(got.size(), c.realms.size());
        for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].realm, c.realms[i]);
        if (got.empty()) continue;
        EXPECT_EQ(got[0].algorithm, c.algorithm);
        EXPECT_EQ(got[0].qop, c.qop);
        EXPECT_EQ(got[0].opaque, c.opaque);
    }
}

TEST(ChooseDigestChallenge, PrefersSha256AndSkipsUnsupported) {
    const auto challenges = net::ParseDigestChallenges(
        R"(Digest realm="a", nonce="1", algorithm=SHA-512-256, Digest realm="b", nonce="2", algorithm=MD5, )"
        R"(Digest realm="c", nonce="3", algorithm=SHA-256-sess, qop=auth)");
    ASSERT_EQ(challenges.size(), 3u);
    EXPECT_EQ(net::ChooseDigestChallenge(challenges), 2);
    EXPECT_EQ(net::ChooseDigestChallenge({challenges[0]}), -1);
}

}  // namespace
