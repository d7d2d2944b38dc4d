/*
 * Answers operators' GET requests for a day's photo page, its thumbnails and previews, and the
 * original files. Query values become paths only through project_path and photo_path, so the
 * listing and the image routes share the same name rules. The page handler calls list_day, which
 * walks the directories afresh on each request, then writes links that carry project, date, device
 * and name back to the other routes. Pictures come from a PreviewMaker held by reference, which
 * must outlive the routes, while originals stream from an open descriptor. Each handler has its
 * own copy of the store settings.
 */
#include "gallery.h"
#include "text.h"

#include "photo_naming.h"
#include "posix_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <map>

namespace fs = std::filesystem;

namespace {

// A stored photo sent as it is: read with pread as the connection takes it.
class FileStream : public AnswerStream {
public:
    FileStream(UniqueFd fd, std::uint64_t size) : fd_(std::move(fd)), size_(size) {}
    std::uint64_t size() const override { return size_; }
    // The caller gives the offset and pread leaves the descriptor's own position alone, so the
    // stream keeps no reading state. A result below max is normal, not an error.
    long long read(std::uint64_t offset, char* out, std::size_t max) override
    {
        for (;;) {
            ssize_t n = ::pread(fd_.get(), out, max, static_cast<off_t>(offset));
            // A signal that arrives before any byte is read is no failure; without the retry it
            // would end the download.
            if (n < 0 && errno == EINTR)
                continue;
            return n > 0 ? n : -1;  // shorter than it was: the answer ends with an error
        }
    }

private:
    UniqueFd fd_;
    std::uint64_t size_;
};


// Checks the shape, not the calendar: 2024-13-45 passes. Digits and dashes alone cannot add a path
// separator or a dot to the folder name. The length test comes first, so every index used below is
// in range.
bool is_date(std::string_view date)
{
    if (date.size() != 10 || date[4] != '-' || date[7] != '-')
        return false;
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (date[i] < '0' || date[i] > '9')
            return false;
    return true;
}

// A photo's own name as the store makes it: photo_<digits>..., one name.
bool is_photo_name(std::string_view name)
{
    // The prefix is six characters long, so name[6] is the first digit; the size test must come
    // before it. photo_.jpg fails there.
    return name.starts_with("photo_") && name.size() > 6 && name[6] >= '0' && name[6] <= '9' &&
           name.find_first_of("/\\") == std::string_view::npos && name.find("..") == std::string_view::npos &&
           usable_name(name);
}

// Reads the digits after the prefix as milliseconds: photo_1700000000123_2.jpg gives
// 1700000000123. At most 16 digits are taken, which keeps the value below 10^16 and so within a
// long long, however long the name.
long long arrival_of(std::string_view name)
{
    long long ms = 0;
    for (std::size_t i = 6; i < name.size() && name[i] >= '0' && name[i] <= '9' && i < 6 + 16; ++i)
        ms = ms * 10 + (name[i] - '0');
    return ms;
}

// Gives the time of day in the server's time zone and drops the milliseconds. localtime_r fills a
// local struct, so handlers running at once do not share a buffer.
std::string local_clock(long long ms)
{
    std::time_t t = static_cast<std::time_t>(ms / 1000);
    std::tm local{};
    ::localtime_r(&t, &local);
    char text[16];
    std::strftime(text, sizeof text, "%H:%M:%S", &local);
    return text;
}

// Units are decimal: 999 gives "999 B" and 2500000 gives "2.5 MB". The bound on u keeps the index
// inside the table, so larger sizes stay in GB.
std::string size_text(double bytes)
{
    const char* units[] = {"B", "KB", "MB", "GB"};
    int u = 0;
    while (bytes >= 1000 && u < 3) {
        bytes /= 1000;
        ++u;
    }
    char text[32];
    std::snprintf(text, sizeof text, u == 0 ? "%.0f %s" : "%.1f %s", bytes, units[u]);
    return text;
}

// The project's folder, when the project names one inside the root that is
// none of the service's own.
std::optional<fs::path> project_path(const GalleryStore& store, const std::string& project)
{
    // target_folder wants a folder below the project, so "x" is passed as a throwaway child and
    // parent_path takes it off again at the end.
    Target target = target_folder(store.upload_root, project, "x");
    if (target.refusal)
        return std::nullopt;
    // Only the first component is compared, which also turns away a project nested below one of
    // the service's folders.
    std::string first = target.inside.begin()->string();
    if (first == PREVIEWS_FOLDER || std::find(store.own_folders.begin(), store.own_folders.end(), first) !=
                                        store.own_folders.end())
        return std::nullopt;
    return target.folder.parent_path();
}

// The result goes straight into an href or src attribute: its ampersands are already HTML
// entities, so escaping it again would break the links. An empty device is left out, which
// /status/day takes as all devices.
std::string query_of(const std::string& project, const std::string& date, const std::string& device,
                     const std::string& name = "")
{
    std::string q = "project=" + url_component(project) + "&amp;date=" + url_component(date);
    if (!device.empty())
        q += "&amp;device=" + url_component(device);
    if (!name.empty())
        q += "&amp;name=" + url_component(name);
    return q;
}

constexpr const char* STYLE = R"(
body{font-family:system-ui,sans-serif;margin:0;padding:1rem;color:#1b1b1b;background:#f6f6f4}
h1{font-size:1.3rem;margin:.2rem 0 .6rem;overflow-wrap:anywhere}a{color:#1d4ed8}
nav p{margin:.3rem 0;line-height:1.8;overflow-wrap:anywhere}nav a,nav strong{margin-right:.8rem}
ul.grid{list-style:none;padding:0;margin:1rem 0;display:grid;grid-template-columns:repeat(auto-fill,minmax(10rem,1fr));gap:.8rem}
ul.grid li{background:#fff;border-radius:8px;box-shadow:0 1px 2px #0002;padding:.4rem;font-size:.85rem}
ul.grid img{display:block;width:100%;height:9rem;object-fit:contain;background:#e4e4e0;border-radius:4px}
.meta{margin:.3rem 0 0;color:#4a4a4a;overflow-wrap:anywhere}.pages{margin:1rem 0}
)";

// A placeholder must not be stored, since a later request may get the real picture, for instance
// after a full queue. A real one may stay in the browser's own cache for 86400 seconds, one day.
Answer jpeg_answer(std::string bytes, bool placeholder)
{
    return text_answer(std::move(bytes), "image/jpeg",
                       {{"X-Content-Type-Options", "nosniff"},
                        {"Content-Security-Policy", "default-src 'none'; sandbox"},
                        {"Cache-Control", placeholder ? "no-store" : "private, max-age=86400"}});
}

}  // namespace

std::string day_link(const std::string& project, const std::string& date)
{
    return "/status/day?project=" + url_component(project) + "&amp;date=" + url_component(date);
}

// Walks the project's day folders, then the files in each. The device filter limits the photos but
// not the device counts, so the page can still offer the other devices. The date is used as given,
// so callers check it first; a refused project gives an empty listing.
DayListing list_day(const GalleryStore& store, const std::string& project, const std::string& date,
                    const std::string& device)
{
    DayListing listing;
    std::optional<fs::path> folder = project_path(store, project);
    if (!folder)
        return listing;
    // For 2024-05-01 the prefix is "2024-05-01_", and the folder 2024-05-01_cam1 gets the label
    // cam1.
    std::string prefix = date + "_";
    std::map<std::string, std::size_t> counts;
    std::error_code ec;
    for (fs::directory_iterator it(*folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::string day = it->path().filename().string();
        // is_directory follows links, so the symlink test is needed too; otherwise a link could
        // bring in a folder from elsewhere. A folder with nothing after the prefix has no label
        // and is skipped.
        if (!day.starts_with(prefix) || day.size() == prefix.size() || !it->is_directory(ec) || it->is_symlink(ec))
            continue;
        std::string label = day.substr(prefix.size());
        std::size_t& count = counts[label];
        // A separate error code, so that a device folder that cannot be read ends only its own
        // loop and the walk goes on to the next.
        std::error_code inner;
        for (fs::directory_iterator p(it->path(), inner), stop; !inner && p != stop; p.increment(inner)) {
            std::string name = p->path().filename().string();
            struct stat st {};
            // lstat does not follow links, so a link fails the regular-file test. A file removed
            // since the directory was read is skipped here as well.
            if (!is_photo_name(name) || ::lstat(p->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode))
                continue;
            // Counted before the filter and the limit, so the device totals stay complete even
            // when photos are left out.
            ++count;
            if (!device.empty() && label != device)
                continue;
            if (listing.photos.size() >= GALLERY_MAX_PHOTOS) {
                // The walk goes on past the limit because the counts still need the remaining
                // files; only the list stops growing.
                listing.cut = true;
                continue;
            }
            listing.photos.push_back({label, name, static_cast<std::uint64_t>(st.st_size), arrival_of(name)});
        }
    }
    // Directory order is not fixed and every page request lists anew. Breaking ties by name and
    // then device gives one definite order, so photos with equal times do not move between pages.
    std::sort(listing.photos.begin(), listing.photos.end(), [](const DayPhoto& a, const DayPhoto& b) {
        return a.arrived_ms != b.arrived_ms ? a.arrived_ms < b.arrived_ms
                                            : a.name != b.name ? a.name < b.name : a.device < b.device;
    });
    // The map hands out labels in sorted order. Folders without a photo have an entry of zero and
    // are dropped.
    for (const auto& [label, n] : counts)
        if (n > 0)
            listing.devices.emplace_back(label, n);
    return listing;
}

// Turns query values into a path for the image and download routes. Every failed check gives the
// same empty path, so the caller's answer does not tell which one failed.
fs::path photo_path(const GalleryStore& store, const std::string& project, const std::string& date,
                    const std::string& device, const std::string& name)
{
    if (!is_date(date) || device.empty() || !is_photo_name(name) || !project_path(store, project))
        return {};
    // The device's folder must be that day's folder of the project itself.
    Target target = target_folder(store.upload_root, project, date_user_folder(date, device));
    // If the device text added a path level, the parent would no longer be the project's folder.
    // The dereference relies on the check above having found the project.
    if (target.refusal || target.folder.parent_path() != *project_path(store, project) ||
        target.folder.filename() != date_user_folder(date, device))
        return {};
    fs::path path = target.folder / name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return {};
    return path;
}

// Each route is flagged operator_only through routes.back() right after it is added;
// check_viewer_key lets unflagged routes pass, so a new route here needs the same line.
std::vector<Route> gallery_routes(GalleryStore store, PreviewMaker& maker,
                                  std::vector<std::pair<std::string, std::string>> page_headers)
{
    std::vector<Route> routes;
    // Five seconds more than one helper run may take: with the default of 20 a request waits up to
    // 25, enough for a run that starts at once to finish or be stopped.
    auto wait = std::chrono::seconds(maker.settings().seconds + 5);

    routes.push_back({"GET", "/status/day", [store, page_headers](const Request& r) {
                          std::string project = r.query_value("project"), date = r.query_value("date"),
                                      device = r.query_value("device");
                          if (project.empty() || !is_date(date))
                              return error_answer(Refusal::gallery_bad_query);
                          // list_day returns the same empty listing for a refused project and for
                          // a day without photos, so the refusal is told apart here.
                          if (!project_path(store, project))
                              return error_answer(Refusal::no_such_photo);
                          DayListing day = list_day(store, project, date, device);
                          // Rounds up: 60 photos make one page, 61 make two. An empty day still
                          // has one page, which also keeps the clamp's upper bound from falling
                          // below its lower one.
                          std::size_t pages = std::max<std::size_t>(1, (day.photos.size() + GALLERY_PAGE_PHOTOS - 1) /
                                                                           GALLERY_PAGE_PHOTOS);
                          // Text that is no number gives 0 and is clamped to page 1; with 61
                          // photos, page 9 becomes page 2.
                          std::size_t page = std::strtoul(r.query_value("page", "1").c_str(), nullptr, 10);
                          page = std::clamp<std::size_t>(page, 1, pages);
                          std::string title = project + " on " + date;
                          std::string out = "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
                                            "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
                                            "<title>" + html_escaped(title) + " – photo-intake</title><style>";
                          out += STYLE;
                          out += "</style></head><body><main>\n<h1>" + html_escaped(project) + " <small>" + html_escaped(date) +
                                 "</small></h1>\n<nav aria-label=\"Devices\"><p><a href=\"/status\">Status</a>";
                          out += device.empty() ? "<strong>All devices (" + std::to_string([&] {
                                                      // Sums the device counts rather than taking
                                                      // photos.size(), which stops at the limit.
                                                      std::size_t n = 0;
                                                      for (auto& d : day.devices) n += d.second;
                                                      return n;
                                                  }()) + ")</strong>"
                                                : "<a href=\"/status/day?" + query_of(project, date, "") +
                                                      "\">All devices</a>";
                          for (const auto& [label, n] : day.devices) {
                              std::string text = html_escaped(label) + " (" + std::to_string(n) + ")";
                              out += label == device ? "<strong>" + text + "</strong>"
                                                     : "<a href=\"/status/day?" + query_of(project, date, label) +
                                                           "\">" + text + "</a>";
                          }
                          out += "</p></nav>\n";
                          if (day.photos.empty())
                              out += "<p>No photos stored for this day.</p>";
                          out += "<ul class=\"grid\">";
                          // page is at least 1, so the subtraction cannot wrap. Page 2 starts at
                          // index 60 and ends at 119 or at the last photo.
                          std::size_t from = (page - 1) * GALLERY_PAGE_PHOTOS;
                          for (std::size_t i = from; i < day.photos.size() && i < from + GALLERY_PAGE_PHOTOS; ++i) {
                              const DayPhoto& p = day.photos[i];
                              std::string q = query_of(project, date, p.device, p.name);
                              std::string when = local_clock(p.arrived_ms);
                              // Names and labels are escaped, while the clock text holds only
                              // digits and colons. Lazy loading lets the browser put off
                              // thumbnails that are out of view, which spares helper runs.
                              out += "<li><a href=\"/status/preview?" + q + "\"><img src=\"/status/thumb?" + q +
                                     "\" alt=\"" + html_escaped(p.name) + ", " + html_escaped(p.device) + ", " + when +
                                     "\" loading=\"lazy\"></a><p class=\"meta\">" + when + " · " + html_escaped(p.device) +
                                     " · " + size_text(static_cast<double>(p.size)) +
                                     " · <a href=\"/status/original?" + q + "\">download</a></p></li>";
                          }
                          out += "</ul>\n";
                          if (pages > 1) {
                              out += "<nav class=\"pages\" aria-label=\"Pages\">";
                              // Keeps the chosen device in the links, so paging stays within the
                              // filter.
                              std::string base = "/status/day?" + query_of(project, date, device) + "&amp;page=";
                              if (page > 1)
                                  out += "<a href=\"" + base + std::to_string(page - 1) + "\">Previous</a> ";
                              out += "Page " + std::to_string(page) + " of " + std::to_string(pages);
                              if (page < pages)
                                  out += " <a href=\"" + base + std::to_string(page + 1) + "\">Next</a>";
                              out += "</nav>";
                          }
                          if (day.cut)
                              out += "<p>Only the first " + std::to_string(GALLERY_MAX_PHOTOS) + " photos are shown.</p>";
                          out += "</main></body></html>\n";
                          return text_answer(std::move(out), "text/html; charset=utf-8", page_headers);
                      }});
    routes.back().operator_only = true;

    for (auto route : {std::pair{"/status/thumb", PreviewKind::thumb},
                       std::pair{"/status/preview", PreviewKind::preview}}) {
        const char* path = route.first;
        PreviewKind kind = route.second;  // a copy: a structured binding cannot be captured everywhere
        routes.push_back({"GET", path, [store, &maker, kind, wait](const Request& r) {
                              fs::path photo = photo_path(store, r.query_value("project"), r.query_value("date"),
                                                          r.query_value("device"), r.query_value("name"));
                              if (photo.empty())
                                  return error_answer(Refusal::no_such_photo);
                              std::optional<std::string> jpeg;
                              // An exception and an empty result end alike, in the placeholder, so
                              // the page's image element still gets a JPEG.
                              try {
                                  jpeg = maker.jpeg(photo, kind, wait);
                              } catch (const std::exception&) {
                                  // The photo went or cannot be read: the placeholder.
                              }
                              if (!jpeg)
                                  return jpeg_answer(placeholder_jpeg(), true);
                              return jpeg_answer(std::move(*jpeg), false);
                          }});
        routes.back().operator_only = true;
    }

    // The original: a download only, never shown by the browser, whatever
    // the file holds.
    routes.push_back({"GET", "/status/original", [store](const Request& r) {
                          std::string name = r.query_value("name");
                          fs::path photo = photo_path(store, r.query_value("project"), r.query_value("date"),
                                                      r.query_value("device"), name);
                          if (photo.empty())
                              return error_answer(Refusal::no_such_photo);
                          // The file may have changed since photo_path looked at it. O_NOFOLLOW
                          // refuses a link put in its place, O_NONBLOCK keeps a FIFO from blocking
                          // the open, and O_CLOEXEC keeps the descriptor out of programs the
                          // service executes.
                          UniqueFd fd(::open(photo.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
                          struct stat st {};
                          // Checks the opened file itself, so the type and size seen here belong
                          // to what is sent.
                          if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
                              return error_answer(Refusal::no_such_photo);
                          // The name goes inside a quoted header value, so any other byte becomes
                          // an underscore: "photo_17 a.jpg" is offered as photo_17_a.jpg. The cast
                          // matters because isalnum is undefined for negative values.
                          std::string safe;
                          for (char c : name)
                              safe += (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-') ? c : '_';
                          Answer answer = text_answer("", "application/octet-stream",
                                                      {{"Content-Disposition", "attachment; filename=\"" + safe + "\""},
                                                       {"X-Content-Type-Options", "nosniff"},
                                                       {"Content-Security-Policy", "default-src 'none'; sandbox"},
                                                       {"Cache-Control", "private, no-store"}});
                          // The stream owns the descriptor, so a photo deleted during the download
                          // can still be read to its end.
                          answer.stream = std::make_shared<FileStream>(std::move(fd), static_cast<std::uint64_t>(st.st_size));
                          return answer;
                      }});
    routes.back().operator_only = true;
    return routes;
}
