#include "photo_naming.h"

#include "text.h"

#include <algorithm>
#include <climits>
#include <ctime>

namespace fs = std::filesystem;

namespace {

constexpr std::size_t MAX_NAME_BYTES = 255;        // one folder or file name on Linux file systems
constexpr std::size_t MAX_PATH_BYTES = PATH_MAX - 1;
constexpr std::size_t MAX_FOLDER_DEPTH = 32;       // folders below the upload root

}  // namespace

bool usable_text(std::string_view text)
{
    return is_valid_utf8(text) && text.find('\0') == std::string_view::npos;
}

// C0 controls and DEL have no place in a name that operators list in a
// terminal: a line feed or an escape sequence there rewrites what they see.
bool usable_name(std::string_view text)
{
    return usable_text(text) &&
           std::none_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

bool name_fits(const fs::path& folder, std::string_view name)
{
    return name.size() <= MAX_NAME_BYTES && fs::absolute(folder / std::string(name)).native().size() <= MAX_PATH_BYTES;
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

