// The upload handler's trace of the form.
#include "upload_handler.h"

#include <gtest/gtest.h>

namespace {

// Checks how a request's fields and files are written as trace text, and that a repeated name
// counts once, with its first value.
TEST(UploadTrace, FormAndFilesTraceLines)
{
    Request request;
    request.fields = {{"project", "P"}, {"device_id", "a1"}, {"project", "second"}, {"note", ""}};
    // file comes twice, so the trace names it once, in order of first appearance, and the lookup
    // returns a.jpg, not c.jpg.
    for (auto [name, filename] : {std::pair{"file", "a.jpg"}, {"extra", "b.jpg"}, {"file", "c.jpg"}}) {
        FilePart part;
        part.name = name;
        part.filename = filename;
        request.files.push_back(std::move(part));
    }
    EXPECT_EQ(form_text(request), "{'project': 'P', 'device_id': 'a1', 'note': ''}");
    EXPECT_EQ(files_text(request), "['file', 'extra']");
    EXPECT_EQ(form_text(Request{}), "{}");
    EXPECT_EQ(files_text(Request{}), "[]");
    EXPECT_EQ(request.field("project"), "P");
    EXPECT_EQ(request.field("absent", "x"), "x");
    EXPECT_EQ(request.file("file")->filename, "a.jpg");
    EXPECT_EQ(request.file("nope"), nullptr);
}

}  // namespace
