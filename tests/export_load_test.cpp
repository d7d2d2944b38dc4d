// An export of 1,000 photos and one of 5 GiB (sparse) against the real
// executable: read whole by unzip, bsdtar and Python's zipfile, every entry
// the stored photo byte for byte, the service's peak memory flat.
#include "http_client.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <random>
#include <thread>

namespace fs = std::filesystem;

namespace {

// The service's peak resident memory (VmHWM), in KiB.
long peak_kib(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmHWM:"))
            return std::stol(line.substr(6));
    return -1;
}

// Downloads, asking again while the archive is being prepared.
std::string download(int port, const std::string& query, const fs::path& file)
{
    std::string code;
    for (int attempt = 0; attempt < 30; ++attempt) {
        code = run_command("curl -sS -o '" + file.string() + "' -w '%{http_code}' 'http://127.0.0.1:" +
                           std::to_string(port) + "/export.zip?" + query + "'");
        if (code != "503")
            break;
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    return code;
}

}  // namespace

TEST(ExportLoad, AThousandPhotosAndFiveGibibytesReadBackWhole)
{
    StoreService s = start_with_store("export-load", false, R"({"status_page": true, "export": true})");
    ASSERT_TRUE(s.service.wait_ready()) << s.service.err();
    fs::path day = s.root / "Load" / "2026-11-05_Cam L";
    fs::create_directories(day);
    std::mt19937 random(11);
    for (int i = 0; i < 1000; ++i) {
        std::string bytes(1000 + random() % 8000, '\0');
        for (char& c : bytes)
            c = static_cast<char>(random());
        write_file(day / ("photo_1793900" + std::to_string(100000 + i) + ".jpg"), bytes);
    }
    fs::path big = day / "photo_1793901000000.mp4";
    {
        std::ofstream touch(big);
    }
    fs::resize_file(big, 5ull << 30);
    {
        std::fstream f(big, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(3ull << 30);
        f << "a few bytes in the middle";
    }

    fs::path small = s.base / "small.zip", zip = s.base / "load.zip";
    fs::create_directories(s.root / "Warm" / "2026-11-05_x");
    write_file(s.root / "Warm" / "2026-11-05_x" / "photo_1.jpg", "warm");
    ASSERT_EQ(download(s.port, "project=Warm", small), "200");
    long before = peak_kib(s.service.pid);
    ASSERT_EQ(download(s.port, "project=Load&date=2026-11-05", zip), "200") << s.service.err();
    long after = peak_kib(s.service.pid);
    // Flat: the archive (5 GiB) never passes through memory; loosely bounded
    // for the sanitizers' own bookkeeping.
    EXPECT_LT(after - before, 64 * 1024) << before << " KiB before, " << after << " KiB after";

    EXPECT_NE(run_command("unzip -tq '" + zip.string() + "' 2>&1").find("No errors detected"), std::string::npos);
    EXPECT_EQ(run_command("bsdtar -tf '" + zip.string() + "' 2>&1 | wc -l"), "1002\n");
    std::string listed = run_command(std::string("python3 ") + PHOTO_INTAKE_SOURCE_DIR + "/tests/export_check.py '" +
                                     zip.string() + "' '" + s.root.string() + "' 2>&1");
    EXPECT_EQ(occurrences(listed, "\n"), 1001u) << listed.substr(0, 2000);
    EXPECT_NE(listed.find("Load/2026-11-05_Cam L/photo_1793901000000.mp4\n"), std::string::npos);
    fs::remove(zip);
    EXPECT_EQ(s.service.stop(SIGTERM), 0);
}
