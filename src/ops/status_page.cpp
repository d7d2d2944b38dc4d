/*
 * Gathers today's activity, the registry's names and the latest refusals into one View, and
 * renders it as an HTML page or as a JSON document. Both renderers start from view_of, so they
 * agree on the order, the row limit and which devices are silent. Refusals come in through
 * status_refusal and live only in memory, under status_mutex, so a restart empties them. Registry
 * data comes as a shared index that is replaced whole and never edited, so a page being built
 * keeps the one it started with.
 */
#include "status_page.h"
#include "text.h"

#include "activity.h"
#include "posix_file.h"
#include "registry.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

using json = nlohmann::json;

namespace {

// A span of 24 hours in seconds, not a calendar day; "today" is decided by comparing local dates
// instead.
constexpr double DAY = 24 * 3600;

// Formats seconds since the epoch in the server's time zone. The result must fit in 32 bytes with
// its end mark, or strftime leaves the buffer unspecified: the longest format here takes 20
// characters before the zone name, which leaves 11 for that name.
std::string local_text(double at, const char* format)
{
    std::time_t t = static_cast<std::time_t>(at);
    std::tm local{};
    ::localtime_r(&t, &local);
    char text[32];
    std::strftime(text, sizeof text, format, &local);
    return text;
}

std::string local_time(double at) { return local_text(at, "%Y-%m-%d %H:%M:%S %Z"); }

// The time of day for a moment today, else the date and time.
std::string short_time(double at, double now)
{
    // Days are compared as calendar dates, not by age: a photo from 23:50 seen at 00:10 gets its
    // date, though it is 20 minutes old.
    return local_text(at, "%Y-%m-%d") == local_text(now, "%Y-%m-%d") ? local_text(at, "%H:%M")
                                                                       : local_text(at, "%Y-%m-%d %H:%M");
}

struct Refusal {
    double at;
    std::string device_id;
    unsigned status;
    std::string error;
};

std::mutex status_mutex;
// Oldest at the front; view_of copies it in reverse.
std::deque<Refusal> refusals;


// Parts of a unit are dropped, so 7199 s gives "1 h ago". A negative age, after the clock was set
// back, falls under "just now".
std::string ago(double seconds)
{
    if (seconds < 60)
        return "just now";
    if (seconds < 3600)
        return std::to_string(static_cast<long>(seconds / 60)) + " min ago";
    if (seconds < DAY)
        return std::to_string(static_cast<long>(seconds / 3600)) + " h ago";
    return std::to_string(static_cast<long>(seconds / DAY)) + " days ago";
}

// Divides by 1024 until the value is below it: 1536 gives "1.5 KiB", while plain bytes have no
// decimals. The bound on u keeps the index inside units, so larger sizes stay in TiB.
std::string size_text(double bytes)
{
    const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int u = 0;
    while (bytes >= 1024 && u < 4) {
        bytes /= 1024;
        ++u;
    }
    char text[32];
    std::snprintf(text, sizeof text, u == 0 ? "%.0f %s" : "%.1f %s", bytes, units[u]);
    return text;
}

// Shows the two largest units and drops the rest: 90061 s gives "1 d 1 h", 3700 s gives "1 h 1
// min", and less than a minute gives "0 min".
std::string duration_text(double seconds)
{
    long s = static_cast<long>(seconds);
    char text[48];
    if (s >= 86400)
        std::snprintf(text, sizeof text, "%ld d %ld h", s / 86400, s % 86400 / 3600);
    else if (s >= 3600)
        std::snprintf(text, sizeof text, "%ld h %ld min", s / 3600, s % 3600 / 60);
    else
        std::snprintf(text, sizeof text, "%ld min", s / 60);
    return text;
}

// With "export": the project's ZIP of today, relative to the page (so that
// it works under a path prefix too); none for the row of other projects.
std::string export_link(const StatusInput& in, const std::string& project)
{
    // A name that begins with "(" is taken as the row of other projects. The empty test has to
    // come before front(), which is undefined on an empty string.
    if (!in.export_links || project.empty() || project.front() == '(')
        return "";
    // The & is plain here: the JSON uses the link as it is, and the HTML escapes it when writing
    // the attribute.
    return "export.zip?project=" + url_component(project) + "&date=" + local_day(in.now);
}

// One consistent view of what the page shows.
struct View {
    std::vector<ProjectToday> projects;  // by name
    struct Row {
        std::string device_id, username, label;
        double last = 0;  // 0: no upload since the start
        std::uint64_t photos_today = 0;
        bool silent = false;
    };
    std::vector<Row> rows;   // most recently seen first, at most STATUS_DEVICE_ROWS
    std::size_t more = 0;    // rows not shown
    std::vector<Refusal> refusals;  // newest first
};

// Devices seen since the start come first, most recent first; then the
// registry's others in id order, as many as there is room for. Only those
// are looked at, not the whole registry.
View view_of(const StatusInput& in)
{
    View v;
    v.projects = projects_today(in.now);
    // A device with no stored photo is left out here. If the registry knows it, it can still be
    // added below with last at 0.
    for (const auto& d : device_activity(in.now))
        if (d.last_stored > 0)
            v.rows.push_back({d.device_id, d.username, d.device_label, d.last_stored, d.photos_today, false});
    {
        // The block ends the lock as soon as the copy is made, so sorting and rendering don't hold
        // up status_refusal.
        std::lock_guard lock(status_mutex);
        v.refusals.assign(refusals.rbegin(), refusals.rend());
    }
    // Stands in for a null registry, so the code below needs no null checks. It is static because
    // the reference must not point at a temporary.
    static const RegistryIndex empty;
    const RegistryIndex& registry = in.registry ? *in.registry : empty;
    std::size_t live_in_registry = 0;
    for (auto& r : v.rows) {
        auto found = registry.position.find(r.device_id);
        // A device that the registry doesn't have keeps the names from the activity record.
        if (found != registry.position.end()) {  // the registry's names are the current ones
            ++live_in_registry;
            r.username = registry.by_id[found->second].username;
            r.label = registry.by_id[found->second].device_label;
        }
    }
    // Equal times are ordered by id, so rows don't change places between two loads.
    auto recent_first = [](const View::Row& a, const View::Row& b) {
        return a.last != b.last ? a.last > b.last : a.device_id < b.device_id;
    };
    // Devices in either source, counting those in both once: 3 live and 10 registered with 2 in
    // common make 11. It must be taken before the rows are cut or filled up.
    std::size_t total = v.rows.size() + registry.by_id.size() - live_in_registry;
    // With more live devices than rows, only the rows shown need sorting, and no room is left for
    // the registry's others.
    if (v.rows.size() > STATUS_DEVICE_ROWS) {
        std::partial_sort(v.rows.begin(), v.rows.begin() + STATUS_DEVICE_ROWS, v.rows.end(), recent_first);
        v.rows.resize(STATUS_DEVICE_ROWS);
    } else {
        std::sort(v.rows.begin(), v.rows.end(), recent_first);
        std::unordered_set<std::string> live;  // copies: the rows move as more are added
        for (const auto& r : v.rows)
            live.insert(r.device_id);
        // These have no upload since the start, so they follow the sorted live rows without
        // another sort.
        for (const auto& e : registry.by_id) {
            if (v.rows.size() >= STATUS_DEVICE_ROWS)
                break;
            if (!live.count(e.device_id))
                v.rows.push_back({e.device_id, e.username, e.device_label, 0, 0, false});
        }
    }
    // For example, 600 live devices and no others give 500 rows and 100 not shown.
    v.more = total - v.rows.size();
    // Silent: no upload for a day, or none since a start more than a day ago.
    for (auto& r : v.rows)
        r.silent = r.last > 0 ? in.now - r.last > DAY : in.uptime_seconds > DAY;
    return v;
}

// Goes into the page unescaped. The class names are those status_html writes (silent, low, notice,
// muted, n, id), so a rename must be made in both places.
constexpr const char* STYLE = R"(
body{font-family:system-ui,sans-serif;margin:0;padding:1rem;color:#1b1b1b;background:#f6f6f4;max-width:60rem}
a{color:#1d4ed8}
h1{font-size:1.4rem;margin:.2rem 0 1rem}h2{font-size:1.1rem;margin:1.5rem 0 .5rem}
section{background:#fff;border-radius:8px;padding:.8rem 1rem;box-shadow:0 1px 2px #0002}
table{border-collapse:collapse;width:100%;font-size:.95rem}th,td{text-align:left;padding:.35rem .5rem;border-bottom:1px solid #e4e4e0;overflow-wrap:break-word}td.id{overflow-wrap:anywhere}
th{font-weight:600;color:#555}td.n,th.n{text-align:right;white-space:nowrap}
tr.silent td{background:#fff1e6}tr.silent td.when{color:#b3400b;font-weight:600}
.bar{height:.9rem;background:#e4e4e0;border-radius:.45rem;overflow:hidden;margin:.4rem 0}.bar div{height:100%;background:#6b7280}
.bar.low div{background:#c0392b}.notice{color:#b91c1c}.muted{color:#595959}dl{display:grid;grid-template-columns:max-content minmax(0,1fr);gap:.2rem 1rem;margin:0}dt{color:#555}
dd{margin:0;overflow-wrap:anywhere}.silent-word{color:#9a3412;font-weight:600}
@media (max-width:500px){body{padding:.6rem}dl{grid-template-columns:minmax(0,1fr);gap:0}dt{margin-top:.5rem}
th,td{padding:.3rem .3rem;font-size:.9rem}}
)";

// A table of `rows`, or `note` in its place when there are none.
template <class Rows, class RowText>
void table_or_note(std::string& out, const Rows& rows, const char* note, const char* header, RowText row_text)
{
    // Nothing is escaped here: the note and header are written as they are, and row_text must
    // return finished HTML.
    if (rows.empty()) {
        out += std::string("<p class=\"muted\">") + note + "</p>";
        return;
    }
    out += std::string("<table>") + header;
    for (const auto& row : rows)
        out += row_text(row);
    out += "</table>";
}

}  // namespace

void status_refusal(unsigned status, const std::string& device_id, const std::string& error)
{
    // The time is read under the lock too, so the queue's order follows the clock. Both texts are
    // cut to bound the memory used; the cut counts bytes and can split a UTF-8 character, which
    // status_json allows for when it writes.
    std::lock_guard lock(status_mutex);
    refusals.push_back({wall_seconds(), device_id.substr(0, 255), status, error.substr(0, 200)});
    if (refusals.size() > STATUS_RECENT_REFUSALS)
        refusals.pop_front();
}

// Appends the page to one string from top to bottom. Names, ids, paths and error texts pass
// through html_escaped on the way; anything added here from outside must do so too.
std::string status_html(const StatusInput& in)
{
    View v = view_of(in);
    std::string out;
    // Only an estimate to avoid repeated growth: 500 rows reserve 65,536 + 150,000 bytes, and a
    // longer page still grows.
    out.reserve(64 * 1024 + v.rows.size() * 300);
    out += "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
           "<title>photo-intake status</title><style>";
    out += STYLE;
    out += "</style></head><body><main>\n<h1>photo-intake</h1>\n<section id=\"service\" aria-label=\"Service\"><dl>";
    out += "<dt>Version</dt><dd>" + html_escaped(in.version) + "</dd>";
    out += "<dt>Running for</dt><dd>" + duration_text(in.uptime_seconds) + "</dd>";
    out += "<dt>Photos go to</dt><dd><code>" + html_escaped(in.upload_root) + "</code></dd>";
    // A total of 0 would divide by zero below, so the row is left out then.
    if (in.space_known && in.total_bytes > 0) {
        double used = 1.0 - static_cast<double>(in.free_bytes) / static_cast<double>(in.total_bytes);
        // Turns low before uploads are refused: with 10 GiB in reserve, it starts below 20 GiB
        // free. Without a reserve it is never low.
        bool low = in.reserve_bytes > 0 && in.free_bytes < 2 * in.reserve_bytes;
        char width[32];
        // Clamped so that the text is a valid CSS width even if more is reported free than in
        // total. With 250 of 1000 bytes free it is "75.0".
        std::snprintf(width, sizeof width, "%.1f", std::clamp(used * 100, 0.0, 100.0));
        out += "<dt>Disk</dt><dd><div class=\"bar" + std::string(low ? " low" : "") + "\" role=\"img\" aria-label=\"" +
               width + "% used\"><div style=\"width:" + width + "%\"></div></div>" + width + "% used, " +
               size_text(static_cast<double>(in.free_bytes)) + " free of " +
               size_text(static_cast<double>(in.total_bytes));
        if (in.reserve_bytes > 0)
            out += " (" + size_text(static_cast<double>(in.reserve_bytes)) + " kept in reserve)";
        out += "</dd>";
    }
    if (in.registry_set_asides > 0)
        out += "<dt>Registry</dt><dd class=\"notice\" id=\"registry-set-aside\">users.json could not be read " +
               std::to_string(in.registry_set_asides) +
               (in.registry_set_asides == 1 ? " time" : " times") +
               " since the start and was kept aside as users.json.unreadable-&hellip; beside it (see standard error); "
               "devices since then are in a new users.json</dd>";
    // Tests whether there is a count, not its value: 0 is shown, and an empty optional leaves the
    // row out.
    if (in.uploads_in_progress)
        out += "<dt>Resumable uploads in progress</dt><dd id=\"uploads-in-progress\">" +
               std::to_string(*in.uploads_in_progress) + "</dd>";
    // "Today" is since the start when the service started today.
    double started = in.now - in.uptime_seconds;
    std::string today = local_text(in.now, "%Y-%m-%d");
    // A start at 09:15 today gives "Today (since 09:15)"; a start on an earlier date gives plain
    // "Today".
    out += "</dl></section>\n<h2 id=\"today-heading\">Today";
    if (local_text(started, "%Y-%m-%d") == today)
        out += " (since " + local_text(started, "%H:%M") + ")";
    out += "</h2>\n<section id=\"today\" aria-labelledby=\"today-heading\">";
    // The Export column depends on the same flag as the cells in each row below; they must change
    // together or the columns shift. The string is named so that its c_str() stays valid during
    // the call.
    const std::string projects_header =
        std::string("<tr><th>Project</th><th class=\"n\">Photos</th><th class=\"n\">Size</th>") +
        (in.export_links ? "<th>Export</th>" : "") + "</tr>";
    table_or_note(out, v.projects, "No photos yet today.", projects_header.c_str(),
                  [&](const auto& p) {
                      // A plain URL, escaped when it goes into href. The gallery link already has
                      // its &amp; and must not be escaped again.
                      std::string link = export_link(in, p.project);
                      std::string name = html_escaped(p.project);
                      if (in.gallery)
                          name = "<a href=\"/status/day?project=" + url_component(p.project) + "&amp;date=" + today +
                                 "\">" + name + "</a>";
                      // A project without an export link still gets an empty cell, which keeps the
                      // columns aligned.
                      return "<tr><td>" + name + "</td><td class=\"n\">" + std::to_string(p.photos) +
                             "</td><td class=\"n\">" + size_text(static_cast<double>(p.bytes)) + "</td>" +
                             (in.export_links ? "<td>" + (link.empty() ? "" : "<a href=\"" + html_escaped(link) +
                                                                                  "\">today's ZIP</a>") + "</td>"
                                              : "") +
                             "</tr>";
                  });
    out += "</section>\n<h2 id=\"devices-heading\">Devices</h2>\n<section id=\"devices\" aria-labelledby=\"devices-heading\">"
           "<table><tr><th>Device</th><th>User</th><th>Label</th><th>Last photo</th><th class=\"n\">Today</th></tr>";
    for (const auto& r : v.rows) {
        out += r.silent ? "<tr class=\"silent\">" : "<tr>";
        out += "<td class=\"id\">" + html_escaped(r.device_id) + "</td><td>" + html_escaped(r.username) + "</td><td>" +
               html_escaped(r.label) + "</td><td class=\"when\">";
        if (r.last > 0)
            out += "<span title=\"" + local_time(r.last) + "\">" + ago(in.now - r.last) + " (" +
                   short_time(r.last, in.now) + ")</span>";
        else
            out += "<span class=\"muted\">none since the start</span>";
        // Outside the branch above, because a device with no upload at all also turns silent once
        // the service has run for more than a day.
        if (r.silent)
            out += " <span class=\"silent-word\">silent</span>";
        out += "</td><td class=\"n\">" + std::to_string(r.photos_today) + "</td></tr>";
    }
    out += "</table>";
    if (v.more > 0)
        out += "<p class=\"muted\">and " + std::to_string(v.more) + " more devices not shown</p>";
    out += "</section>\n<h2 id=\"refusals-heading\">Recent refusals and failures</h2>\n"
           "<section id=\"refusals\" aria-labelledby=\"refusals-heading\">";
    table_or_note(out, v.refusals, "None since the start.",
                  "<tr><th>Time</th><th>Device</th><th class=\"n\">Status</th><th>Error</th></tr>", [](const auto& r) {
                      return "<tr><td>" + local_time(r.at) + "</td><td>" + html_escaped(r.device_id) +
                             "</td><td class=\"n\">" + std::to_string(r.status) + "</td><td>" + html_escaped(r.error) +
                             "</td></tr>";
                  });
    out += "</section>\n";
    // The section's html is inserted as it is, so the feature that supplies it must have escaped
    // its own values.
    for (const auto& section : in.sections)
        out += "<h2>" + html_escaped(section.title) + "</h2>\n<section id=\"" + html_escaped(section.key) + "\">" +
               section.html + "</section>\n";
    out += "<p class=\"muted\">";
    out += in.refresh ? "Refreshes every 30 s. <a href=\"/status?refresh=off\">Stop refreshing</a>"
                      : "Not refreshing. <a href=\"/status\">Refresh every 30 s</a>";
    out += "</p>\n</main></body></html>\n";
    return out;
}

std::string status_json(const StatusInput& in)
{
    View v = view_of(in);
    json doc;
    doc["service"] = {{"version", in.version}, {"uptime_seconds", in.uptime_seconds}, {"upload_root", in.upload_root}};
    // Left out when unknown, so that a reader doesn't take zeros for a full disk.
    if (in.space_known)
        doc["service"]["store"] = {{"free_bytes", in.free_bytes}, {"total_bytes", in.total_bytes},
                                   {"reserve_bytes", in.reserve_bytes}};
    if (in.uploads_in_progress)
        doc["service"]["uploads_in_progress"] = *in.uploads_in_progress;
    doc["service"]["registry_set_asides"] = in.registry_set_asides;
    // Times below are seconds since the epoch; the zone tells a reader which local day "today"
    // means.
    doc["service"]["time_zone"] = local_text(in.now, "%Z");
    // Made an array at once, so that a day without photos gives [] and not null.
    json today_list = json::array();
    for (const auto& p : v.projects)
    {
        today_list.push_back({{"project", p.project}, {"photos", p.photos}, {"bytes", p.bytes}});
        if (std::string link = export_link(in, p.project); !link.empty())
            today_list.back()["export"] = link;
    }
    doc["today"] = today_list;
    // A device without an upload since the start gets null for last_upload, not 0, which would
    // read as 1970.
    json rows = json::array();
    for (const auto& r : v.rows)
        rows.push_back({{"device_id", r.device_id}, {"username", r.username}, {"device_label", r.label},
                        {"last_upload", r.last > 0 ? json(r.last) : json(nullptr)}, {"photos_today", r.photos_today},
                        {"silent", r.silent}});
    doc["devices"] = rows;
    doc["devices_not_shown"] = v.more;
    json recent = json::array();
    for (const auto& r : v.refusals)
        recent.push_back({{"time", r.at}, {"device_id", r.device_id}, {"status", r.status}, {"error", r.error}});
    doc["recent_refusals"] = recent;
    // A key equal to one set above, such as "devices", would replace that part, so section keys
    // must differ from them.
    for (const auto& section : in.sections)
        doc[section.key] = section.json;
    // Invalid UTF-8, such as an error text cut inside a character, becomes the replacement
    // character; the default handler would throw and lose the whole document.
    return doc.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Takes the entries by value because it sorts them in place. Positions are indexes into by_id, so
// they are filled in after the sort and hold only while the vector stays unchanged; callers get it
// as const.
std::shared_ptr<const RegistryIndex> registry_index(std::vector<DeviceEntry> entries)
{
    auto index = std::make_shared<RegistryIndex>();
    std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.device_id < b.device_id; });
    index->by_id = std::move(entries);
    index->position.reserve(index->by_id.size());
    // If an id occurs twice, emplace keeps the position met first.
    for (std::size_t i = 0; i < index->by_id.size(); ++i)
        index->position.emplace(index->by_id[i].device_id, i);
    return index;
}

// Keeps one index for the whole process, whichever registry is passed, so callers should pass the
// same one. The lock is held during the read: others that call meanwhile wait and then share the
// result. An index already handed out lives on through its shared_ptr.
std::shared_ptr<const RegistryIndex> registry_for_status(const RegistryFile& registry)
{
    static std::mutex mutex;
    static FileIdentity read_identity;
    // Far enough back that the 30 s limit can't hold up the first read.
    static double read_at = -1e9;
    static std::shared_ptr<const RegistryIndex> index = registry_index({});
    std::lock_guard lock(mutex);
    double now = wall_seconds();
    // Taken before the file is read: if it is replaced in between, the older identity is kept and
    // the next check sees a change.
    FileIdentity current = registry_identity(registry);
    // A change 10 s after the last read waits another 20 s, with the old index served until then.
    // An unchanged file isn't read again, however old the copy.
    if (!(current == read_identity) && now - read_at >= 30) {
        index = registry_index(normalised(load_users(registry)));
        read_identity = current;
        read_at = now;
    }
    return index;
}
