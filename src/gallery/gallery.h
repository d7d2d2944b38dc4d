// The gallery: a day's photos of one project as a plain HTML grid of
// thumbnails (no script), a larger preview per photo, and the original as a
// download only. It reads only what is stored; the pictures come from the
// preview maker (the sandboxed helper and its cache).
#pragma once

#include "preview_maker.h"
#include "routes.h"

#include <filesystem>
#include <string>
#include <vector>

struct GalleryStore {
    std::string upload_root;
    std::vector<std::string> own_folders;  // the service's hidden folders, never shown
};

inline constexpr std::size_t GALLERY_PAGE_PHOTOS = 60;
inline constexpr std::size_t GALLERY_MAX_PHOTOS = 50000;  // looked at per day and project

// One stored photo of a day.
struct DayPhoto {
    std::string device;  // the day folder's label
    std::string name;    // photo_<ms><ext>
    std::uint64_t size = 0;
    long long arrived_ms = 0;  // from its name
};

// The photos of `project` on `date` (YYYY-MM-DD), of every device or of
// `device` only, in order of arrival; the devices of the day beside them.
struct DayListing {
    std::vector<DayPhoto> photos;
    std::vector<std::pair<std::string, std::size_t>> devices;  // label, photos
    bool cut = false;  // more than GALLERY_MAX_PHOTOS
};
DayListing list_day(const GalleryStore& store, const std::string& project, const std::string& date,
                    const std::string& device);

// Where one photo named by a query lies, checked: inside the project's day
// folder of that device, a plain name, a regular file (not a link). Empty
// when there is none.
std::filesystem::path photo_path(const GalleryStore& store, const std::string& project, const std::string& date,
                                 const std::string& device, const std::string& name);

// GET /status/day, /status/thumb, /status/preview, /status/original; every
// one flagged operator_only. `page_headers` go with the HTML page.
std::vector<Route> gallery_routes(GalleryStore store, PreviewMaker& maker,
                                  std::vector<std::pair<std::string, std::string>> page_headers);

// The gallery's link for a project's day, as the status page shows it.
std::string day_link(const std::string& project, const std::string& date);
