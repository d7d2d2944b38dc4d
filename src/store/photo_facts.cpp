/*
 * Caches the checksums and capture date of a photo as one small JSON file per photo, so that they
 * need not be worked out again. keep_facts stores the photo's path and file identity beside the
 * facts, and kept_facts returns the facts only when all of these still match. Both find the file
 * through facts_path, so they must be given the same relative path. Failures on either side end as
 * "no facts" or false, never as an exception.
 */
#include "photo_facts.h"

#include "digest.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr std::size_t MAX_FACTS_BYTES = 16 * 1024;  // a facts file is well under 1 KiB

// Seconds and nanoseconds as text, compared for exact equality. The nanoseconds are padded to nine
// digits, so 5 s and 7 ns gives "5.000000007", distinct from 5 s and 70 ns.
std::string time_text(const timespec& t)
{
    char text[48];
    std::snprintf(text, sizeof text, "%lld.%09ld", static_cast<long long>(t.tv_sec), t.tv_nsec);
    return text;
}

bool usable_sha256(const std::string& hex)
{
    return hex.size() == 64 && hex.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

fs::path facts_path(const fs::path& upload_root, const fs::path& relative)
{
    // Hashing gives a name of fixed length without slashes, whatever the path holds. Changing the
    // prefix or the separator moves every key, so facts already kept would no longer be found.
    std::string key = hex_of(sha256(std::string("photo-intake facts 1") + '\0' + relative.string()));
    return upload_root / FACTS_FOLDER / key.substr(0, 2) / key;
}

std::optional<PhotoFacts> kept_facts(const fs::path& upload_root, const fs::path& relative, const FileIdentity& photo)
{
    try {
        FileBytes file = read_small_file(facts_path(upload_root, relative), MAX_FACTS_BYTES);
        if (file.outcome != ReadOutcome::read)
            return std::nullopt;
        // With exceptions off, torn JSON parses to a discarded value, which is_object() below
        // rejects.
        json entry = json::parse(file.bytes, nullptr, false);
        // A field of the wrong type makes value() throw, which the catch turns into no facts.
        if (!entry.is_object() || entry.value("photo", "") != relative.string() ||
            entry.value("inode", std::uint64_t(0)) != static_cast<std::uint64_t>(photo.inode) ||
            entry.value("size", std::int64_t(-1)) != static_cast<std::int64_t>(photo.size) ||
            entry.value("mtime", "") != time_text(photo.modified) || entry.value("ctime", "") != time_text(photo.changed))
            return std::nullopt;
        PhotoFacts facts;
        // The default, 2^40, lies above the 32-bit range, so a missing crc32 fails the check below
        // instead of passing as 0.
        std::uint64_t crc = entry.value("crc32", std::uint64_t(1) << 40);
        facts.sha256 = entry.value("sha256", "");
        facts.capture_day = entry.value("capture_day", "");
        facts.capture_source = entry.value("capture_source", "");
        if (crc > 0xFFFFFFFFu || !usable_sha256(facts.sha256) || facts.capture_day.size() > 10 ||
            facts.capture_source.size() > 16)
            return std::nullopt;
        facts.crc32 = static_cast<std::uint32_t>(crc);
        return facts;
    } catch (...) {
        return std::nullopt;
    }
}

bool keep_facts(const fs::path& upload_root, const fs::path& relative, const FileIdentity& photo,
                const PhotoFacts& facts) noexcept
{
    try {
        fs::path path = facts_path(upload_root, relative);
        // Made as needed; a cache, so nothing here waits for the disk.
        ::mkdir((upload_root / FACTS_FOLDER).c_str(), 0755);
        ::mkdir(path.parent_path().c_str(), 0755);
        std::string text = json{{"photo", relative.string()},
                                {"inode", static_cast<std::uint64_t>(photo.inode)},
                                {"size", static_cast<std::int64_t>(photo.size)},
                                {"mtime", time_text(photo.modified)},
                                {"ctime", time_text(photo.changed)},
                                {"crc32", facts.crc32},
                                {"sha256", facts.sha256},
                                {"capture_day", facts.capture_day},
                                {"capture_source", facts.capture_source}}
                               .dump(-1, ' ', false, json::error_handler_t::replace) +
                           "\n";
        // In the same folder as the target, so the rename replaces it in one step; the random
        // suffix keeps concurrent writers apart.
        fs::path temporary = path.string() + ".tmp-" + random_hex(8);
        // A folder that could not be made above shows up here as a failed open.
        UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
        if (!fd)
            return false;
        bool written = write_all(fd.get(), text.data(), text.size()) == 0;
        fd.reset();
        if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
            ::unlink(temporary.c_str());
            return false;
        }
        return true;
    } catch (...) {
        return false;
    }
}
