// Capture-date costs: writes a 500 KB JPEG with EXIF for the upload runs
// (jpeg OUT), and times the date read of a 1 GiB MP4 whose moov box comes
// after its media data (mp4 FOLDER), as the upload reads its staged file.
//   media_bench jpeg OUT | media_bench mp4 FOLDER
#include "bmff_walk.h"
#include "capture_date.h"
#include "media_fixtures.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace media;

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    std::string what = argv[1];
    if (what == "jpeg") {
        std::string photo = jpeg(exif_block(exif_tiff("2026:11:02 18:30:00")));
        std::string scan(512000 - photo.size(), '\x55');
        photo.insert(photo.size() - 2, scan);  // more scan data before EOI
        std::ofstream(argv[2], std::ios::binary) << photo;
        return 0;
    }
    std::filesystem::path file = std::filesystem::path(argv[2]) / "big.mp4";
    {
        std::string head = ftyp("isom");
        const std::uint64_t media = 1ull << 30;
        std::string mdat = be32(1) + "mdat" + be32(static_cast<std::uint32_t>((media + 16) >> 32)) +
                           be32(static_cast<std::uint32_t>((media + 16) & 0xFFFFFFFF));
        std::string moov = box("moov", mvhd(3900000000u) + quicktime_meta("2026-11-02T18:30:00+0100"));
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::string start = head + mdat;
        if (::pwrite(fd, start.data(), start.size(), 0) < 0 ||
            ::pwrite(fd, moov.data(), moov.size(), static_cast<off_t>(start.size() + media)) < 0)
            return 1;
        ::close(fd);
    }
    int fd = ::open(file.c_str(), O_RDONLY);
    std::uint64_t size = std::filesystem::file_size(file);
    ReadAt read = [fd](std::uint64_t offset, std::size_t n, std::string& out) {
        out.resize(n);
        return ::pread(fd, out.data(), n, static_cast<off_t>(offset)) == static_cast<ssize_t>(n);
    };
    std::string head(64, '\0');
    ::pread(fd, head.data(), head.size(), 0);
    std::vector<double> ms;
    CaptureDate date;
    for (int i = 0; i < 20; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        date = capture_date({head, &read, size, "", 1.8e9});
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    std::printf("1 GiB MP4, moov at the end: date %s (%s), first read %.3f ms, median %.3f ms, max %.3f ms\n",
                date.day.c_str(), source_name(date.source), ms.front(), ms[ms.size() / 2], ms.back());
    ::close(fd);
    std::filesystem::remove(file);
    return 0;
}
