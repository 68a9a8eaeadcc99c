// SPDX-License-Identifier: Apache-2.0
#include "base/error.h"

#include <gtest/gtest.h>

namespace base {
namespace {

// A function-local static gives a single Error object, and is() matches against that object's
// identity, not its text.
const Error& errSentinel() {
    static const Error e("camera password is required", ErrorKind::PasswordRequired);
    return e;
}

TEST(Error, WrapBuildsPhraseChainAndKeepsKindsAndIdentity) {
    // Each wrap prefixes its phrase and ": " to the inner text; the outer error's own kind is
    // None, yet is() searches its causes and finds the inner kind.
    const Error wrapped = Error::wrap("read camera keys", Error::wrap("connect", errSentinel()));
    EXPECT_EQ(wrapped.text(), "read camera keys: connect: camera password is required");
    EXPECT_EQ(wrapped.kind(), ErrorKind::None);
    EXPECT_TRUE(wrapped.is(ErrorKind::PasswordRequired));
    EXPECT_TRUE(wrapped.is(errSentinel()));
    EXPECT_FALSE(wrapped.is(ErrorKind::NotFound));
    // is(None) is false even though the outer error's kind is None.
    EXPECT_FALSE(wrapped.is(ErrorKind::None));

    // An error with the same text is a different error: identity, not text, decides.
    const Error lookalike("camera password is required", ErrorKind::PasswordRequired);
    EXPECT_FALSE(lookalike.is(errSentinel()));
    // A wrap keeps exactly one direct cause, the error it wrapped, whose text still carries its
    // own prefix.
    ASSERT_EQ(wrapped.causes().size(), 1u);
    EXPECT_EQ(wrapped.causes()[0].text(), "connect: camera password is required");
}

TEST(Error, WithCauseAndJoinKeepEveryCauseReachable) {
    // withCause keeps the given text verbatim without appending the cause's text, and is() matches
    // both its own kind and the cause's kind.
    const Error survived = Error::withCause(R"(assign path: refused; the key "k1" remains)",
                                            Error("refused", ErrorKind::ConnectionRefused), ErrorKind::NotFound);
    EXPECT_EQ(survived.text(), R"(assign path: refused; the key "k1" remains)");
    EXPECT_TRUE(survived.is(ErrorKind::NotFound));
    EXPECT_TRUE(survived.is(ErrorKind::ConnectionRefused));

    const Error joined = Error::join({Error("first"), errSentinel()});
    // join separates the texts with a newline, and each joined error stays reachable through is().
    EXPECT_EQ(joined.text(), "first\ncamera password is required");
    EXPECT_TRUE(joined.is(errSentinel()));
}

TEST(Error, ResultCarriesErrorsAndFormatsWithFmt) {
    auto f = [](bool ok) -> Result<int> {
        // wrapFail turns into a failed Result<int>, and fmt prints the same wrapped text as
        // text().
        if (!ok) return wrapFail("parse device URL", Error("bad"));
        return 7;
    };
    EXPECT_EQ(f(true).value(), 7);
    ASSERT_FALSE(f(false));
    EXPECT_EQ(fmt::format("{}", f(false).error()), "parse device URL: bad");
}

}  // namespace
}  // namespace base
