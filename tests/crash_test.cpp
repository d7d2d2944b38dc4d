// Kills the service with SIGKILL while 32 clients upload, restarts it, and
// checks after every round that each acknowledged photo is there with its
// exact bytes, that no photo is partial, and that the registry is whole.
#include "http_client.h"
#include "registry.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <mutex>
#include <random>
#include <thread>

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono;

namespace {

std::uint64_t splitmix(std::uint64_t& state)
{
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Self-describing content: a header naming seed and length, then bytes taken
// from a fixed random pool at an offset that follows from the seed. Any stored
// file can be checked on its own, and making one costs a single copy.
const std::string& random_pool()
{
    static const std::string pool = [] {
        std::string p(9 * 1024 * 1024, '\0');
        std::uint64_t state = 42;
        for (std::size_t i = 0; i < p.size(); i += 8) {
            std::uint64_t r = splitmix(state);
            std::memcpy(&p[i], &r, 8);
        }
        return p;
    }();
    return pool;
}

std::string photo_content(std::uint64_t seed, std::size_t length)
{
    std::string s = "PI-CRASH " + std::to_string(seed) + " " + std::to_string(length) + "\n";
    if (length > s.size())
        s.append(random_pool(), seed % (1024 * 1024), length - s.size());
    return s;
}

// The seed and length a whole photo names in its header; none for a file
// that is cut short, padded or altered anywhere.
std::optional<std::pair<std::uint64_t, std::size_t>> whole_photo(const std::string& bytes)
{
    unsigned long long seed = 0;
    std::size_t length = 0;
    if (std::sscanf(bytes.c_str(), "PI-CRASH %llu %zu\n", &seed, &length) != 2 || bytes.size() != length)
        return std::nullopt;
    std::size_t head = bytes.find('\n') + 1;
    if (std::memcmp(bytes.data() + head, random_pool().data() + seed % (1024 * 1024), length - head) != 0)
        return std::nullopt;
    return std::pair{static_cast<std::uint64_t>(seed), length};
}

std::string read_whole(const fs::path& path)
{
    std::string bytes;
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return bytes;
    struct stat st {};
    ::fstat(fd, &st);
    bytes.resize(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    bytes.resize(done);
    ::close(fd);
    return bytes;
}

struct Acknowledged {
    std::string saved_as;
    std::uint64_t seed;
    std::size_t length;
    std::string device_id;
};

TEST(Crash, KilledServiceLosesNoAcknowledgedPhoto)
{
    constexpr int rounds = 20, uploaders = 32;
    fs::path base = fresh_folder("crash");
    fs::path root = base / "store";
    int port = free_port();
    std::string config = json{{"upload_root", root.string()}, {"port", port}}.dump();

    std::mt19937_64 rng(20261215);
    std::vector<Acknowledged> acknowledged;
    std::mutex acknowledged_lock;
    long attempts = 0, verified = 0, lost = 0, partial = 0, unacknowledged_whole = 0, leftovers = 0;

    for (int round = 0; round < rounds; ++round) {
        Service s = start_service(base / "app", config.c_str(), base, port);
        ASSERT_TRUE(s.wait_ready()) << s.err();

        std::atomic<bool> running{true};
        std::atomic<long> tries{0};
        std::vector<std::thread> clients;
        for (int c = 0; c < uploaders; ++c) {
            std::uint64_t client_seed = rng();
            clients.emplace_back([&, c, client_seed] {
                std::mt19937_64 mine(client_seed);
                std::string device = "crash-" + std::to_string(c);
                while (running) {
                    std::uint64_t seed = mine();
                    std::size_t length = 10 * 1024 + mine() % (8 * 1024 * 1024 - 10 * 1024);
                    std::string request = multipart_request(
                        {{"project", "crash"}, {"device_id", device}, {"file", photo_content(seed, length), "p.bin"}});
                    ++tries;
                    HttpReply r = send_request(port, request, {}, microseconds(0), seconds(30));
                    if (r.status != 200)
                        continue;
                    json answer = json::parse(r.body, nullptr, false);
                    std::lock_guard lock(acknowledged_lock);
                    acknowledged.push_back({answer.value("saved_as", ""), seed, length, device});
                }
            });
        }
        std::this_thread::sleep_for(milliseconds(500 + rng() % 2000));
        ::kill(s.pid, SIGKILL);
        running = false;
        for (auto& t : clients)
            t.join();
        s.wait_exit();
        attempts += tries;

        // Every file in the store is a whole photo; nothing else is there.
        std::map<std::string, std::pair<std::uint64_t, std::size_t>> whole;
        partial = leftovers = 0;
        for (const auto& relative : files_below(root)) {
            fs::path p = root / relative;
            if (!p.filename().string().starts_with("photo_")) {
                ++leftovers;
                continue;
            }
            if (auto photo = whole_photo(read_whole(p)))
                whole[p.string()] = *photo;
            else
                ++partial;
        }
        // Every acknowledged photo is one of them, with its own bytes.
        verified = lost = 0;
        for (const auto& a : acknowledged) {
            auto it = whole.find(a.saved_as);
            if (it != whole.end() && it->second == std::pair{a.seed, a.length})
                ++verified;
            else
                ++lost;
        }
        // Stored whole, but killed before the answer went out.
        unacknowledged_whole = static_cast<long>(whole.size()) - verified;
        // The registry reads and holds every device that got an answer.
        std::string registry = read_file(base / "app" / "users.json");
        RegistryRead read = parse_registry(registry);
        ASSERT_TRUE(read.readable || acknowledged.empty()) << "round " << round << ": " << registry.substr(0, 200);
        std::set<std::string> devices;
        for (const auto& e : read.entries)
            devices.insert(e.device_id);
        for (const auto& a : acknowledged)
            ASSERT_TRUE(devices.count(a.device_id)) << a.device_id << " missing after round " << round;

        ASSERT_EQ(lost, 0) << "round " << round;
        ASSERT_EQ(partial, 0) << "round " << round;
        ASSERT_EQ(leftovers, 0) << "round " << round;
    }
    std::printf("[ crash    ] rounds=%d attempts=%ld acknowledged=%zu verified=%ld lost=%ld partial=%ld "
                "whole-but-unacknowledged=%ld leftovers=%ld\n",
                rounds, attempts, acknowledged.size(), verified, lost, partial, unacknowledged_whole, leftovers);
    EXPECT_GT(acknowledged.size(), 0u);
    fs::remove_all(base);
}

}  // namespace

namespace {

// Waits for a new photo in any of the folders, for at most `timeout`.
void wait_for_new_photo(const std::vector<fs::path>& folders, milliseconds timeout)
{
    int fd = ::inotify_init1(IN_CLOEXEC);
    for (const auto& f : folders)
        ::inotify_add_watch(fd, f.c_str(), IN_CREATE | IN_MOVED_TO);
    auto deadline = steady_clock::now() + timeout;
    alignas(inotify_event) char buffer[8192];
    for (bool seen = false; !seen && steady_clock::now() < deadline;) {
        pollfd p{fd, POLLIN, 0};
        int left = static_cast<int>(duration_cast<milliseconds>(deadline - steady_clock::now()).count());
        if (::poll(&p, 1, std::max(left, 1)) <= 0)
            continue;
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        for (ssize_t at = 0; at < n;) {
            auto* e = reinterpret_cast<inotify_event*>(buffer + at);
            seen = seen || (e->len > 0 && std::string(e->name).starts_with("photo_"));
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
    }
    ::close(fd);
}

// The devices' side of deduplication: every upload that got no 200 is sent
// again with the same bytes after the restart. Every other round the kill
// is aimed at the moment a photo appears, between its link and its answer.
TEST(Crash, WithDeduplicationEveryResentPhotoIsStoredOnce)
{
    constexpr int rounds = 10, uploaders = 24;
    fs::path base = fresh_folder("crash-dedup");
    fs::path root = base / "store";
    int port = free_port();
    std::string config = json{{"upload_root", root.string()}, {"port", port}, {"deduplicate", true}}.dump();

    struct Photo {
        std::uint64_t seed;
        std::size_t length;
        int client;
    };
    auto request_for = [](const Photo& p) {
        return multipart_request({{"project", "crash"}, {"device_id", "crash-" + std::to_string(p.client)},
                                  {"file", photo_content(p.seed, p.length), "p.bin"}});
    };
    // Day folders made up front, so that their new entries can be watched.
    std::vector<fs::path> day_folders;
    std::string today = run_command("date +%Y-%m-%d");
    today.erase(today.find_last_not_of('\n') + 1);
    for (int c = 0; c < uploaders; ++c)
        fs::create_directories(day_folders.emplace_back(root / "crash" / (today + "_crash-" + std::to_string(c))));

    std::mt19937_64 rng(20261216);
    std::mutex lock;
    std::vector<Photo> unanswered;                  // sent, no 200 yet
    std::map<std::uint64_t, std::string> answered;  // seed -> saved_as
    long sent = 0, resent = 0, repeats = 0, stored_unanswered = 0;

    // Sends every unanswered photo again until it gets a 200 (bounded).
    auto resend_all = [&](Service& s) {
        std::vector<Photo> todo;
        std::swap(todo, unanswered);
        // Those stored before the kill, their answers lost.
        std::set<std::uint64_t> in_store;
        for (const auto& relative : files_below(root))
            if (auto photo = whole_photo(read_whole(root / relative)))
                in_store.insert(photo->first);
        for (const auto& p : todo)
            stored_unanswered += static_cast<long>(in_store.count(p.seed));
        for (const auto& p : todo) {
            HttpReply r;
            for (int attempt = 0; attempt < 5 && r.status != 200; ++attempt)
                r = send_request(port, request_for(p), {}, microseconds(0), seconds(30));
            ++resent;
            if (r.status != 200) {
                unanswered.push_back(p);
                continue;
            }
            answered[p.seed] = json::parse(r.body).value("saved_as", "");
        }
        repeats += static_cast<long>(occurrences(s.out(), "Repeat of a photo already saved to:"));
    };

    for (int round = 0; round <= rounds; ++round) {
        Service s = start_service(base / "app", config.c_str(), base, port);
        ASSERT_TRUE(s.wait_ready()) << s.err();
        resend_all(s);
        if (round == rounds) {  // the last start only takes the resends
            EXPECT_EQ(s.stop(SIGTERM), 0);
            break;
        }
        std::atomic<bool> running{true};
        std::vector<std::thread> clients;
        for (int c = 0; c < uploaders; ++c) {
            std::uint64_t client_seed = rng();
            clients.emplace_back([&, c, client_seed] {
                std::mt19937_64 mine(client_seed);
                while (running) {
                    Photo p{mine(), 10 * 1024 + mine() % (2 * 1024 * 1024), c};
                    HttpReply r = send_request(port, request_for(p), {}, microseconds(0), seconds(30));
                    std::lock_guard guard(lock);
                    ++sent;
                    if (r.status == 200)
                        answered[p.seed] = json::parse(r.body).value("saved_as", "");
                    else
                        unanswered.push_back(p);
                }
            });
        }
        if (round % 2 == 1) {
            std::this_thread::sleep_for(milliseconds(300));
            wait_for_new_photo(day_folders, seconds(5));
        } else {
            std::this_thread::sleep_for(milliseconds(300 + rng() % 1500));
        }
        ::kill(s.pid, SIGKILL);
        running = false;
        for (auto& t : clients)
            t.join();
        s.wait_exit();
    }
    ASSERT_TRUE(unanswered.empty()) << unanswered.size() << " uploads never answered 200";

    // Each photo sent is in the store exactly once, whole, and where its
    // last answer said.
    std::map<std::uint64_t, int> copies;
    long partial = 0;
    for (const auto& relative : files_below(root)) {
        if (relative.starts_with(".photo-intake-index/"))
            continue;
        auto photo = whole_photo(read_whole(root / relative));
        if (photo)
            ++copies[photo->first];
        else
            ++partial;
    }
    long twice = 0;
    for (const auto& [seed, n] : copies)
        twice += n > 1;
    for (const auto& [seed, saved_as] : answered) {
        auto photo = whole_photo(read_whole(saved_as));
        ASSERT_TRUE(photo && photo->first == seed) << saved_as << " does not hold photo " << seed;
    }
    std::printf("[ crash    ] dedup: rounds=%d sent=%ld resent=%ld stored-but-unanswered=%ld repeats=%ld photos=%zu "
                "stored-twice=%ld partial=%ld\n",
                rounds, sent, resent, stored_unanswered, repeats, answered.size(), twice, partial);
    EXPECT_EQ(copies.size(), answered.size());
    EXPECT_EQ(twice, 0);
    EXPECT_EQ(partial, 0);
    // The aimed kills hit photos between their link and their answer, and
    // each of them was answered as a repeat when sent again.
    EXPECT_GT(stored_unanswered, 0);
    EXPECT_EQ(repeats, stored_unanswered);
    fs::remove_all(base);
}

}  // namespace
