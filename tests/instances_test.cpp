// Several instances on one machine sharing one photo store and one registry
// file, as several machines would share a network file system.
#include "instances.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

TEST(Instances, ThreeShareOneStoreAndOneRegistry)
{
    fs::path base = fresh_folder("instances");
    fs::path root = base / "shared" / "store", registry = base / "shared" / "users.json";
    fs::create_directories(root);
    std::vector<Service> services;
    std::vector<int> ports;
    for (int i = 0; i < 3; ++i) {
        ports.push_back(free_port());
        services.push_back(start_instance(base / ("app" + std::to_string(i)), root, registry, ports.back()));
    }
    for (auto& s : services)
        ASSERT_TRUE(s.wait_ready()) << s.err();

    DriveResult result = drive_uploads(ports, 24, seconds(4), {}, 51);
    EXPECT_EQ(result.failed, 0);
    EXPECT_GT(result.acknowledged.size(), 50u);
    expect_all_kept(result, registry);
    for (auto& s : services)
        EXPECT_EQ(s.stop(SIGTERM), 0);
    EXPECT_EQ(files_named(base / "shared", ".users.json.tmp-"), std::vector<std::string>{});
    fs::remove_all(base);
}

// A file as a writer leaves it: `age` old, and locked while `held` is open.
int leave_file(const fs::path& path, seconds age, bool locked)
{
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ::write(fd, "half", 4);
    timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= age.count();
    times[1] = times[0];
    ::futimens(fd, times);
    if (locked) {
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        EXPECT_EQ(::fcntl(fd, F_OFD_SETLK, &lock), 0);
        return fd;
    }
    ::close(fd);
    return -1;
}

// Each instance keeps what it wrote last in memory; a save by the other in
// between must be read, not overwritten with the old entries.
TEST(Instances, AlternatingSavesSeeEachOther)
{
    fs::path base = fresh_folder("alternate");
    fs::path shared = base / "shared";
    fs::create_directories(shared / "store");
    int pa = free_port(), pb = free_port();
    Service a = start_instance(base / "a", shared / "store", shared / "users.json", pa);
    Service b = start_instance(base / "b", shared / "store", shared / "users.json", pb);
    ASSERT_TRUE(a.wait_ready()) << a.err();
    ASSERT_TRUE(b.wait_ready()) << b.err();
    std::vector<std::string> expected;
    for (int i = 0; i < 10; ++i) {
        std::string id = "dev" + std::to_string(i);
        int port = i % 2 ? pb : pa;
        HttpReply r = send_request(port, multipart_request({{"project", "P"}, {"device_id", id}, {"file", "x", "a.jpg"}}));
        ASSERT_EQ(r.status, 200) << r.body;
        expected.push_back(id);
        nlohmann::json doc = nlohmann::json::parse(read_file(shared / "users.json"));
        std::vector<std::string> ids;
        for (auto& e : doc["users"])
            ids.push_back(e["device_id"]);
        EXPECT_EQ(ids, expected) << "after upload " << i;
    }
    EXPECT_EQ(a.stop(SIGTERM), 0);
    EXPECT_EQ(b.stop(SIGTERM), 0);
    fs::remove_all(base);
}

TEST(Instances, StartUpRemovesWhatDeadWritersLeftOnly)
{
    fs::path base = fresh_folder("leftovers");
    fs::path shared = base / "shared", root = shared / "store";
    fs::create_directories(root);
    const fs::path dead_temp = shared / ".users.json.tmp-Dead01", live_temp = shared / ".users.json.tmp-Live01",
                   new_temp = shared / ".users.json.tmp-New001", dead_part = root / ".photo-intake-Dead01.part",
                   live_part = root / ".photo-intake-Live01.part", photo = root / "photo_1.jpg";
    leave_file(dead_temp, seconds(60), false);
    int live1 = leave_file(live_temp, seconds(60), true);   // another instance is writing it
    leave_file(new_temp, seconds(0), false);                 // just created: its writer may not hold it yet
    leave_file(dead_part, seconds(60), false);
    int live2 = leave_file(live_part, seconds(60), true);
    leave_file(photo, seconds(60), false);

    int port = free_port();
    Service s = start_instance(base / "app", root, shared / "users.json", port);
    ASSERT_TRUE(s.wait_ready()) << s.err();
    EXPECT_FALSE(fs::exists(dead_temp));
    EXPECT_FALSE(fs::exists(dead_part));
    EXPECT_TRUE(fs::exists(live_temp));
    EXPECT_TRUE(fs::exists(live_part));
    EXPECT_TRUE(fs::exists(new_temp));
    EXPECT_TRUE(fs::exists(photo));
    EXPECT_EQ(s.stop(SIGTERM), 0);
    ::close(live1);
    ::close(live2);
    fs::remove_all(base);
}

