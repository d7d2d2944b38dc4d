// Form assembly without an HTTP server: fields in order, the form limits,
// body observers refusing mid-body, staged parts let go, every split.
#include "form_assembly.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

// Builds one multipart part under the fixed boundary "b". The trailing CRLF belongs to the
// delimiter that follows, so parts can be concatenated directly and the caller ends the body with
// "--b--". A null filename leaves the attribute out, which makes the part a plain field.
std::string part(const std::string& name, const std::string& value, const char* filename = nullptr)
{
    std::string disposition = "Content-Disposition: form-data; name=\"" + name + "\"";
    if (filename)
        disposition += std::string("; filename=\"") + filename + "\"";
    return "--b\r\n" + disposition + "\r\n\r\n" + value + "\r\n";
}

// Values copied out of a finished form, so tests can compare them after the form and its scope are
// gone.
struct Assembled {
    std::optional<Refusal> verdict;
    std::vector<std::pair<std::string, std::string>> fields;
    // Holds the size, a colon and the first eight characters of the SHA-256, not the content
    // itself; a 5000-byte file gives "5000:" plus eight characters.
    std::string staged;  // the kept file's bytes, "" when none
};

class Assembly : public ::testing::Test {
protected:
    fs::path root;
    void SetUp() override
    {
        // The process id keeps test processes running at the same time out of each other's folder.
        root = fs::temp_directory_path() / ("photo-intake-assembly-" + std::to_string(::getpid()));
        fs::create_directories(root);
    }
    void TearDown() override { fs::remove_all(root); }

    // Runs one body through start, feed and finish in chunks of `piece` bytes, the last one
    // possibly shorter. `piece` must not be zero, or the loop would never advance. An empty body
    // reaches finish without any feed. Feeding goes on after a refusal, so the verdict is read
    // only from finish.
    Assembled assemble(const std::string& content_type, const std::string& body, std::size_t piece,
                       std::unique_ptr<BodyObserver> observer = nullptr)
    {
        // Declared before the form so that it is destroyed after it; the observer is added before
        // the form is built.
        RequestScope scope;
        if (observer)
            scope.observers.push_back(std::move(observer));
        FormAssembly form({"file"}, Staging{root.string(), true}, scope);
        form.start(content_type);
        for (std::size_t at = 0; at < body.size(); at += piece)
            form.feed(std::string_view(body).substr(at, piece));
        Assembled out;
        out.verdict = form.finish();
        out.fields = form.request().fields;
        // A file counts only while its content is still open, so a refused upload leaves `staged`
        // empty.
        if (const FilePart* f = form.request().file("file"); f && f->content.is_open())
            out.staged = std::to_string(f->content.size()) + ":" + f->content.sha256().substr(0, 8);
        return out;
    }
};

// Refuses the second field whatever its name.
class SecondFieldRefused : public BodyObserver {
public:
    std::optional<Refusal> on_field(const std::string&, const std::string&) override
    {
        // Counts calls from one, so only the second field is refused and a third would pass.
        return ++fields_ == 2 ? std::optional<Refusal>(Refusal::device_key_other_device) : std::nullopt;
    }

private:
    int fields_ = 0;
};

// Refuses file bytes past a total.
class FileLimit : public BodyObserver {
public:
    std::optional<Refusal> on_file_bytes(std::uint64_t total, std::string_view, bool) override
    {
        // Exactly 100 bytes still pass; 101 are refused.
        return total > 100 ? std::optional<Refusal>(Refusal::photo_too_large) : std::nullopt;
    }
};

TEST_F(Assembly, FieldsAndTheKeptFileHoweverSplit)
{
    const std::string body = part("project", "Bridge 12") + part("file", std::string(5000, 'x'), "a.jpg") +
                             part("file", "second", "b.jpg") + part("device_id", "a1") + "--b--\r\n";
    Assembled whole = assemble("multipart/form-data; boundary=b", body, body.size());
    EXPECT_EQ(whole.verdict, std::nullopt);
    EXPECT_EQ(whole.fields, (std::vector<std::pair<std::string, std::string>>{{"project", "Bridge 12"}, {"device_id", "a1"}}));
    EXPECT_TRUE(whole.staged.starts_with("5000:")) << whole.staged;  // only the first part of a kept name
    // One-byte pieces cut through every delimiter and header, while 4096 splits the body once,
    // inside the 5000-byte value.
    for (std::size_t piece : {1u, 7u, 64u, 4096u}) {
        SCOPED_TRACE(piece);
        Assembled split = assemble("multipart/form-data; boundary=b", body, piece);
        EXPECT_EQ(split.verdict, whole.verdict);
        EXPECT_EQ(split.fields, whole.fields);
        EXPECT_EQ(split.staged, whole.staged);
    }
}

TEST_F(Assembly, LimitsAndBrokenBodies)
{
    std::string many;
    // Short names and empty values stay far below the per-field limits, leaving the number of
    // parts as the reason for refusal.
    for (int i = 0; i < 20001; ++i)
        many += part("f", "");
    struct Case {
        const char* what;
        std::string content_type, body;
        std::optional<Refusal> verdict;
    };
    const Case cases[] = {
        {"a value over 64 KiB", "multipart/form-data; boundary=b", part("project", std::string(65 * 1024, 'v')) + "--b--\r\n",
         Refusal::form_too_large},
        {"a name over 1 KiB", "multipart/form-data; boundary=b", part(std::string(1025, 'n'), "v") + "--b--\r\n",
         Refusal::form_too_large},
        {"too many parts", "multipart/form-data; boundary=b", many + "--b--\r\n", Refusal::too_many_parts},
        {"cut off before the close", "multipart/form-data; boundary=b", part("project", "P"), Refusal::malformed_body},
        {"no boundary", "multipart/form-data", "", Refusal::no_boundary},
        {"urlencoded value over the limit", "application/x-www-form-urlencoded", "a=" + std::string(70 * 1024, 'v'),
         Refusal::form_too_large},
        {"not a form: nothing to read", "application/octet-stream", "bytes", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(assemble(c.content_type, c.body, 1000).verdict, c.verdict);
    }
}

TEST_F(Assembly, ObserversRefuseMidBodyAndTheStagedFileIsLetGo)
{
    // The file sits between the two fields: the field observer refuses once the file is complete,
    // the size observer while it is arriving, before device_id.
    const std::string body = part("project", "P") + part("file", std::string(5000, 'x'), "a.jpg") +
                             part("device_id", "a1") + "--b--\r\n";
    Assembled by_field = assemble("multipart/form-data; boundary=b", body, 100, std::make_unique<SecondFieldRefused>());
    EXPECT_EQ(by_field.verdict, Refusal::device_key_other_device);
    EXPECT_EQ(by_field.staged, "");

    Assembled by_size = assemble("multipart/form-data; boundary=b", body, 100, std::make_unique<FileLimit>());
    EXPECT_EQ(by_size.verdict, Refusal::photo_too_large);
    EXPECT_EQ(by_size.staged, "");
    EXPECT_EQ(by_size.fields.size(), 1u) << "nothing after the refusal is read";

    // The last value has no "&" after it, so it is known to be complete only when the body ends.
    const std::string urlencoded = "project=P&device_id=a1";
    EXPECT_EQ(assemble("application/x-www-form-urlencoded", urlencoded, 3, std::make_unique<SecondFieldRefused>()).verdict,
              Refusal::device_key_other_device);
}

}  // namespace
