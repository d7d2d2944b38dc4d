#include "upload_handler.h"

#include "file_store.h"
#include "registry.h"
#include "settings.h"
#include "text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <algorithm>
#include <mutex>
#include <set>
#include <unordered_map>
#include <system_error>

namespace fs = std::filesystem;

namespace {

constexpr std::size_t MAX_NAME_BYTES = 255;  // one folder or file name on Linux file systems

long long now_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The first millisecond from `from` on that this process has not yet given
// to a photo in `folder`. Uploads arriving together into one folder then try
// different names at once instead of racing for the same one; the link
// still decides, so names taken by other processes are never replaced.
long long unused_timestamp(const fs::path& folder, long long from)
{
    static std::mutex mutex;
    static std::unordered_map<std::string, long long> last_given;
    std::lock_guard lock(mutex);
    if (last_given.size() > 10000)  // folders of days gone by
        last_given.clear();
    long long& last = last_given[folder.string()];
    last = std::max(last + 1, from);
    return last;
}

bool usable_text(std::string_view text)
{
    return is_valid_utf8(text) && text.find('\0') == std::string_view::npos;
}

const char* const outside_root = "project or device_label leads outside the upload folder";
const char* const bad_name = "project, device_label or file name cannot be used as a file name";

}  // namespace

Answer upload(const Request& request)
{
    // 1-3: trace what came in
    trace("---- /upload called ----");
    trace("FORM: " + form_text(request));
    trace("FILES: " + files_text(request));

    // 4: the text fields, trimmed
    std::string project = trimmed(request.field("project"));
    std::string device_id = trimmed(request.field("device_id"));
    std::string username = trimmed(request.field("username"));
    std::string device_label = trimmed(request.field("device_label"));

    // 5: a user name is always recorded
    if (username.empty())
        username = !device_label.empty() ? device_label : device_id;

    // 6: project and device are required
    if (project.empty() || device_id.empty()) {
        trace("Missing project or device_id");
        return error_answer(400, "project or device_id missing");
    }
    // Text that could not become a name on disk or a registry entry
    for (const auto* text : {&project, &device_id, &username, &device_label})
        if (!usable_text(*text))
            return error_answer(400, "form fields must be UTF-8 text without NUL characters");

    // 7: the device is recorded even if the request fails later on
    record_device(device_id, username, device_label);

    // 8: the picture
    const FilePart* file = request.file("file");
    if (!file || file->filename.empty()) {
        trace("No file received");
        return error_answer(400, "no file uploaded");
    }

    // 9-10: the day folder, which must stay inside the upload root
    std::string label_for_folder = !device_label.empty() ? device_label : device_id;
    Target target = target_folder(UPLOAD_ROOT, project, date_user_folder(local_date(), label_for_folder));
    if (!target.refusal.empty())
        return error_answer(400, target.refusal);
    std::string extension = extension_of(file->filename);
    if (!usable_text(extension) || photo_name(now_ms(), extension).size() > MAX_NAME_BYTES)
        return error_answer(400, bad_name);

    // 11
    ensure_folder(target.folder);

    // 12-14: the content is made durable once, then named after the
    // millisecond; a name that is taken is never replaced, the next free
    // millisecond is used instead
    sync_staged(file->content);
    long long timestamp = unused_timestamp(target.folder, now_ms());
    fs::path save_path = target.folder / photo_name(timestamp, extension);
    for (int tries = 1; !publish_staged(file->content, save_path); ++tries) {
        if (tries >= 100000)
            throw std::system_error(EEXIST, std::generic_category(), "no free photo name in " + target.folder.string());
        timestamp = unused_timestamp(target.folder, timestamp + 1);
        save_path = target.folder / photo_name(timestamp, extension);
    }

    // 15-16
    trace("Saved file to: " + escaped(save_path.string()));
    return Answer{200, {{"status", "ok"},
                        {"project", project},
                        {"device_id", device_id},
                        {"device_label", device_label},
                        {"saved_as", save_path.string()}}};
}

std::string extension_of(std::string_view filename)
{
    std::size_t separator = filename.find_last_of("/\\");
    std::string_view last = separator == std::string_view::npos ? filename : filename.substr(separator + 1);
    std::size_t dot = last.find_last_of('.');
    std::size_t first_other = last.find_first_not_of('.');
    if (dot == std::string_view::npos || first_other == std::string_view::npos || first_other > dot)
        return ".jpg";
    return std::string(last.substr(dot));
}

std::string date_user_folder(std::string_view date, std::string_view label_for_folder)
{
    return std::string(date) + "_" + std::string(label_for_folder);
}

std::string local_date()
{
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &local);
    return text;
}

std::string photo_name(long long timestamp, std::string_view extension)
{
    return "photo_" + std::to_string(timestamp) + std::string(extension);
}

Target target_folder(std::string_view upload_root, std::string_view project, std::string_view day_folder)
{
    if (!usable_text(project) || !usable_text(day_folder))
        return {{}, bad_name};
    fs::path project_path{std::string(project)};
    if (project_path.has_root_path())
        return {{}, outside_root};
    fs::path inside = (project_path / std::string(day_folder)).lexically_normal();
    // In normal form any climb out of the root shows as a leading "..".
    if (inside.empty() || inside == "." || inside.has_root_path() || *inside.begin() == "..")
        return {{}, outside_root};
    for (const auto& step : inside)
        if (step.native().size() > MAX_NAME_BYTES)
            return {{}, bad_name};
    if (inside.filename().empty())  // "a/b/" normalises with a trailing empty step
        inside = inside.parent_path();
    return {fs::path(std::string(upload_root)) / inside, {}};
}

std::string form_text(const Request& request)
{
    std::string out = "{";
    std::set<std::string_view> shown;
    for (const auto& [name, value] : request.fields) {
        if (!shown.insert(name).second)
            continue;  // only the first value of a repeated field counts
        if (out.size() > 1)
            out += ", ";
        out += quoted_text(name) + ": " + quoted_text(value);
    }
    return out + "}";
}

std::string files_text(const Request& request)
{
    std::string out = "[";
    std::set<std::string_view> shown;
    for (const auto& part : request.files) {
        if (!shown.insert(part.name).second)
            continue;
        if (out.size() > 1)
            out += ", ";
        out += quoted_text(part.name);
    }
    return out + "]";
}