// An instance with its store and registry in base/shared, and the registry's
// lock held by another open file (`held`; closing it frees the lock).
Service start_with_registry_held(const fs::path& base, int port, const std::string& extra_keys, int& held)
{
    fs::create_directories(base / "shared" / "store");
    Service s = start_instance(base / "app", base / "shared" / "store", base / "shared" / "users.json", port, extra_keys);
    held = leave_file(base / "shared" / ".users.json.lock", seconds(0), true);
    return s;
}

// The registry lock is held by another process for longer than a save may
// wait: the upload fails with 500 and says why, and succeeds once it is free.
TEST(Instances, RegistryLockHeldElsewhereTimesOut)
{
    fs::path base = fresh_folder("lock-timeout");
    fs::path shared = base / "shared";
    int port = free_port(), held = -1;
    Service s = start_with_registry_held(base, port, R"({"registry_lock_timeout_seconds": 2})", held);
    ASSERT_TRUE(s.wait_ready()) << s.err();

    auto t0 = steady_clock::now();
    HttpReply r = send_request(port, multipart_request({{"project", "P"}, {"device_id", "d1"}, {"file", "x", "a.jpg"}}),
                               {}, microseconds(0), seconds(60));
    double waited = duration<double>(steady_clock::now() - t0).count();
    EXPECT_EQ(r.status, 500);
    EXPECT_GE(waited, 1.8);
    EXPECT_LT(waited, 10.0);
    EXPECT_NE(s.err().find("registry lock " + (shared / ".users.json.lock").string() + " not obtained within 2 s"),
              std::string::npos) << s.err();
    EXPECT_EQ(files_named(shared / "store", "photo_"), std::vector<std::string>{});
    EXPECT_EQ(get(port, "/health").status, 200);

    ::close(held);
    r = send_request(port, multipart_request({{"project", "P"}, {"device_id", "d1"}, {"file", "x", "a.jpg"}}));
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(s.stop(SIGTERM), 0);
    fs::remove_all(base);
}

// A request waiting for a lock far longer than the grace period does not
// hold the stop: once the grace period is over the wait is given up (it is
// never a blocking wait that a signal would have to interrupt), the request
// fails and the process exits.
TEST(Instances, StopIsBoundedWhateverARequestIsDoing)
{
    fs::path base = fresh_folder("stuck-stop");
    fs::path shared = base / "shared";
    int port = free_port(), held = -1;
    Service s = start_with_registry_held(base, port, R"({"registry_lock_timeout_seconds": 120, "stop_grace_seconds": 1})", held);
    ASSERT_TRUE(s.wait_ready()) << s.err();
    std::thread client([&] {
        send_request(port, multipart_request({{"project", "P"}, {"device_id", "d1"}, {"file", "x", "a.jpg"}}), {},
                     microseconds(0), seconds(30));
    });
    ASSERT_TRUE(eventually([&] { return metric(port, "photo_intake_uploads_in_flight") == 1; }));
    auto t0 = steady_clock::now();
    ::kill(s.pid, SIGTERM);
    int status = s.wait_exit(seconds(30));
    double took = duration<double>(steady_clock::now() - t0).count();
    EXPECT_EQ(status, 0);
    EXPECT_LT(took, 5.0);
    EXPECT_NE(s.err().find("given up: the service is stopping"), std::string::npos) << s.err();
    client.join();
    ::close(held);
    fs::remove_all(base);
}

}  // namespace
