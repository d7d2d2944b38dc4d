// The upload page's routes: served with a policy that keeps out anything
// from another host, the key field only with device keys, and not at all
// without "upload_page". (The page itself runs in Chromium in
// tests/clients/upload_page_test.cjs.)
#include "service_suite.h"

#include "upload_page.h"

#include <gtest/gtest.h>

namespace {

TEST(UploadPage, HtmlSaysWhatTheServiceOffers)
{
    std::string plain = upload_page_html({});
    EXPECT_NE(plain.find(R"(data-resumable="false" data-keys="false" data-max-bytes="0")"), std::string::npos);
    EXPECT_EQ(plain.find(R"(id="key")"), std::string::npos);
    EXPECT_EQ(plain.find("{{"), std::string::npos);
    std::string full = upload_page_html({true, true, 1000});
    EXPECT_NE(full.find(R"(data-resumable="true" data-keys="true" data-max-bytes="1000")"), std::string::npos);
    EXPECT_NE(full.find(R"(<input id="key")"), std::string::npos);
    // Nothing inline and nothing from elsewhere.
    EXPECT_EQ(full.find("<script>"), std::string::npos);
    EXPECT_EQ(full.find("http"), std::string::npos);
}

TEST(UploadPage, ServedWithItsFilesOnlyWhenOn)
{
    StoreService on = start_with_store("upload-page", false, R"({"upload_page": true})");
    ASSERT_TRUE(on.service.wait_ready()) << on.service.err();
    for (const char* path : {"/", "/page.js", "/page.css", "/page.svg"}) {
        SCOPED_TRACE(path);
        HttpReply r = get(on.port, path);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.headers["content-security-policy"], "default-src 'self'");
        EXPECT_EQ(r.headers["x-content-type-options"], "nosniff");
        EXPECT_FALSE(r.body.empty());
    }
    EXPECT_EQ(get(on.port, "/page.js").headers["content-type"], "text/javascript; charset=utf-8");
    EXPECT_EQ(on.service.stop(SIGTERM), 0);
    std::filesystem::remove_all(on.base);

    StoreService off = start_with_store("upload-page-off");
    ASSERT_TRUE(off.service.wait_ready()) << off.service.err();
    EXPECT_EQ(get(off.port, "/").status, 404);
    EXPECT_EQ(get(off.port, "/page.js").status, 404);
    EXPECT_EQ(off.service.stop(SIGTERM), 0);
    std::filesystem::remove_all(off.base);
}

}  // namespace
