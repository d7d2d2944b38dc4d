// Two instances on two mounts of one shared file system, behind nginx, as two
// machines sharing a network file system would run: one photo store, one
// registry. Each case runs on GlusterFS and on CephFS (CephFS also has cases
// of its own). Needs root, FUSE, GlusterFS, Ceph and nginx (the install
// script's --test set); skipped where FUSE is missing.
//
// GlusterFS comes up for each test (its glusterd always listens on port
// 24007). The Ceph cluster comes up once per test run: the CTest fixture
// `ceph_cluster` (tests/CMakeLists.txt) starts it and names its folder in
// CEPH_CLUSTER_DIR; run by hand without that, the binary starts one itself.
#include "dedup_index.h"
#include "digest.h"
#include "instances.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <signal.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

// Whether `folder` can still be listed within a few seconds: a FUSE mount
// whose client hangs blocks every process that touches it.
bool mount_answers(const fs::path& folder)
{
    pid_t child = ::fork();
    if (child == 0) {
        std::error_code ec;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        }
        _exit(ec ? 1 : 0);
    }
    for (int i = 0; i < 100; ++i) {
        int status = 0;
        if (::waitpid(child, &status, WNOHANG) == child)
            return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        std::this_thread::sleep_for(milliseconds(50));
    }
    ::kill(child, SIGKILL);
    return false;
}

// Whether a file system is mounted at `folder` (another than its parent's).
bool mounted_at(const fs::path& folder)
{
    struct stat here {}, above {};
    return ::stat(folder.c_str(), &here) == 0 && ::stat((folder / "..").c_str(), &above) == 0 &&
           here.st_dev != above.st_dev;
}

std::string cluster_script(const std::string& file_system)
{
    return std::string(PHOTO_INTAKE_SOURCE_DIR) + "/tests/cluster/" + (file_system == "CephFS" ? "ceph.sh" : "gluster.sh");
}

// A shared file system mounted twice, at dir/m1 and dir/m2.
struct SharedFileSystem {
    fs::path dir;
    bool ours = false;  // brought up (so to be taken down) by this process
    std::string failure;
};

// The file system is the parameter: "GlusterFS" or "CephFS".
class Cluster : public ::testing::TestWithParam<std::string> {
protected:
    static inline std::map<std::string, SharedFileSystem> file_systems;

    // This test's own folders: `dir` on local disk (instances, nginx), `m1`
    // and `m2` the same new folder seen through mount 1 and mount 2.
    fs::path dir, m1, m2;
    const SharedFileSystem* shared = nullptr;

    static const SharedFileSystem& bring_up(const std::string& name)
    {
        auto [it, fresh] = file_systems.try_emplace(name);
        SharedFileSystem& f = it->second;
        if (!fresh)
            return f;
        const char* given = name == "CephFS" ? std::getenv("CEPH_CLUSTER_DIR") : nullptr;
        if (given && *given) {
            f.dir = given;
            if (!mounted_at(f.dir / "m1") || !mounted_at(f.dir / "m2"))
                f.failure = "the Ceph cluster of the ceph_cluster fixture is not mounted at " + f.dir.string() + ": " +
                            read_file(f.dir / "setup.log");
            return f;
        }
        f.dir = fresh_folder(name == "CephFS" ? "ceph" : "gluster");
        f.ours = true;
        if (std::system(("sh " + cluster_script(name) + " up " + f.dir.string() + " > " + (f.dir / "setup.log").string() +
                         " 2>&1").c_str()) != 0)
            f.failure = name + " set-up failed: " + read_file(f.dir / "setup.log");
        return f;
    }
    static void TearDownTestSuite()
    {
        for (auto& [name, f] : file_systems)
            if (f.ours) {
                std::system(("sh " + cluster_script(name) + " down " + f.dir.string()).c_str());
                std::error_code ec;
                fs::remove_all(f.dir, ec);
            }
        file_systems.clear();
    }
    void SetUp() override
    {
        if (::access("/dev/fuse", R_OK | W_OK) != 0 || ::geteuid() != 0)
            GTEST_SKIP() << "needs root and /dev/fuse";
        shared = &bring_up(GetParam());
        ASSERT_TRUE(shared->failure.empty()) << shared->failure;
        std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        test = test.substr(0, test.find('/'));
        std::string folder = test + "-" + std::to_string(::getpid());
        dir = fresh_folder(test);
        m1 = shared->dir / "m1" / folder;
        m2 = shared->dir / "m2" / folder;
        fs::create_directories(m1);
    }
    void TearDown() override
    {
        std::error_code ec;
        if (!dir.empty())
            fs::remove_all(dir, ec);
    }
};

