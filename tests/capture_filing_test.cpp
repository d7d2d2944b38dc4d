// "folder_date": "capture" against the real executable: a photo is filed
// under the day it was taken, byte for byte, and says so in the trace;
// without the key the day it arrived.
#include "media_fixtures.h"
#include "photo_naming.h"
#include "service_suite.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace media;

namespace {

// Passes itself to ServiceSuite as the template argument, so the base can reach tag and extra_keys
// without virtual calls.
class CaptureFiling : public ServiceSuite<CaptureFiling> {
public:
    static constexpr const char* tag = "capture";
    static constexpr const char* extra_keys = R"({"folder_date": "capture"})";
};

// Posts one upload and returns the reply's saved_as as a path. A reply without that key gives an
// empty path, which then fails the caller's folder check.
fs::path stored(int port, const std::vector<Part>& parts)
{
    HttpReply r = send_request(port, multipart_request(parts), {}, std::chrono::microseconds(0));
    // EXPECT rather than ASSERT, because ASSERT can only be used in a function returning void.
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false).value("saved_as", "");
}

TEST_F(CaptureFiling, FiledUnderTheDayTaken)
{
    const std::string photo = jpeg(exif_block(exif_tiff("2026:11:02 18:30:00")));
    // The label, not the device_id, ends the folder name here; the uploads below send no label and
    // get "_cam".
    fs::path saved = stored(port, {{"project", "Site"}, {"device_id", "cam"}, {"device_label", "Cam 7"}, {"file", photo, "a.jpg"}});
    EXPECT_EQ(saved.parent_path(), root / "Site" / "2026-11-02_Cam 7");
    EXPECT_EQ(read_file(saved), photo);
    // Searching for both lines as one string shows that the date line directly follows its own
    // photo's line.
    EXPECT_NE(service.out().find("Saved file to: " + saved.string() + "\nCapture date: 2026-11-02 (exif)\n"), std::string::npos)
        << service.out();

    // The moov box sits behind 50,000 bytes of mdat, so the date has to be found past the media
    // data.
    const std::string video = ftyp("qt  ") + box("mdat", std::string(50000, 'v')) +
                              box("moov", mvhd(100) + quicktime_meta("2026-10-30T08:00:00+0100"));
    saved = stored(port, {{"project", "Site"}, {"device_id", "cam"}, {"file", video, "clip.mov"}});
    EXPECT_EQ(saved.parent_path(), root / "Site" / "2026-10-30_cam");
    EXPECT_EQ(read_file(saved), video);

    // This JPEG has no EXIF block, so the captured_at field decides the folder.
    saved = stored(port, {{"project", "Site"}, {"device_id", "cam"}, {"captured_at", "2026-09-01T12:00:00Z"},
                          {"file", jpeg(""), "a.jpg"}});
    EXPECT_EQ(saved.parent_path(), root / "Site" / "2026-09-01_cam");

    saved = stored(port, {{"project", "Site"}, {"device_id", "cam"}, {"file", "no date in here", "a.jpg"}});
    EXPECT_EQ(saved.parent_path(), root / "Site" / ("" + local_date() + "_cam"));
    EXPECT_NE(service.out().find("Capture date: none, arrival date used\n"), std::string::npos);
    // Of the four uploads only the first is dated by EXIF, hence exactly 1; another such upload
    // added above would change the count.
    std::string m = get(port, "/metrics").body;
    EXPECT_NE(m.find("photo_intake_capture_dates_total{source=\"exif\"} 1\n"), std::string::npos) << m.substr(0, 400);
}

TEST(CaptureFilingOff, ArrivalDayWithoutTheKey)
{
    StoreService s = start_with_store("capture-off");
    ASSERT_TRUE(s.service.wait_ready()) << s.service.err();
    // Same EXIF date as in the first test, so the different folder comes from the configuration
    // alone.
    fs::path saved = stored(s.port, {{"project", "Site"}, {"device_id", "cam"},
                                     {"file", jpeg(exif_block(exif_tiff("2026:11:02 18:30:00"))), "a.jpg"}});
    EXPECT_EQ(saved.parent_path(), s.root / "Site" / (local_date() + "_cam"));
    EXPECT_EQ(s.service.out().find("Capture date"), std::string::npos);
}

}  // namespace
