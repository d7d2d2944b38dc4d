/*
 * Turns a project's folders into a fixed list of photos, and that list into an archive any part of
 * which can be made again. list_export walks the day folders and notes each photo's identity;
 * prepare_facts must then fill in every missing CRC-32 and digest, because ExportArchive reads
 * them unchecked. The archive measures its manifest rows, lays out the ZIP and derives the ETag
 * once, and afterwards makes rows anew from the listing when asked. facts_for joins the kept facts
 * with the reading of a file, for exports and the background thread alike.
 */
#include "export_snapshot.h"

#include "capture_date.h"
#include "digest.h"
#include "jpeg_exif.h"
#include "photo_naming.h"
#include "text.h"

#include <zlib.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <map>
#include <set>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int MAX_DEPTH = 32;  // folders below a day folder (labels with "/")
constexpr std::size_t READ_BLOCK = 1 << 20;

bool all_digits(std::string_view s)
{
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "photo_<ms><ext>" as the publisher names photos: the milliseconds, or
// nothing when the name is no photo's (a hidden part, anything else).
std::optional<long long> photo_millis(std::string_view name)
{
    if (!name.starts_with("photo_"))
        return std::nullopt;
    name.remove_prefix(6);
    std::size_t dot = name.find('.');
    // The first dot must follow 1 to 18 digits, which fit a long long, and something must follow
    // it: "photo_1700000000123.jpg" gives 1700000000123, "photo_12." nothing.
    if (dot == std::string_view::npos || dot == 0 || dot > 18 || dot + 1 >= name.size() ||
        !all_digits(name.substr(0, dot)))
        return std::nullopt;
    return std::stoll(std::string(name.substr(0, dot)));
}

// One folder's entries by name, without following links.
std::vector<std::pair<std::string, unsigned char>> entries_of(const fs::path& folder)
{
    std::vector<std::pair<std::string, unsigned char>> out;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return out;
    while (dirent* e = ::readdir(dir)) {
        std::string name = e->d_name;
        if (name.empty() || name[0] == '.')  // ".", "..", and everything hidden
            continue;
        unsigned char type = e->d_type;
        // Some file systems leave the type unknown, so the entry itself is asked. DT_LNK here
        // stands for whatever is neither folder nor regular file; the callers skip it.
        if (type == DT_UNKNOWN) {
            struct stat st {};
            if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
        }
        out.emplace_back(std::move(name), type);
    }
    ::closedir(dir);
    // readdir promises no order. Sorted names put the same photos in the same order each time, and
    // so give the same manifest, offsets and ETag, which a resumed download depends on.
    std::sort(out.begin(), out.end());
    return out;
}

// State shared by one walk's recursion. The references are to the caller's objects, so a Walk must
// not outlive them; too_many, once set, ends all levels.
struct Walk {
    const fs::path& root;
    std::size_t max_photos;
    ExportListing& listing;
    bool too_many = false;
};

void walk_day(Walk& walk, const fs::path& relative, std::uint32_t folder, int depth)
{
    std::vector<ExportPhoto> here;
    for (const auto& [name, type] : entries_of(walk.root / relative)) {
        if (walk.too_many)
            return;
        if (type == DT_DIR) {
            if (depth < MAX_DEPTH)
                walk_day(walk, relative / name, folder, depth + 1);
            continue;
        }
        std::optional<long long> ms = photo_millis(name);
        if (type != DT_REG || !ms)
            continue;
        struct stat st {};
        if (::lstat((walk.root / relative / name).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;  // gone since the folder was read
        // Tested before adding, so exactly max_photos are allowed and one more sets too_many.
        if (walk.listing.photos.size() >= walk.max_photos) {
            walk.too_many = true;
            return;
        }
        walk.listing.photos.push_back({relative / name, folder, *ms, identity_of(st), std::nullopt});
    }
}

// Who a day folder's label names, from the registry: the one device whose
// label it is, or whose id it is when that device sent no label.
void resolve_device(ExportFolder& folder, const RegistryIndex* registry)
{
    if (!registry)
        return;
    const DeviceEntry* found = nullptr;
    for (const DeviceEntry& d : registry->by_id) {
        if (d.device_label == folder.label || (d.device_id == folder.label && d.device_label.empty())) {
            // Two devices sharing a label leave the folder's device_id and username empty rather
            // than name the wrong one.
            if (found && found->device_id != d.device_id)
                return;  // more than one: unknown
            found = &d;
        }
    }
    // Reached when the loop matched nothing: it passes over a device whose id is the folder's
    // label but which has a label of its own.
    if (!found) {
        auto it = registry->position.find(folder.label);
        if (it != registry->position.end())
            found = &registry->by_id[it->second];
    }
    if (found) {
        folder.device_id = found->device_id;
        folder.username = found->username;
    }
}

std::string local_time_text(long long ms)
{
    // In a zone one hour ahead of UTC, 1700000000123 gives 2023-11-14T23:13:20.123+01:00; the
    // colon in the zone is put in below, as %z has none.
    std::time_t t = static_cast<std::time_t>(ms / 1000);
    std::tm local{};
    ::localtime_r(&t, &local);
    char text[64], zone[8];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    std::strftime(zone, sizeof zone, "%z", &local);  // +0100
    std::string z = zone;
    if (z.size() == 5)
        z.insert(3, ":");
    char millis[8];
    std::snprintf(millis, sizeof millis, ".%03lld", ms % 1000);
    return std::string(text) + millis + z;
}

// A CSV field: quoted when it holds a comma, a quote or a line break.
std::string csv(std::string_view field)
{
    // A quote inside is doubled: the field Gate "A", north becomes "Gate ""A"", north".
    if (field.find_first_of(",\"\r\n") == std::string_view::npos)
        return std::string(field);
    std::string out = "\"";
    for (char c : field) {
        if (c == '"')
            out += '"';
        out += c;
    }
    return out + "\"";
}

// The columns stand in the order in which ExportArchive::row writes them; change both together.
const char* const MANIFEST_HEADER =
    "path,size,sha256,arrival,capture_date,capture_source,device_id,device_label,username\r\n";

}  // namespace

// The fixed form with leading zeros makes dates sort as plain strings, which the range checks in
// read_export_query and list_export rely on.
bool is_calendar_date(std::string_view text)
{
    if (text.size() != 10 || text[4] != '-' || text[7] != '-' || !all_digits(text.substr(0, 4)) ||
        !all_digits(text.substr(5, 2)) || !all_digits(text.substr(8, 2)))
        return false;
    int year = std::stoi(std::string(text.substr(0, 4)));
    int month = std::stoi(std::string(text.substr(5, 2)));
    int day = std::stoi(std::string(text.substr(8, 2)));
    static const int days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month is tested first, so the index stays within days. February may have 29 here and is
    // checked below: 2000 and 2024 have that day, 1900 and 2023 do not.
    if (month < 1 || month > 12 || day < 1 || day > days[month - 1])
        return false;
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return !(month == 2 && day == 29 && !leap);
}

std::optional<Refusal> read_export_query(const QueryArgument& arg, ExportQuery& out)
{
    out = {};
    out.project = arg("project").value_or("");
    std::optional<std::string> date = arg("date"), from = arg("from"), to = arg("to");
    out.device = arg("device").value_or("");
    if (out.project.empty() || !usable_name(out.project) || !usable_name(out.device))
        return Refusal::export_bad_query;
    if (date) {
        // A single day excludes from and to, and becomes a range with equal ends, so list_export
        // knows only ranges.
        if (from || to || !is_calendar_date(*date))
            return Refusal::export_bad_query;
        out.from = out.to = *date;
    } else {
        // One end alone leaves the other side open.
        out.from = from.value_or("");
        out.to = to.value_or("");
        // A bound given but empty is refused too, as it is present and no date. Equal ends are
        // allowed.
        if ((from && !is_calendar_date(*from)) || (to && !is_calendar_date(*to)) || (from && to && *from > *to))
            return Refusal::export_bad_query;
    }
    return std::nullopt;
}

ExportListing list_export(const fs::path& upload_root, const ExportQuery& query, const RegistryIndex* registry,
                          std::size_t max_photos)
{
    ExportListing listing;
    std::string project = project_folder(query.project);
    fs::path folder(project);
    // The empty test comes first because *folder.begin() needs a step to look at. Any step
    // starting with "." is refused, which covers ".." further down and hidden folders.
    if (project.empty() || project == "." || folder.is_absolute() || *folder.begin() == ".." ||
        std::any_of(folder.begin(), folder.end(), [](const fs::path& step) { return step.string()[0] == '.'; })) {
        listing.refusal = Refusal::outside_root;
        return listing;
    }
    listing.project_folder = project;
    Walk walk{upload_root, max_photos, listing};
    for (const auto& [name, type] : entries_of(upload_root / folder)) {
        // Day folders: <YYYY-MM-DD>_<label>.
        if (type != DT_DIR || name.size() < 12 || name[10] != '_' || !is_calendar_date(name.substr(0, 10)))
            continue;
        std::string day = name.substr(0, 10);
        if ((!query.from.empty() && day < query.from) || (!query.to.empty() && day > query.to))
            continue;
        ExportFolder day_folder{name, name.substr(11), "", ""};
        resolve_device(day_folder, registry);
        // Comes after resolve_device, as the query may give the id while the folder bears the
        // label.
        if (!query.device.empty() && query.device != day_folder.label && query.device != day_folder.device_id)
            continue;
        // Photos refer to their folder by index, since the vector may move its elements as it
        // grows; the folder is added before the walk so that its index is fixed.
        listing.folders.push_back(std::move(day_folder));
        walk_day(walk, folder / name, static_cast<std::uint32_t>(listing.folders.size() - 1), 0);
        if (walk.too_many) {
            listing.refusal = Refusal::export_too_large;
            return listing;
        }
    }
    if (listing.photos.empty()) {
        listing.refusal = Refusal::export_empty;
        return listing;
    }
    for (ExportPhoto& photo : listing.photos)
        photo.facts = kept_facts(upload_root, photo.relative, photo.identity);
    return listing;
}

PhotoFacts work_out_facts(int fd, std::uint64_t size, double arrival_seconds, FactsScratch& scratch)
{
    std::vector<char>& buffer = scratch.block;
    buffer.resize(READ_BLOCK);
    std::string& head = scratch.head;
    head.clear();
    Sha256Stream digest;
    uLong crc = ::crc32_z(0, nullptr, 0);
    std::uint64_t seen = 0;
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    // Reads exactly size bytes, so data appended meanwhile is left out. An early end is an error:
    // pread then returns 0 without setting errno, hence EIO.
    while (seen < size) {
        ssize_t n = ::pread(fd, buffer.data(), static_cast<std::size_t>(std::min<std::uint64_t>(READ_BLOCK, size - seen)),
                            static_cast<off_t>(seen));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            int err = n < 0 ? errno : EIO;
            throw_errno(err, "read photo");
        }
        auto got = static_cast<std::size_t>(n);
        if (head.size() < JPEG_HEAD_BYTES)
            head.append(buffer.data(), std::min(got, JPEG_HEAD_BYTES - head.size()));
        digest.add(buffer.data(), got);
        crc = ::crc32_z(crc, reinterpret_cast<const Bytef*>(buffer.data()), got);
        seen += got;
    }
    PhotoFacts facts;
    facts.crc32 = static_cast<std::uint32_t>(crc);
    facts.sha256 = hex_of(digest.finish());
    ReadAt read = [fd](std::uint64_t offset, std::size_t length, std::string& out) {
        out.resize(length);
        ssize_t n = ::pread(fd, out.data(), length, static_cast<off_t>(offset));
        if (n < 0)
            return false;
        out.resize(static_cast<std::size_t>(n));
        return static_cast<std::size_t>(n) == length;
    };
    CaptureDate date = capture_date({head, &read, size, "", arrival_seconds});
    // With no source, or the form as source, both capture fields stay empty and so do their
    // manifest columns.
    if (date.source != DateSource::none && date.source != DateSource::form) {
        facts.capture_day = date.day;
        facts.capture_source = source_name(date.source);
    }
    return facts;
}

std::optional<PhotoFacts> facts_for(const fs::path& upload_root, const fs::path& relative, FileIdentity& identity,
                                    FactsScratch& scratch)
{
    UniqueFd fd(::open((upload_root / relative).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    // The caller's identity is replaced by that of the file now open, so facts and identity belong
    // together even if the file changed since the listing. It is left as it was when the file
    // cannot be used.
    identity = identity_of(st);
    if (std::optional<PhotoFacts> kept = kept_facts(upload_root, relative, identity))
        return kept;
    std::optional<long long> ms = photo_millis(relative.filename().string());
    PhotoFacts facts = work_out_facts(fd.get(), static_cast<std::uint64_t>(st.st_size), ms ? static_cast<double>(*ms) / 1000.0 : 0, scratch);
    // Kept only when the file did not change while it was read.
    if (::fstat(fd.get(), &st) == 0 && identity_of(st) == identity)
        keep_facts(upload_root, relative, identity, facts);
    // Facts of a file that changed meanwhile are returned but not kept; ExportStream then finds
    // another identity when it opens the photo and ends the answer.
    return facts;
}

std::size_t prepare_facts(const fs::path& upload_root, ExportListing& listing, Clock::time_point deadline)
{
    std::size_t missing = 0;
    FactsScratch scratch;
    std::vector<ExportPhoto> kept;
    kept.reserve(listing.photos.size());
    for (ExportPhoto& photo : listing.photos) {
        // The deadline is tested between photos, so one long read can overrun it. Past it, photos
        // without facts stay listed and are counted as missing.
        if (!photo.facts && Clock::now() < deadline) {
            photo.facts = facts_for(upload_root, photo.relative, photo.identity, scratch);
            if (!photo.facts)
                continue;  // removed before the archive began: not part of it
        }
        if (!photo.facts)
            ++missing;
        kept.push_back(std::move(photo));
    }
    listing.photos = std::move(kept);
    return missing;
}

// ---------------------------------------------------------------- the archive

namespace {

ZipLayout layout_of(const ExportListing& listing, const std::vector<std::uint64_t>& rows,
                    const std::function<std::string(std::size_t)>& row, double made_at, ZipLimits limits,
                    std::string& etag)
{
    std::vector<ZipEntry> entries;
    entries.reserve(listing.photos.size() + 1);
    // The manifest's CRC and, with every photo's identity, the ETag.
    uLong crc = ::crc32_z(0, nullptr, 0);
    Sha256Stream tag;
    tag.add("photo-intake export 1", 21);
    // rows has one element more than there are rows, the last being the total length, hence i + 1.
    for (std::size_t i = 0; i + 1 < rows.size(); ++i) {
        std::string text = row(i);
        crc = ::crc32_z(crc, reinterpret_cast<const Bytef*>(text.data()), text.size());
        tag.add(text.data(), text.size());
    }
    ZipEntry manifest{listing.project_folder + "/manifest.csv", rows.back(), static_cast<std::uint32_t>(crc), 0, 0};
    // The same photos make the same bytes: the manifest's time is the
    // newest photo's, not the request's.
    dos_time_of(made_at, manifest.dos_time, manifest.dos_date);
    entries.push_back(std::move(manifest));
    for (const ExportPhoto& photo : listing.photos) {
        ZipEntry e{photo.relative.string(), static_cast<std::uint64_t>(photo.identity.size), photo.facts->crc32, 0, 0};
        dos_time_of(static_cast<double>(photo.arrival_ms) / 1000.0, e.dos_time, e.dos_date);
        entries.push_back(std::move(e));
        char identity[160];
        // Inode and times join the tag because the manifest lacks them: a file rewritten with the
        // same bytes still gives a new ETag. Five numbers of at most 20 characters fit the buffer,
        // so n is the whole length.
        int n = std::snprintf(identity, sizeof identity, "\n%llu %lld.%09ld %lld.%09ld",
                              static_cast<unsigned long long>(photo.identity.inode),
                              static_cast<long long>(photo.identity.modified.tv_sec), photo.identity.modified.tv_nsec,
                              static_cast<long long>(photo.identity.changed.tv_sec), photo.identity.changed.tv_nsec);
        tag.add(identity, static_cast<std::size_t>(n));
    }
    etag = "\"" + hex_of(tag.finish()).substr(0, 32) + "\"";
    return ZipLayout(std::move(entries), limits);
}

double newest_arrival(const ExportListing& listing, double fallback)
{
    long long newest = 0;
    for (const ExportPhoto& p : listing.photos)
        newest = std::max(newest, p.arrival_ms);
    return newest > 0 ? static_cast<double>(newest) / 1000.0 : fallback;
}

}  // namespace

// Members are initialised in the order of their declaration, not of this list: listing_ must come
// before row_offsets_, as row reads it, and both row_offsets_ and etag_ before layout_, as
// layout_of reads the one and assigns the other.
ExportArchive::ExportArchive(ExportListing listing, double made_at, ZipLimits limits)
    : listing_(std::move(listing)),
      row_offsets_([this] {
          // Where each row begins, with the total at the end: rows of 80, 200 and 210 bytes give
          // 0, 80, 280, 490. Row 0 is the header, so n photos make n + 2 offsets.
          std::vector<std::uint64_t> offsets{0};
          offsets.reserve(listing_.photos.size() + 2);
          for (std::size_t i = 0; i <= listing_.photos.size(); ++i)
              offsets.push_back(offsets.back() + row(i).size());
          return offsets;
      }()),
      layout_(layout_of(listing_, row_offsets_, [this](std::size_t i) { return row(i); },
                        newest_arrival(listing_, made_at), limits, etag_))
{
}

// Called to measure, to checksum and to send, and must give the same bytes each time, or offsets
// and CRC-32 no longer fit what is sent.
std::string ExportArchive::row(std::size_t index) const
{
    if (index == 0)
        return MANIFEST_HEADER;
    const ExportPhoto& p = listing_.photos[index - 1];
    const ExportFolder& f = listing_.folders[p.folder];
    const PhotoFacts& facts = *p.facts;
    return csv(p.relative.string()) + "," + std::to_string(p.identity.size) + "," + facts.sha256 + "," +
           local_time_text(p.arrival_ms) + "," + facts.capture_day + "," + facts.capture_source + "," +
           csv(f.device_id) + "," + csv(f.label) + "," + csv(f.username) + "\r\n";
}

std::string ExportArchive::manifest_bytes(std::uint64_t offset, std::size_t max) const
{
    std::string out;
    // Finds the last row that begins at or before offset. With row offsets 0, 80, 280, 490, an
    // offset of 100 and max 200, row 1 from its byte 20 gives 180 bytes and row 2 the other 20. An
    // offset at or past the end gives nothing.
    auto after = std::upper_bound(row_offsets_.begin(), row_offsets_.end(), offset);
    auto i = static_cast<std::size_t>(after - row_offsets_.begin()) - 1;
    std::uint64_t skip = offset - row_offsets_[i];
    for (; i + 1 < row_offsets_.size() && out.size() < max; ++i, skip = 0) {
        std::string text = row(i);
        out.append(text, static_cast<std::size_t>(skip), max - out.size());
    }
    return out;
}

// ---------------------------------------------------------------- the name

std::string export_file_name(const ExportQuery& query, const std::string& project_folder)
{
    // Project site/a, the one day 2024-05-01 and device gate give site_a_2024-05-01_gate.zip; with
    // only from set and no device it is site_a_2024-05-01_end.zip.
    std::string name = project_folder;
    std::replace(name.begin(), name.end(), '/', '_');
    if (!query.from.empty() && query.from == query.to)
        name += "_" + query.from;
    else if (!query.from.empty() || !query.to.empty())
        name += "_" + (query.from.empty() ? std::string("start") : query.from) + "_" +
                (query.to.empty() ? std::string("end") : query.to);
    if (!query.device.empty())
        name += "_" + query.device;
    std::replace(name.begin(), name.end(), '/', '_');
    return name + ".zip";
}

std::string content_disposition(const std::string& file_name)
{
    // The name is sent twice: "Höhe.zip" becomes "H_he.zip" in the plain form, while the UTF-8
    // form keeps the ö as its two bytes in %XX.
    std::string ascii;
    for (std::size_t i = 0; i < file_name.size(); ++i) {
        auto c = static_cast<unsigned char>(file_name[i]);
        if (c >= 0x80) {
            if ((c & 0xC0) != 0x80)  // one "_" for each character beyond ASCII
                ascii += '_';
        } else if (c < 0x20 || c == 0x7F || c == '"' || c == '\\') {
            // A quote or backslash would upset the quoted string, and a control character the
            // header line.
            ascii += '_';
        } else {
            ascii += static_cast<char>(c);
        }
    }
    // RFC 8187's attr-char as they are (no "/"), every other byte as %XX.
    return "attachment; filename=\"" + ascii + "\"; filename*=UTF-8''" + percent_encoded(file_name, "!#$&+-.^_`|~");
}
