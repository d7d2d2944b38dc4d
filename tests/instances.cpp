/*
 * Runs client threads that upload photos to several service instances in turn and note what each
 * was told, then checks those answers against the disk. The upload driver returns one record per
 * acknowledged upload, and the checker compares these with the stored photos and the shared
 * registry file. The checker reads files directly, so it needs paths this process can open.
 * Instances share a registry because each one's own users.json is a symbolic link to the same
 * file.
 */
#include "instances.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono;

DriveResult drive_uploads(const std::vector<int>& ports, int clients, milliseconds duration,
                          const std::function<void()>& meanwhile, std::size_t at_least)
{
    DriveResult result;
    std::mutex mutex;
    std::atomic<unsigned> next_port{0};
    std::atomic<std::size_t> acknowledged{0};
    auto deadline = steady_clock::now() + duration, last = deadline + minutes(1);
    // With at_least at 0 the second condition is never true, so the loops end at the deadline. A
    // request already under way is still finished and counted.
    auto going_on = [&] {
        auto now = steady_clock::now();
        return now < deadline || (acknowledged.load() < at_least && now < last);
    };
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            for (int n = 0; going_on() && n < 100000; ++n) {
                // Every third upload comes from one of four devices that all
                // clients share; the others from devices of their own.
                std::string device = n % 3 == 0 ? "shared-" + std::to_string(n % 4)
                                                : "c" + std::to_string(c) + "-" + std::to_string(n);
                // The client and upload numbers make every body different, so a photo stored under
                // another upload's name fails the byte comparison later.
                std::string content = "client " + std::to_string(c) + " upload " + std::to_string(n) + " " +
                                      std::string(static_cast<std::size_t>(1000 + (c * 7919 + n * 104729) % 60000), 'x');
                // One counter serves all clients, so consecutive requests go to different
                // instances whichever thread sends them. ports must not be empty, as its size is
                // the divisor.
                int port = ports[next_port++ % ports.size()];
                HttpReply r = send_request(port, multipart_request({{"project", "P"}, {"device_id", device},
                                                                    {"file", content, "a.jpg"}}),
                                           {}, microseconds(0), seconds(30));
                // Taken only after the reply is in, so the uploads themselves overlap and just the
                // recording is serialised.
                std::lock_guard lock(mutex);
                // Parsing without exceptions turns a bad body into a non-object, which counts as
                // failed; an exception leaving the thread would end the whole test program.
                json answer = json::parse(r.body, nullptr, false);
                if (r.status == 200 && answer.is_object() && answer.contains("saved_as")) {
                    result.acknowledged.push_back({device, answer["saved_as"].get<std::string>(), content});
                    ++acknowledged;
                } else {
                    ++result.failed;
                }
            }
        });
    }
    if (meanwhile)
        meanwhile();
    // The threads hold references to locals of this function, so all must end before it returns.
    for (auto& t : threads)
        t.join();
    return result;
}

void expect_all_kept(const DriveResult& result, const fs::path& registry)
{
    std::set<std::string> names;
    int wrong = 0;
    for (const auto& a : result.acknowledged) {
        EXPECT_TRUE(names.insert(a.saved_as).second) << "name given twice: " << a.saved_as;
        // Every mismatch is counted but only the first five are printed.
        if (read_file(a.saved_as) != a.content && ++wrong <= 5)
            ADD_FAILURE() << "acknowledged photo not as sent: " << a.saved_as;
    }
    EXPECT_EQ(wrong, 0);

    json doc = json::parse(read_file(registry), nullptr, false);
    ASSERT_TRUE(doc.is_object()) << "registry unreadable";
    std::map<std::string, int> times;
    for (const auto& entry : doc["users"])
        ++times[entry["device_id"].get<std::string>()];
    std::set<std::string> devices;
    // A set, because a shared device is acknowledged many times yet must have a single registry
    // entry.
    for (const auto& a : result.acknowledged)
        devices.insert(a.device_id);
    int missing = 0;
    // An id the registry lacks reads as 0 here, so absent and duplicated devices both fail.
    for (const auto& d : devices)
        if (times[d] != 1 && ++missing <= 5)
            ADD_FAILURE() << "device " << d << " is in the registry " << times[d] << " times";
    EXPECT_EQ(missing, 0) << "of " << devices.size() << " acknowledged devices";
}

std::vector<std::string> files_named(const fs::path& folder, const std::string& prefix)
{
    std::vector<std::string> found;
    std::error_code ec;
    // A folder that cannot be opened gives an empty list, and an error during the walk ends it
    // with what was found so far.
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().starts_with(prefix))
            found.push_back(it->path().string());
    return found;
}

Service start_instance(const fs::path& base, const fs::path& root, const fs::path& registry, int port,
                       const std::string& extra_keys)
{
    fs::create_directories(base);
    std::error_code ec;
    // Removes the link itself, not the registry it points to; creating the new link would throw if
    // the name were still taken.
    fs::remove(base / "users.json", ec);
    fs::create_symlink(registry, base / "users.json");
    json config = json::parse(extra_keys);
    // Set after parsing, so these two win over the same keys in extra_keys.
    config["upload_root"] = root.string();
    config["port"] = port;
    return start_service(base, config.dump().c_str(), base, port);
}
