// Deduplication against the real executable: which uploads are repeats, a
// retry after the answer was lost, twins in flight, and the default without.
#include "service_suite.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "refusal.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <thread>

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono;

namespace {

class Dedup : public ServiceSuite<Dedup> {
public:
    static constexpr const char* tag = "dedup";
    static constexpr const char* extra_keys = R"({"deduplicate": true})";

protected:
    static std::string upload_request(const std::string& project, const std::string& device, const std::string& bytes,
                                      const std::string& label = "")
    {
        return multipart_request({{"project", project}, {"device_id", device}, {"device_label", label},
                                  {"file", bytes, "IMG_0001.JPG"}});
    }
    static json post(const std::string& request)
    {
        HttpReply r = send_request(port, request, {}, microseconds(0));
        EXPECT_EQ(r.status, 200) << r.body;
        return json::parse(r.body, nullptr, false);
    }
    // The photos in the store (the index is not one).
    static std::vector<std::string> photos() { return photos_below(root); }
    static std::string photo_bytes(const std::string& tag, std::size_t size)
    {
        std::string bytes = tag + " ";
        while (bytes.size() < size)
            bytes += std::to_string(bytes.size() * 7919) + ",";
        return bytes.substr(0, size);
    }
};

TEST_F(Dedup, WhichUploadsAreRepeats)
{
    const std::string bytes = photo_bytes("identity", 70000);
    std::string changed = bytes;
    changed[40000] ^= 1;
    struct Step {
        const char* name;
        std::string project, device, label;
        const std::string* content;
        int same_as;  // index of the step whose photo it is, or -1 for a new one
        bool delete_before = false;
    };
    const std::vector<Step> steps = {
        {"first", "Bridge", "cam-1", "", &bytes, -1},
        {"sent again", "Bridge", "cam-1", "", &bytes, 0},
        {"same project folder written otherwise, other label", "./Bridge/", "cam-1", "North", &bytes, 0},
        {"other device", "Bridge", "cam-2", "", &bytes, -1},
        {"other project", "Depot", "cam-1", "", &bytes, -1},
        {"one byte changed", "Bridge", "cam-1", "", &changed, -1},
        {"first photo deleted by an operator", "Bridge", "cam-1", "", &bytes, -1, true},
        {"then sent again", "Bridge", "cam-1", "", &bytes, 6},
    };
    std::vector<std::string> saved;
    std::size_t expected_photos = photos().size(), repeats = 0;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& s = steps[i];
        SCOPED_TRACE(s.name);
        if (s.delete_before) {
            fs::remove(saved[0]);
            --expected_photos;
        }
        json answer = post(upload_request(s.project, s.device, *s.content, s.label));
        EXPECT_EQ(answer["project"], s.project);  // the request's own fields, as always
        EXPECT_EQ(answer["device_label"], s.label);
        saved.push_back(answer.value("saved_as", ""));
        if (s.same_as >= 0) {
            EXPECT_EQ(saved.back(), saved[static_cast<std::size_t>(s.same_as)]);
            ++repeats;
        } else {
            EXPECT_EQ(std::count(saved.begin(), saved.end() - 1, saved.back()), 0);
            ++expected_photos;
        }
        EXPECT_EQ(read_file(saved.back()), *s.content);
        EXPECT_EQ(photos().size(), expected_photos);
    }
    // A repeat says so in the trace instead of "Saved file to:", the device
    // is recorded as for any upload, and the counter tells repeats apart.
    std::string out = service.out();
    EXPECT_NE(out.find("Repeat of a photo already saved to: " + saved[0] + "\n"), std::string::npos);
    post(multipart_request({{"project", "Bridge"}, {"device_id", "cam-1"}, {"username", "Renamed"},
                            {"file", bytes, "IMG_0001.JPG"}}));
    ++repeats;
    EXPECT_NE(read_file(base / "app" / "users.json").find("\"Renamed\""), std::string::npos);
    std::string metrics = get(port, "/metrics").body;
    EXPECT_NE(metrics.find("photo_intake_uploads_total{outcome=\"repeat\"} " + std::to_string(repeats) + "\n"),
              std::string::npos)
        << metrics.substr(0, 800);
}

// The link drops right after the last byte: the photo is stored, the answer
// lost. The retry is answered with that photo.
TEST_F(Dedup, RetryAfterTheConnectionWasCutIsAnsweredWithTheStoredPhoto)
{
    const std::string request = upload_request("Cut", "cam-cut", photo_bytes("cut", 300000));
    int fd = connect_loopback(port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    ::close(fd);
    auto cut_photos = [] {
        std::vector<std::string> found;
        for (const auto& p : photos())
            if (p.starts_with("Cut/"))
                found.push_back(p);
        return found;
    };
    eventually([&] { return !cut_photos().empty(); });
    std::vector<std::string> before = cut_photos();
    ASSERT_EQ(before.size(), 1u) << "the cut upload was not stored";
    json answer = post(request);
    EXPECT_EQ(answer["saved_as"], (root / before[0]).string());
    EXPECT_EQ(cut_photos(), before);
}

TEST_F(Dedup, TwelveTwinsInFlightMakeOnePhoto)
{
    const std::string request = upload_request("Twins", "cam-twin", photo_bytes("twins", 2 * 1024 * 1024));
    constexpr int twins = 12;
    std::vector<HttpReply> replies(twins);
    std::barrier start(twins);
    std::vector<std::thread> threads;
    for (int i = 0; i < twins; ++i)
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            replies[static_cast<std::size_t>(i)] = send_request(port, request, {}, microseconds(0));
        });
    for (auto& t : threads)
        t.join();
    std::set<std::string> named;
    for (const auto& r : replies) {
        ASSERT_EQ(r.status, 200) << r.body;
        named.insert(json::parse(r.body).value("saved_as", ""));
    }
    std::vector<std::string> stored;
    for (const auto& p : photos())
        if (p.starts_with("Twins/"))
            stored.push_back((root / p).string());
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(named, std::set<std::string>{stored[0]});
}

