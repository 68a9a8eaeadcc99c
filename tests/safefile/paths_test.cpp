// SPDX-License-Identifier: Apache-2.0
#include "safefile/paths.h"

#include <gtest/gtest.h>

namespace safefile {
namespace {

// Canonical output paths and temporary-file directories are derived from these, so a slip here
// would compare the wrong files or put a temporary file on another volume.
TEST(Paths, SplitAndCleanLexically) {
    struct Case {
        const char* path;
        const char* clean;
        const char* dir;
        const char* base;
    };
    const Case cases[] = {
        {"", ".", ".", "."},
        {"camera.csr.pem", "camera.csr.pem", ".", "camera.csr.pem"},
        {"/j.json", "/j.json", "/", "j.json"},
        {"/", "/", "/", "/"},
        {"//a//b/", "/a/b", "/a/b", "b"},
        {"a/./b/../c", "a/c", "a", "c"},
        {"../x/..", "..", "../x", ".."},
        {"/../a", "/a", "/", "a"},
        {"a/..", ".", "a", ".."},
        {" spaced /name ", " spaced /name ", " spaced ", "name "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(cleanPath(c.path), c.clean);
        EXPECT_EQ(dirName(c.path), c.dir);
        EXPECT_EQ(baseName(c.path), c.base);
    }
    EXPECT_EQ(joinPath("/srv/out", "../j.json"), "/srv/j.json");
    EXPECT_EQ(joinPath("", "a//b"), "a/b");
    EXPECT_EQ(joinPath("/", "/"), "/");
}

}  // namespace
}  // namespace safefile
