#include "upload_handler.h"

#include "dedup_index.h"
#include "device_keys.h"
#include "file_store.h"
#include "metrics.h"
#include "status_page.h"
#include "posix_file.h"
#include "registry.h"
#include "settings.h"
#include "text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <chrono>
#include <optional>
#include <ctime>
#include <algorithm>
#include <mutex>
#include <set>
#include <unordered_map>
#include <system_error>

namespace fs = std::filesystem;

namespace {

constexpr std::size_t MAX_NAME_BYTES = 255;        // one folder or file name on Linux file systems
constexpr std::size_t MAX_REGISTRY_FIELD = 255;    // device_id, username, device_label
constexpr std::size_t MAX_PATH_BYTES = PATH_MAX - 1;
constexpr std::size_t MAX_FOLDER_DEPTH = 32;       // folders below the upload root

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

// C0 controls and DEL have no place in a name that operators list in a
// terminal: a line feed or an escape sequence there rewrites what they see.
bool has_control(std::string_view text)
{
    return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

bool usable_name(std::string_view text)
{
    return usable_text(text) && !has_control(text);
}

// Publishes the synced file in the target folder under the first free photo
// name from now on; a name that is taken is never replaced. With a claim on
// the photo's index entry, each name is noted there before it is tried, so
// that a crash right after the link still leads a retry to the photo.
fs::path publish_unique(const StagedFile& file, const Target& target, const std::string& extension,
                        const IndexClaim* claim)
{
    long long timestamp = unused_timestamp(target.folder, now_ms());
    for (int tries = 1;; ++tries) {
        std::string name = photo_name(timestamp, extension);
        if (claim)
            claim->note_pending(target.inside / name);
        if (file.publish(target.folder / name)) {
            if (claim)
                claim->note_stored(target.inside / name);
            return target.folder / name;
        }
        if (tries >= 100000)
            throw std::system_error(EEXIST, std::generic_category(), "no free photo name in " + target.folder.string());
        timestamp = unused_timestamp(target.folder, timestamp + 1);
    }
}

Answer stored_answer(const std::string& project, const std::string& device_id, const std::string& device_label,
                     const fs::path& saved_as, bool repeat)
{
    Answer answer = json_answer(200, {{"status", "ok"},
                                      {"project", project},
                                      {"device_id", device_id},
                                      {"device_label", device_label},
                                      {"saved_as", saved_as.string()}});
    answer.repeat = repeat;
    return answer;
}

}  // namespace

Answer upload(const Request& request)
{
    trace("---- /upload called ----");
    trace("FORM: " + form_text(request));
    trace("FILES: " + files_text(request));

    std::string project = trimmed(request.field("project"));
    std::string device_id = trimmed(request.field("device_id"));
    std::string username = trimmed(request.field("username"));
    std::string device_label = trimmed(request.field("device_label"));

    // A user name is always recorded.
    if (username.empty())
        username = !device_label.empty() ? device_label : device_id;

    if (project.empty() || device_id.empty()) {
        trace("Missing project or device_id");
        return error_answer(Refusal::missing_field);
    }
    // Text that could not become a name on disk or a registry entry.
    for (const auto* text : {&project, &device_id, &username, &device_label})
        if (!usable_text(*text))
            return error_answer(Refusal::bad_text);
    // Bounded before it reaches the registry, which every later save rewrites.
    for (const auto* text : {&device_id, &username, &device_label})
        if (text->size() > MAX_REGISTRY_FIELD)
            return error_answer(Refusal::field_too_long);

    // With device keys, only the device's own key may upload for it (and
    // rewrite its registry entry).
    if (device_keys_enabled() && !(request.key_checked && key_allows(request.key, device_id)))
        return error_answer(Refusal::device_key_other_device);

    // The device is recorded even if the request fails later on.
    record_device(device_id, username, device_label);

    const FilePart* file = request.file("file");
    if (!file || file->filename.empty()) {
        trace("No file received");
        return error_answer(Refusal::no_file);
    }

    // The day folder, which must stay inside the upload root, and a name
    // that the file system can take, both known before anything is made.
    std::string label_for_folder = !device_label.empty() ? device_label : device_id;
    Target target = target_folder(UPLOAD_ROOT, project, date_user_folder(local_date(), label_for_folder));
    if (target.refusal)
        return error_answer(*target.refusal);
    if (DEDUPLICATE && *target.inside.begin() == INDEX_FOLDER)
        return error_answer(Refusal::bad_name);  // the index's folder is no project
    std::string extension = extension_of(file->filename);
    std::string longest_name = photo_name(now_ms() * 10, extension);  // room for a later clock
    if (!usable_name(extension) || longest_name.size() > MAX_NAME_BYTES ||
        fs::absolute(target.folder / longest_name).native().size() > MAX_PATH_BYTES)
        return error_answer(Refusal::bad_name);

    // With deduplication, the same bytes from the same device for the same
    // project are answered with the photo already stored. The claim is held
    // until the new photo is noted, so twins in flight wait for it.
    // Bytes that did not all reach the staged file never reach the index
    // or a name.
    if (int err = file->content.staging_error())
        throw_errno(err, "stage upload");
    std::optional<IndexClaim> claim;
    if (DEDUPLICATE) {
        claim.emplace(PhotoIdentity{project_folder(project), device_id, file->content.size(), file->content.sha256()},
                      std::chrono::seconds(REGISTRY_LOCK_TIMEOUT_SECONDS));
        if (std::optional<fs::path> earlier = claim->earlier_photo()) {
            fs::path saved_as = fs::path(UPLOAD_ROOT) / *earlier;
            trace("Repeat of a photo already saved to: " + escaped(saved_as.string()));
            device_uploaded(device_id);
            return stored_answer(project, device_id, device_label, saved_as, true);
        }
    }

    try {
        ensure_folder(UPLOAD_ROOT, target.inside);
    } catch (const NotAFolder&) {
        return error_answer(Refusal::bad_name);  // a retry would meet the same file
    }
    // The content is made durable once, then named after the millisecond.
    file->content.sync();
    fs::path save_path = publish_unique(file->content, target, extension, claim ? &*claim : nullptr);
    claim.reset();

    trace("Saved file to: " + escaped(save_path.string()));
    device_uploaded(device_id);
    if (STATUS_PAGE)
        status_photo_stored(project_folder(project), device_id, username, device_label, file->content.size());
    return stored_answer(project, device_id, device_label, save_path, false);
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

std::string project_folder(std::string_view project)
{
    fs::path folder = fs::path(std::string(project)).lexically_normal();
    if (!folder.empty() && folder.filename().empty())  // "a/b/" normalises with a trailing empty step
        folder = folder.parent_path();
    return folder.string();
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
    if (!usable_name(project) || !usable_name(day_folder))
        return {{}, {}, Refusal::bad_name};
    fs::path project_path{std::string(project)};
    if (project_path.has_root_path())
        return {{}, {}, Refusal::outside_root};
    fs::path inside = (project_path / std::string(day_folder)).lexically_normal();
    // In normal form any climb out of the root shows as a leading "..".
    if (inside.empty() || inside == "." || inside.has_root_path() || *inside.begin() == "..")
        return {{}, {}, Refusal::outside_root};
    // The day folder lies below its own project's folder: a label that
    // climbs into another project would file (and deduplicate) a photo
    // under a project it was not sent for.
    auto at = inside.begin();
    for (const auto& project_step : project_path.lexically_normal()) {
        if (project_step.empty() || project_step == ".")
            continue;
        if (at == inside.end() || *at != project_step)
            return {{}, {}, Refusal::outside_project};
        ++at;
    }
    if (at == inside.end() || at->empty())
        return {{}, {}, Refusal::outside_project};
    std::size_t depth = 0;
    for (const auto& step : inside)
        if (step.native().size() > MAX_NAME_BYTES || ++depth > MAX_FOLDER_DEPTH)
            return {{}, {}, Refusal::bad_name};
    if (inside.filename().empty())  // "a/b/" normalises with a trailing empty step
        inside = inside.parent_path();
    return {fs::path(std::string(upload_root)) / inside, inside, std::nullopt};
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
