// Cost of record_device: single calls on registries of several sizes (the
// first after another writer's save, and those after this process's own),
// and calls per second with many threads at once (group commit).
//
//   registry_bench [FOLDER]
//   registry_bench FOLDER saves SECONDS TAG
//       one thread adding new devices for SECONDS: each call is one locked
//       save, so the calls per second are saves per second (run one per
//       instance to measure several processes sharing one registry file)
#include "registry.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

namespace {

// Sorts its own copy, so the caller's list keeps its order. The list must not be empty; for an
// even count it takes the upper middle value, v[10] of 20.
double median_us(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Discards what f returns, so a caller that needs the result assigns it to a captured variable
// inside the lambda.
template <class F>
double time_us(F&& f)
{
    auto t0 = clock_type::now();
    f();
    return std::chrono::duration<double, std::micro>(clock_type::now() - t0).count();
}

// The blank in the scan pattern matches any run of blanks or tabs, and only the VmRSS line
// converts a number. Returns 0 when the file can't be opened.
long resident_kb()
{
    std::FILE* f = std::fopen("/proc/self/status", "r");
    char line[256];
    long kb = 0;
    while (f && std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "VmRSS: %ld", &kb) == 1)
            break;
    if (f)
        std::fclose(f);
    return kb;
}

// The ids run from device-0 to device-(n-1), the same form the timed calls use, so those calls
// meet existing entries instead of adding new ones.
std::vector<DeviceEntry> devices(int n)
{
    std::vector<DeviceEntry> list;
    for (int i = 0; i < n; ++i)
        list.push_back({"device-" + std::to_string(i), "User Ñame " + std::to_string(i), "Cam " + std::to_string(i)});
    return list;
}

}  // namespace

// Saves per second and the latency of each, for one process of several.
int locked_saves(Registry& registry, double seconds, const std::string& tag)
{
    std::vector<double> took;
    auto t0 = clock_type::now();
    // took grows by one per call, so its size gives each call an unused id: TAG-0, TAG-1 and so
    // on. Processes sharing a file need different tags to keep their ids apart.
    while (std::chrono::duration<double>(clock_type::now() - t0).count() < seconds)
        took.push_back(time_us([&] { registry.record_device(tag + "-" + std::to_string(took.size()), "", "bench"); }));
    double spent = std::chrono::duration<double>(clock_type::now() - t0).count();
    std::sort(took.begin(), took.end());
    std::printf("%s: %zu locked saves in %.1f s = %.0f saves/s, p50 %.1f ms, p99 %.1f ms\n", tag.c_str(), took.size(),
                spent, took.size() / spent, took[took.size() / 2] / 1000, took[took.size() * 99 / 100] / 1000);
    return 0;
}

int main(int argc, char** argv)
{
    fs::path folder = argc > 1 ? fs::path(argv[1]) : fs::current_path() / "registry-bench";
    fs::create_directories(folder);
    RegistryFile file{folder / "users.json", std::chrono::seconds(10)};
    Registry registry(file);
    // Returns before the folder is removed at the end, because other processes may still be using
    // the same registry file.
    if (argc > 4 && std::string(argv[2]) == "saves")
        return locked_saves(registry, std::stod(argv[3]), argv[4]);

    std::printf("single-threaded record_device: the first call after another writer's save (parses the file),\n"
                "then the median of calls after this process's own saves; load, dump and full save for comparison\n");
    std::printf("%8s %8s %10s %10s %10s %10s %10s %10s\n", "devices", "calls", "first_us", "record_us", "load_us",
                "dump_us", "save_us", "rss_kB");
    for (int n : {10, 1000, 10000, 100000}) {
        // Writes the file without going through registry, which makes it the other writer's save
        // that the next call has to notice.
        save_users(file, devices(n));
        int calls = n >= 100000 ? 20 : n >= 10000 ? 50 : 300;
        // Timed apart from the loop below, so the cost of parsing the file doesn't enter the
        // median.
        double first = time_us([&] { registry.record_device("device-0", "", "Cam first"); });
        std::vector<double> record, load, dump, save;
        // The modulo keeps the ids inside the registry: with n = 10, call 25 updates device-5.
        for (int i = 0; i < calls; ++i)
            record.push_back(time_us([&] { registry.record_device("device-" + std::to_string(i % n), "", "Cam " + std::to_string(i)); }));
        // Read before the loop below, whose loaded copies of the list would raise it.
        long rss = resident_kb();
        for (int i = 0; i < std::min(calls, 20); ++i) {
            // Filled by the timed load, then reused, so dump and save work on a full list without
            // timing another load.
            std::vector<DeviceEntry> users;
            load.push_back(time_us([&] { users = load_users(file); }));
            dump.push_back(time_us([&] { (void)registry_text(users); }));
            save.push_back(time_us([&] { save_users(file, users); }));
        }
        std::printf("%8d %8d %10.0f %10.0f %10.0f %10.0f %10.0f %10ld\n", n, calls, first, median_us(record),
                    median_us(load), median_us(dump), median_us(save), rss);
    }

    std::printf("\n32 threads recording at once on a 100-device registry\n");
    save_users(file, devices(100));
    constexpr int threads = 32;
    constexpr auto span = std::chrono::seconds(5);
    // One counter per thread, each written by its own thread only, so no lock is needed; the sum
    // is taken after the joins.
    std::vector<long> done(threads, 0);
    auto t0 = clock_type::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            for (long k = 0; clock_type::now() - t0 < span; ++k) {
                // Threads start 7 devices apart and walk through all 100: thread 3 at k = 90 takes
                // (21 + 90) % 100 = 11. No id falls outside the saved list.
                registry.record_device("device-" + std::to_string((t * 7 + k) % 100), "", "label " + std::to_string(k));
                ++done[t];
            }
        });
    for (auto& th : pool)
        th.join();
    // Measured after the joins, since a call begun just before the span ends still completes and
    // is counted.
    double seconds = std::chrono::duration<double>(clock_type::now() - t0).count();
    long sum = 0;
    for (long d : done)
        sum += d;
    std::printf("calls: %ld in %.2f s = %.0f calls/s; registry holds %zu devices\n", sum, seconds, sum / seconds,
                load_users(file).size());
    // Deletes the folder with everything in it, including one named on the command line.
    fs::remove_all(folder);
}
