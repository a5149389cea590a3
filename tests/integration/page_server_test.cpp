// The page server's mapping of request paths to files: nothing outside the
// web root is ever served, by "..", escapes or symbolic links.
#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/integration/WebTestSupport.h"

namespace kestrel::test {
namespace {

// Builds a real web root and a second folder outside it, then compares PageServer::resolve with a
// table of request paths and checks contentType on three names.
TEST(PageServer, ServesOnlyFilesUnderTheRoot) {
    TempDir outside;
    outside.write("secret.txt", "secret");
    TempDir root;
    root.write("index.html", "<p>hi</p>");
    ASSERT_EQ(mkdir((root.path() + "/js").c_str(), 0700), 0);
    root.write("js/page.js", "1");
    // Both links lead to things that exist, so an empty answer for them cannot come from a missing
    // target.
    ASSERT_EQ(symlink((outside.path() + "/secret.txt").c_str(), (root.path() + "/leak.txt").c_str()), 0);
    ASSERT_EQ(symlink(outside.path().c_str(), (root.path() + "/out").c_str()), 0);

    const std::string index = root.path() + "/index.html";
    struct Case {
        const char* path;
        // The full path expected, or empty for a refusal; "/js/../index.html" is refused although
        // it would end inside the root.
        std::string file;
    } cases[] = {
        {"/", index},
        {"/index.html", index},
        {"/js/page.js", root.path() + "/js/page.js"},
        {"/js/../index.html", ""},
        {"/%2e%2e/secret.txt", ""},
        {"/js%2f..%2findex.html", ""},
        {"/leak.txt", ""},
        {"/out/secret.txt", ""},
        {"/missing.html", ""},
        {"/index.html%00.js", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(PageServer::resolve(root.path(), c.path), c.file) << c.path;

    // These names are relative and "a/page.js" is never created: the type follows from the name
    // alone.
    EXPECT_STREQ(PageServer::contentType("a/page.js"), "text/javascript; charset=utf-8");
    EXPECT_STREQ(PageServer::contentType("index.html"), "text/html; charset=utf-8");
    EXPECT_STREQ(PageServer::contentType("model.bin"), "application/octet-stream");
}

}  // namespace
}  // namespace kestrel::test