std::string file_system_name(const ::testing::TestParamInfo<std::string>& info)
{
    return info.param;
}

// nginx in front of the instances, on its own prefix; returns its PID.
// `proxy_extra`: more directives for the proxied location.
pid_t start_nginx(const fs::path& prefix, int port, const std::vector<int>& upstreams,
                  const std::string& proxy_extra = "")
{
    fs::create_directories(prefix / "logs");
    std::string servers;
    for (int p : upstreams)
        servers += "        server 127.0.0.1:" + std::to_string(p) + " max_fails=1 fail_timeout=2s;\n";
    write_file(prefix / "nginx.conf",
               "daemon off;\nuser root;\nworker_processes 1;\npid " + (prefix / "nginx.pid").string() +
                   ";\nerror_log " + (prefix / "logs" / "error.log").string() +
                   ";\nevents { worker_connections 512; }\nhttp {\n    access_log off;\n"
                   "    client_body_temp_path " + (prefix / "body").string() + ";\n"
                   "    client_max_body_size 0;\n    upstream photo_intake {\n" + servers + "    }\n"
                   "    server {\n        listen 127.0.0.1:" + std::to_string(port) + ";\n"
                   "        location / { proxy_pass http://photo_intake; proxy_http_version 1.1; " + proxy_extra +
                   " }\n    }\n}\n");
    pid_t pid = ::fork();
    if (pid == 0) {
        std::string conf = (prefix / "nginx.conf").string(), pre = prefix.string();
        ::execlp("nginx", "nginx", "-c", conf.c_str(), "-p", pre.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

TEST_P(Cluster, TwoInstancesOnTwoMountsBehindNginxLoseNothing)
{
    fs::create_directories(m1 / "store");
    fs::create_directories(m1 / "state");
    auto instance = [&](int i, int port) {
        const fs::path& m = i == 1 ? m1 : m2;  // each instance sees the volume through its own mount
        return start_instance(dir / ("app" + std::to_string(i)), m / "store", m / "state" / "users.json", port);
    };
    int p1 = free_port(), p2 = free_port(), pn = free_port();
    Service a = instance(1, p1), b = instance(2, p2);
    ASSERT_TRUE(a.wait_ready()) << a.err();
    ASSERT_TRUE(b.wait_ready()) << b.err();
    // Neither file system has O_TMPFILE, and the start-up line says so.
    for (const Service* s : {&a, &b})
        EXPECT_TRUE(eventually([&] { return s->err().find("; staging in hidden named files") != std::string::npos; }))
            << s->err();
    pid_t nginx = start_nginx(dir / "nginx", pn, {p1, p2});
    bool nginx_up = false;
    for (int i = 0; i < 100 && !nginx_up; ++i) {
        nginx_up = get(pn, "/health").status == 200;
        std::this_thread::sleep_for(milliseconds(50));
    }
    ASSERT_TRUE(nginx_up) << read_file(dir / "nginx" / "logs" / "error.log");

    // 32 clients through nginx; instance 1 is killed a third of the way in
    // and started again later.
    int health_failures = 0;
    auto t0 = steady_clock::now();
    DriveResult result = drive_uploads({pn}, 32, seconds(12), [&] {
        std::this_thread::sleep_for(seconds(4));
        ::kill(a.pid, SIGKILL);
        a.wait_exit();
        for (int i = 0; i < 20; ++i) {  // the other goes on answering through nginx
            health_failures += get(pn, "/health").status != 200;
            std::this_thread::sleep_for(milliseconds(50));
        }
        std::this_thread::sleep_for(seconds(2));
        a = instance(1, p1);
        // Under the load of the other instance (and of other tests on this
        // machine) a start on the FUSE mount has been seen to take over 10 s.
        EXPECT_TRUE(a.wait_ready(seconds(30))) << a.err();
    });
    double took = duration<double>(steady_clock::now() - t0).count();
    std::printf("[ figures  ] %zu uploads acknowledged in %.1f s (%.0f/s) through nginx; %d failed (in flight on the "
                "killed instance)\n",
                result.acknowledged.size(), took, static_cast<double>(result.acknowledged.size()) / took, result.failed);
    EXPECT_EQ(health_failures, 0);
    EXPECT_LE(result.failed, 32) << "only requests in flight on the killed instance may fail";
    EXPECT_GT(result.acknowledged.size(), 100u);
    expect_all_kept(result, m2 / "state" / "users.json");

    // What the killed instance left is removed at the next start, once it is
    // old enough to be sure no writer is about to lock it.
    EXPECT_EQ(a.stop(SIGTERM), 0);
    EXPECT_EQ(b.stop(SIGTERM), 0);
    // Backdated rather than waited for: leftovers must be 10 s old.
    for (const auto& [folder, prefix] : {std::pair{m1 / "state", ".users.json.tmp-"}, {m1 / "store", ".photo-intake-"}})
        for (const auto& name : files_named(folder, prefix)) {
            timespec times[2];
            ::clock_gettime(CLOCK_REALTIME, &times[0]);
            times[0].tv_sec -= 60;
            times[1] = times[0];
            ::utimensat(AT_FDCWD, name.c_str(), times, 0);
        }
    a = instance(1, p1);
    ASSERT_TRUE(a.wait_ready()) << a.err();
    EXPECT_EQ(files_named(m1 / "state", ".users.json.tmp-"), std::vector<std::string>{});
    EXPECT_EQ(files_named(m1 / "store", ".photo-intake-"), std::vector<std::string>{});
    EXPECT_EQ(a.stop(SIGTERM), 0);
    ::kill(nginx, SIGTERM);
    ::waitpid(nginx, nullptr, 0);
}

// With deduplication nginx may pass a POST that was in flight on the killed
// instance to the other one: a replay of a photo already stored is answered
// with it, so no device sees a failure and no photo is stored twice.
TEST_P(Cluster, WithDeduplicationNginxReplaysAndNoUploadFails)
{
    fs::create_directories(m1 / "dedup-store");
    fs::create_directories(m1 / "dedup-state");
    auto instance = [&](int i, int port) {
        const fs::path& m = i == 1 ? m1 : m2;
        return start_instance(dir / ("dedup-app" + std::to_string(i)), m / "dedup-store", m / "dedup-state" / "users.json",
                              port, R"({"deduplicate": true})");
    };
    int p1 = free_port(), p2 = free_port(), pn = free_port();
    Service a = instance(1, p1), b = instance(2, p2);
    ASSERT_TRUE(a.wait_ready()) << a.err();
    ASSERT_TRUE(b.wait_ready()) << b.err();
    pid_t nginx = start_nginx(dir / "dedup-nginx", pn, {p1, p2}, "proxy_next_upstream error timeout non_idempotent;");
    bool nginx_up = false;
    for (int i = 0; i < 100 && !nginx_up; ++i) {
        nginx_up = get(pn, "/health").status == 200;
        std::this_thread::sleep_for(milliseconds(50));
    }
    ASSERT_TRUE(nginx_up) << read_file(dir / "dedup-nginx" / "logs" / "error.log");

    DriveResult result = drive_uploads({pn}, 32, seconds(10), [&] {
        std::this_thread::sleep_for(seconds(4));
        ::kill(a.pid, SIGKILL);
        a.wait_exit();
        std::this_thread::sleep_for(seconds(2));
        a = instance(1, p1);
        // Under the load of the other instance (and of other tests on this
        // machine) a start on the FUSE mount has been seen to take over 10 s.
        EXPECT_TRUE(a.wait_ready(seconds(30))) << a.err();
    });
    std::size_t photos = photos_below(m2 / "dedup-store").size();
    std::size_t replays = occurrences(b.out(), "Repeat of a photo already saved to:");
    std::printf("[ figures  ] with deduplication: %zu uploads acknowledged through nginx, %d failed, %zu photos stored, "
                "%zu replays answered as repeats by the surviving instance\n",
                result.acknowledged.size(), result.failed, photos, replays);
    EXPECT_EQ(result.failed, 0) << read_file(dir / "dedup-nginx" / "logs" / "error.log").substr(0, 2000);
    EXPECT_GT(result.acknowledged.size(), 100u);
    EXPECT_EQ(photos, result.acknowledged.size()) << "each upload's photo exactly once";
    expect_all_kept(result, m2 / "dedup-state" / "users.json");
    EXPECT_EQ(a.stop(SIGTERM), 0);
    EXPECT_EQ(b.stop(SIGTERM), 0);
    ::kill(nginx, SIGTERM);
    ::waitpid(nginx, nullptr, 0);
}

// Uploads waiting for a photo's index entry that another machine holds
// locked end with the instance, whether it is killed, stopped or times them
// out together, and the mount stays usable: no lock wait is ever a blocking
// one that a signal has to interrupt.
TEST_P(Cluster, LockWaitsEndWithTheInstanceAndTheMountStaysUsable)
{
    fs::create_directories(m1 / "lock-store");
    fs::create_directories(m1 / "lock-state");
    const std::string bytes(200000, 'L');
    std::string key = identity_key(PhotoIdentity{"Held", "cam-held", bytes.size(), hex_of(sha256(bytes))});
    fs::path entry = m2 / "lock-store" / ".photo-intake-index" / key.substr(0, 2) / key;
    fs::create_directories(entry.parent_path());
    int held = ::open(entry.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(held, 0);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    ASSERT_EQ(::fcntl(held, F_OFD_SETLK, &lock), 0);

    const std::string request =
        multipart_request({{"project", "Held"}, {"device_id", "cam-held"}, {"file", bytes, "a.jpg"}});
    struct Case {
        const char* what;
        int uploads;
        int signal_number;  // 0: none, the waits time out
    };
    for (const Case& c : {Case{"SIGKILL", 8, SIGKILL}, Case{"SIGTERM", 8, SIGTERM}, Case{"waits time out together", 6, 0}}) {
        SCOPED_TRACE(c.what);
        int port = free_port();
        Service s = start_instance(dir / "lock-app", m1 / "lock-store", m1 / "lock-state" / "users.json", port,
                                   R"({"deduplicate": true, "registry_lock_timeout_seconds": 1, "stop_grace_seconds": 1})");
        ASSERT_TRUE(s.wait_ready()) << s.err();
        std::vector<int> statuses(static_cast<std::size_t>(c.uploads));
        std::vector<std::thread> clients;
        for (int i = 0; i < c.uploads; ++i)
            clients.emplace_back([&, i] {
                statuses[static_cast<std::size_t>(i)] = send_request(port, request, {}, microseconds(0), seconds(15)).status;
            });
        std::this_thread::sleep_for(milliseconds(c.signal_number ? 1000 : 300));
        auto t0 = steady_clock::now();
        if (c.signal_number) {
            ::kill(s.pid, c.signal_number);
            int status = s.wait_exit(seconds(10));
            EXPECT_LT(duration<double>(steady_clock::now() - t0).count(), 6.0);
            EXPECT_EQ(status, c.signal_number == SIGKILL ? -SIGKILL : 0);
        }
        for (auto& t : clients)
            t.join();
        if (!c.signal_number) {
            EXPECT_LT(duration<double>(steady_clock::now() - t0).count(), 6.0);
            for (int status : statuses)
                EXPECT_EQ(status, 500);
            EXPECT_EQ(get(port, "/health").status, 200);
            EXPECT_EQ(s.stop(SIGTERM), 0);
        }
        EXPECT_TRUE(mount_answers(m1 / "lock-store")) << "mount 1 hangs";
    }
    ::close(held);
}

}  // namespace

namespace {

// A resumable upload begun on one instance is finished on the other, and
// one whose writer went silent on one is taken over from the other.
TEST_P(Cluster, ResumableUploadBegunOnOneInstanceEndsOnTheOther)
{
    fs::create_directories(m1 / "tus-store");
    fs::create_directories(m1 / "tus-state");
    int p1 = free_port(), p2 = free_port();
    Service a = start_instance(dir / "tus-a", m1 / "tus-store", m1 / "tus-state" / "users.json", p1,
                               R"({"resumable": true})");
    Service b = start_instance(dir / "tus-b", m2 / "tus-store", m2 / "tus-state" / "users.json", p2,
                               R"({"resumable": true})");
    ASSERT_TRUE(a.wait_ready()) << a.err();
    ASSERT_TRUE(b.wait_ready()) << b.err();

    std::string photo(3 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < photo.size(); ++i)
        photo[i] = static_cast<char>((i * 131) >> 5);
    const Headers offset_type = {{"Content-Type", "application/offset+octet-stream"}};
    auto create = [&](int port) {
        HttpReply r = send_request(port, tus_request("POST", "/files/", {{"Upload-Length", std::to_string(photo.size())},
                                                                         {"Upload-Metadata", "project Q2x1c3Rlcg==,device_id dHVzLTE="}}));
        EXPECT_EQ(r.status, 201) << r.body;
        return r.headers["location"];
    };
    auto patch = [&](int port, const std::string& upload, std::size_t from, std::size_t to) {
        Headers h = offset_type;
        h.emplace_back("Upload-Offset", std::to_string(from));
        return send_request(port, tus_request("PATCH", upload, h, photo.substr(from, to - from)));
    };

    // Begun on a, finished on b.
    std::string upload = create(p1);
    ASSERT_EQ(patch(p1, upload, 0, 1000000).status, 204);
    EXPECT_EQ(send_request(p2, tus_request("HEAD", upload, {})).headers["upload-offset"], "1000000");
    HttpReply last = patch(p2, upload, 1000000, photo.size());
    ASSERT_EQ(last.status, 204) << last.body;
    std::string saved_as = saved_as_of(last);
    EXPECT_TRUE(read_file(saved_as) == photo);
    HttpReply status = send_request(p1, tus_request("HEAD", upload, {}));
    EXPECT_EQ(saved_as_of(status), saved_as);
    EXPECT_EQ(files_named(m1 / "tus-store" / "Cluster", "photo_").size(), 1u);

    // A writer on a gone silent; b takes the upload over within seconds.
    std::string second = create(p1);
    int silent = connect_loopback(p1);
    Headers head = offset_type;
    head.emplace_back("Upload-Offset", "0");
    std::string request = tus_request("PATCH", second, head, "", false);
    request.insert(request.size() - 2, "Content-Length: " + std::to_string(photo.size()) + "\r\n");
    request += photo.substr(0, 500000);
    ASSERT_EQ(::send(silent, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    ASSERT_TRUE(eventually([&] {
        return send_request(p2, tus_request("HEAD", second, {})).headers["upload-offset"] == "500000";
    }, seconds(10)));
    auto began = steady_clock::now();
    HttpReply rest = patch(p2, second, 500000, photo.size());
    EXPECT_EQ(rest.status, 204) << rest.body;
    EXPECT_LT(steady_clock::now() - began, seconds(15));
    EXPECT_TRUE(read_file(saved_as_of(rest)) == photo);
    ::close(silent);
    EXPECT_EQ(a.stop(SIGTERM), 0);
    EXPECT_EQ(b.stop(SIGTERM), 0);
}

}  // namespace

namespace {

// Cases of CephFS alone.
class CephCluster : public Cluster {};

// A ceph-fuse mount of this test's own, at `at`, for a machine to be cut
// off; unmounted (and its client killed, if still alive) when it goes.
struct OwnMount {
    fs::path at;
    pid_t client = -1;
    ~OwnMount()
    {
        if (client > 0)
            ::kill(client, SIGKILL);
        std::system(("umount -l " + at.string() + " 2>/dev/null").c_str());
        std::error_code ec;
        fs::remove(at, ec);
    }
};

// The machine of one instance loses its ceph-fuse client while a process
// there holds the registry lock (as its instance does inside every save of
// a new device). The MDS keeps that client's locks and capabilities until it
// evicts the session (the session timeout). Until then the other instance's
// uploads of new devices wait: in the MDS for what the dead client held (so
// far always the whole wait), in the service's lock wait no longer than the
// lock timeout. Each is answered 200 or 5xx, never 4xx nor a dropped
// connection, within the session timeout and the lock timeout; once the
// client is evicted every upload is stored again, and nothing acknowledged,
// before or after, is lost. The cut-off instance answers 5xx and stops
// cleanly.
TEST_P(CephCluster, AClientKilledWhileItHoldsTheRegistryLockHoldsUploadsOnlyUntilItsEviction)
{
    const int lock_timeout = 3;
    const int session_timeout = std::stoi("0" + read_file(shared->dir / "session_timeout"));
    ASSERT_GT(session_timeout, 0);
    OwnMount own{shared->dir / ("m3-" + std::to_string(::getpid()))};
    fs::create_directories(own.at);
    std::string mount = "ceph-fuse -c " + (shared->dir / "ceph.conf").string() + " -n client.cut-" +
                        std::to_string(::getpid()) + " --pid-file " + (dir / "m3.pid").string() + " --log-file " +
                        (dir / "m3.log").string() + " " + own.at.string() + " > " + (dir / "m3.out").string() + " 2>&1";
    ASSERT_EQ(std::system(mount.c_str()), 0) << read_file(dir / "m3.out");
    ASSERT_TRUE(eventually([&] { return mounted_at(own.at); }, seconds(10)));
    own.client = std::stoi("0" + read_file(dir / "m3.pid"));
    ASSERT_GT(own.client, 0);
    const fs::path m3 = own.at / m1.filename();  // this test's folder, through the mount to be cut off

    fs::create_directories(m1 / "store");
    fs::create_directories(m1 / "state");
    const std::string keys = R"({"registry_lock_timeout_seconds": )" + std::to_string(lock_timeout) + "}";
    int pa = free_port(), pb = free_port();
    Service a = start_instance(dir / "a", m3 / "store", m3 / "state" / "users.json", pa, keys);
    Service b = start_instance(dir / "b", m2 / "store", m2 / "state" / "users.json", pb, keys);
    ASSERT_TRUE(a.wait_ready()) << a.err();
    ASSERT_TRUE(b.wait_ready()) << b.err();
    DriveResult before = drive_uploads({pa, pb}, 8, seconds(3));
    EXPECT_EQ(before.failed, 0);
    ASSERT_GT(before.acknowledged.size(), 10u);

    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t holder = ::fork();
    if (holder == 0) {
        int fd = ::open((m3 / "state" / ".users.json.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        char ok = fd >= 0 && ::fcntl(fd, F_OFD_SETLK, &lock) == 0 ? 'y' : 'n';
        (void)!::write(ready[1], &ok, 1);
        for (;;)
            ::pause();
    }
    char locked = 'n';
    (void)!::read(ready[0], &locked, 1);
    ::close(ready[0]);
    ::close(ready[1]);
    ::kill(own.client, SIGKILL);
    auto killed = steady_clock::now();
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    ASSERT_EQ(locked, 'y') << "the registry lock could not be taken through mount 3";
    EXPECT_TRUE(eventually([&] { return ::kill(own.client, 0) != 0; }, seconds(5)));
    own.client = -1;

    auto upload = [](const std::string& device, const std::string& content) {
        return multipart_request({{"project", "P"}, {"device_id", device}, {"file", content, "a.jpg"}});
    };
    HttpReply cut_off = send_request(pa, upload("on-the-cut-off-machine", "x"), {}, microseconds(0), seconds(30));
    EXPECT_TRUE(cut_off.status >= 500 && cut_off.status < 600) << cut_off.status << " " << cut_off.body;

    // Clients of the other instance, each with a new device per upload, until
    // well after the eviction.
    struct Sent {
        double at = 0, took = 0;  // seconds after the kill; how long the answer took
        int status = 0;
        Acknowledged upload;
    };
    std::vector<Sent> sent;
    std::mutex mutex;
    auto until = killed + seconds(session_timeout + lock_timeout + 15);
    std::vector<std::thread> clients;
    for (int c = 0; c < 4; ++c)
        clients.emplace_back([&, c] {
            for (int n = 0; steady_clock::now() < until && n < 10000; ++n) {
                Sent s;
                s.upload.device_id = "after-" + std::to_string(c) + "-" + std::to_string(n);
                s.upload.content = s.upload.device_id + std::string(50000, 'a');
                auto t0 = steady_clock::now();
                HttpReply r = send_request(pb, upload(s.upload.device_id, s.upload.content), {}, microseconds(0),
                                           seconds(session_timeout + lock_timeout + 60));
                s.at = duration<double>(t0 - killed).count();
                s.took = duration<double>(steady_clock::now() - t0).count();
                s.status = r.status;
                nlohmann::json answer = nlohmann::json::parse(r.body, nullptr, false);
                if (r.status == 200 && answer.is_object() && answer.contains("saved_as"))
                    s.upload.saved_as = answer["saved_as"].get<std::string>();
                std::lock_guard lock(mutex);
                sent.push_back(std::move(s));
                if (r.status != 200)
                    std::this_thread::sleep_for(milliseconds(200));  // as a device backs off
            }
        });
    int health_failures = 0;
    while (steady_clock::now() < until) {
        health_failures += get(pb, "/health").status != 200;
        std::this_thread::sleep_for(milliseconds(500));
    }
    for (auto& t : clients)
        t.join();

    DriveResult all = before;
    for (Acknowledged& ack : all.acknowledged)  // read through a live mount
        if (ack.saved_as.starts_with(own.at.string() + "/"))
            ack.saved_as = (m2.parent_path() / ack.saved_as.substr(own.at.string().size() + 1)).string();
    double longest_refusal = 0, longest_stored = 0, first_stored = -1;
    int refused = 0, after_eviction = 0;
    for (const Sent& s : sent) {
        EXPECT_TRUE(s.status == 200 || s.status == 500 || s.status == 503)
            << "answered " << s.status << " at " << s.at << " s after the kill";
        EXPECT_LE(s.took, session_timeout + lock_timeout + 10.0) << "answered " << s.status << " at " << s.at << " s";
        if (s.status == 200) {
            EXPECT_FALSE(s.upload.saved_as.empty());
            all.acknowledged.push_back(s.upload);
            longest_stored = std::max(longest_stored, s.took);
            if (first_stored < 0 || s.at + s.took < first_stored)
                first_stored = s.at + s.took;
        } else {
            ++refused;
            longest_refusal = std::max(longest_refusal, s.took);
        }
        // Sent once the session is surely evicted: stored, as before the kill.
        if (s.at > session_timeout + 8.0) {
            ++after_eviction;
            EXPECT_EQ(s.status, 200) << "at " << s.at << " s after the kill";
        }
    }
    std::printf("[ figures  ] after the kill: %zu uploads to the other instance, %d answered 5xx (the longest in %.1f s), "
                "the first stored %.1f s after the kill, the longest stored in %.1f s; session timeout %d s, lock timeout "
                "%d s\n",
                sent.size(), refused, longest_refusal, first_stored, longest_stored, session_timeout, lock_timeout);
    EXPECT_GT(after_eviction, 0);
    EXPECT_EQ(health_failures, 0);
    expect_all_kept(all, m2 / "state" / "users.json");
    EXPECT_EQ(a.stop(SIGTERM), 0) << a.err();
    EXPECT_EQ(b.stop(SIGTERM), 0) << b.err();
}

INSTANTIATE_TEST_SUITE_P(On, Cluster, ::testing::Values("GlusterFS", "CephFS"), file_system_name);
INSTANTIATE_TEST_SUITE_P(On, CephCluster, ::testing::Values("CephFS"), file_system_name);

}  // namespace