TEST_F(Dedup, IndexFolderIsNoProject)
{
    HttpReply r = send_request(port, upload_request(".photo-intake-index", "cam-1", "x"));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(json::parse(r.body)["error"], refusal_text(Refusal::bad_name));
}

// An edit in place that keeps the size and puts the modification time back
// (as exiftool -P does) is still a change: the photo is stored again.
TEST_F(Dedup, PhotoEditedInPlaceWithItsTimeRestoredIsStoredAgain)
{
    const std::string bytes = photo_bytes("edited", 50000);
    std::string first = post(upload_request("Edited", "cam-ed", bytes)).value("saved_as", "");
    struct stat before {};
    ASSERT_EQ(::stat(first.c_str(), &before), 0);
    int fd = ::open(first.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "EDITEDEDITEDXYZ", 15, 1000), 15);
    ::close(fd);
    timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, first.c_str(), times, 0), 0);

    std::string second = post(upload_request("Edited", "cam-ed", bytes)).value("saved_as", "");
    EXPECT_NE(second, first);
    EXPECT_EQ(read_file(second), bytes);
}

// A label may not climb into another project's folder: the photo would be
// filed, and found as a repeat, under a project it was not sent for.
TEST_F(Dedup, LabelClimbingIntoAnotherProjectIsRefused)
{
    const std::string bytes = photo_bytes("climb", 30000);
    post(upload_request("Alpha", "cam-cl", bytes, "Cam"));
    HttpReply r = send_request(port, upload_request("Beta", "cam-cl", bytes, "x/../../Alpha"));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(json::parse(r.body, nullptr, false).value("error", ""), refusal_message(Refusal::outside_project));
    std::size_t in_alpha = 0;
    for (const auto& p : photos())
        in_alpha += p.starts_with("Alpha/");
    EXPECT_EQ(in_alpha, 1u);
}

// A refusal after the photo's entry was claimed (here: a file where the
// project's folder must be) leaves no empty entry behind.
TEST_F(Dedup, RefusalAfterTheClaimLeavesNoEntry)
{
    write_file(root / "Blocked", "not a folder");
    HttpReply r = send_request(port, upload_request("Blocked", "cam-bl", photo_bytes("blocked", 20000)));
    EXPECT_EQ(r.status, 400) << r.body;
    for (const auto& entry : fs::recursive_directory_iterator(root / ".photo-intake-index")) {
        if (entry.is_regular_file()) {
            EXPECT_GT(entry.file_size(), 0u) << entry.path();
        }
    }
    fs::remove(root / "Blocked");
}

// With the store out of inodes the photo cannot be staged: that is a
// failure, never a repeat of an empty photo the device sent before.
TEST_F(Dedup, PhotoThatCannotBeStagedIsNoRepeat)
{
    if (::mount("tmpfs", root.c_str(), "tmpfs", 0, "size=8m,nr_inodes=64") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here";
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount(at.c_str()); }
    } unmount{root};
    post(upload_request("Site", "cam-in", ""));
    fs::create_directories(root / "filler");
    for (int i = 0; i < 200; ++i) {
        int fd = ::open((root / "filler" / std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0644);
        if (fd < 0)
            break;
        ::close(fd);
    }
    const std::string bytes = photo_bytes("inodes", 300000);
    HttpReply r = send_request(port, upload_request("Site", "cam-in", bytes), {}, microseconds(0));
    EXPECT_EQ(r.status, 507) << r.body;  // a store out of inodes is full

    fs::remove_all(root / "filler");
    json stored = post(upload_request("Site", "cam-in", bytes));
    EXPECT_EQ(read_file(stored.value("saved_as", "")), bytes);
    EXPECT_EQ(get(port, "/health").status, 200);
}

// Without the key every upload is a photo of its own, and no index is kept.
TEST(DedupOff, SameBytesTwiceAreTwoPhotos)
{
    StoreService s = start_with_store("dedup-off");
    ASSERT_TRUE(s.service.wait_ready()) << s.service.err();
    std::string request =
        multipart_request({{"project", "P"}, {"device_id", "cam-1"}, {"file", std::string(5000, 'z'), "a.jpg"}});
    HttpReply first = send_request(s.port, request), second = send_request(s.port, request);
    ASSERT_EQ(first.status, 200);
    ASSERT_EQ(second.status, 200);
    std::string a = json::parse(first.body)["saved_as"], b = json::parse(second.body)["saved_as"];
    EXPECT_NE(a, b);
    EXPECT_EQ(read_file(a), read_file(b));
    EXPECT_EQ(files_below(s.root).size(), 2u);
    EXPECT_FALSE(fs::exists(s.root / ".photo-intake-index"));
    EXPECT_EQ(s.service.out().find("Repeat"), std::string::npos);
    EXPECT_EQ(s.service.stop(SIGTERM), 0);
    fs::remove_all(s.base);
}

}  // namespace
