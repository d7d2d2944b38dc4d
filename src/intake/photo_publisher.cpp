#include "photo_publisher.h"

#include "photo_naming.h"
#include "posix_file.h"
#include "text.h"

#include <algorithm>
#include <mutex>
#include <system_error>
#include <unordered_map>

namespace fs = std::filesystem;

namespace {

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

// Publishes the synced file in the target folder under the first free photo
// name from now on; a name that is taken is never replaced. With a claim on
// the photo's index entry, each name is noted there before it is tried, so
// that a crash right after the link still leads a retry to the photo.
fs::path publish_unique(const StagedFile& file, const Target& target, const std::string& extension, IndexClaim* claim,
                        const std::function<void(const fs::path&)>& before_link,
                        const std::function<void(const fs::path&)>& linked)
{
    long long timestamp = unused_timestamp(target.folder, now_ms());
    for (int tries = 1;; ++tries) {
        std::string name = photo_name(timestamp, extension);
        if (before_link)
            before_link(target.folder / name);
        if (claim)
            claim->note_pending(target.inside / name);
        if (file.publish(target.folder / name, [&] { linked(target.folder / name); })) {
            if (claim)
                claim->note_linked(target.inside / name);
            return target.folder / name;
        }
        if (tries >= 100000)
            throw std::system_error(EEXIST, std::generic_category(), "no free photo name in " + target.folder.string());
        timestamp = unused_timestamp(target.folder, timestamp + 1);
    }
}

Published refused(Refusal refusal)
{
    return {refusal, {}, false, nullptr};
}

struct Place {
    Target target;
    std::string extension;
    std::optional<Refusal> refusal;
};

// The day folder, which must stay inside the upload root and its project
// and be none of the service's own folders, and a name that the file system
// can take.
Place place_of(const PhotoStore& store, const std::string& project, const std::string& device_id,
               const std::string& device_label, const std::string& filename, const std::string& day)
{
    Place place;
    const std::string& label_for_folder = !device_label.empty() ? device_label : device_id;
    place.target = target_folder(store.upload_root, project, date_user_folder(day, label_for_folder));
    if (place.target.refusal) {
        place.refusal = place.target.refusal;
        return place;
    }
    for (const auto& own : store.own_folders)
        if (*place.target.inside.begin() == own)
            place.refusal = Refusal::bad_name;
    place.extension = extension_of(filename);
    if (!usable_name(place.extension) ||
        !name_fits(place.target.folder, photo_name(now_ms() * 10, place.extension)))  // room for a later clock
        place.refusal = Refusal::bad_name;
    return place;
}

}  // namespace

std::optional<Refusal> place_refusal(const PhotoStore& store, const std::string& project, const std::string& device_id,
                                     const std::string& device_label, const std::string& filename)
{
    return place_of(store, project, device_id, device_label, filename, local_date()).refusal;
}

namespace {

Published publish_in_store(const PhotoStore& store, const PhotoToPublish& photo)
{
    // The place is known before anything is made.
    std::string day = photo.capture && photo.capture->source != DateSource::none ? photo.capture->day : local_date();
    Place place = place_of(store, photo.project, photo.device_id, photo.device_label, photo.filename, day);
    if (place.refusal)
        return refused(*place.refusal);
    const Target& target = place.target;
    const std::string& extension = place.extension;

    // Bytes that did not all reach the staged file never reach the index
    // or a name.
    if (int err = photo.content.staging_error())
        throw_errno(err, "stage upload");

    // With deduplication, the same bytes from the same device for the same
    // project are answered with the photo already stored. The claim is held
    // until the new photo is noted, so twins in flight wait for it.
    std::unique_ptr<IndexClaim> claim;
    if (store.index) {
        claim = std::make_unique<IndexClaim>(*store.index,
                                             PhotoIdentity{project_folder(photo.project), photo.device_id,
                                                           photo.content.size(),
                                                           photo.sha256.empty() ? photo.content.sha256() : photo.sha256},
                                             store.lock_timeout);
        if (std::optional<fs::path> earlier = claim->earlier_photo()) {
            fs::path saved_as = fs::path(store.upload_root) / *earlier;
            if (store.on_linked)
                if (std::function<void(bool)> event = store.on_linked({photo, saved_as, true}))
                    event(true);
            return {std::nullopt, saved_as, true, nullptr};
        }
    }

    try {
        ensure_folder(store.upload_root, target.inside);
    } catch (const NotAFolder&) {
        return refused(Refusal::bad_name);  // a retry would meet the same file
    }
    // The content is made durable once, then named after the millisecond.
    photo.content.sync();
    // A feature told of the name once it exists (webhooks) writes what it
    // must while the folder is synced, and finishes before the answer.
    std::function<void(bool)> event;
    auto linked = [&](const fs::path& name) {
        if (store.on_linked)
            event = store.on_linked({photo, name, false});
    };
    fs::path saved_as;
    try {
        saved_as = publish_unique(photo.content, target, extension, claim.get(), photo.before_link, linked);
    } catch (...) {
        if (event)
            event(false);
        throw;
    }
    if (event)
        event(true);
    Published published{std::nullopt, saved_as, false, nullptr};
    // Noted already, or once the caller has dropped the bytes' other name.
    if (claim && claim->notes_on_release())
        published.claim = std::move(claim);
    claim.reset();
    return published;
}

}  // namespace

Published publish_photo(const PhotoStore& store, const PhotoToPublish& photo)
{
    try {
        return publish_in_store(store, photo);
    } catch (const std::system_error& e) {
        if (e.code().category() == std::generic_category() && store_full(e.code().value()))
            return refused(Refusal::no_space);
        throw;
    }
}

// ---------------------------------------------------------------- publishing

PhotoPublishing::PhotoPublishing(Registry& registry, const PhotoStore& store) : registry_(registry), store_(store) {}

void PhotoPublishing::add_enricher(std::string name, PhotoEnricher enricher)
{
    enrichers_.emplace_back(std::move(name), std::move(enricher));
}

void PhotoPublishing::add_observer(std::string name, PublishObserver observer)
{
    observers_.emplace_back(std::move(name), std::move(observer));
}

void PhotoPublishing::record_device(const UploadFields& fields) const
{
    registry_.record_device(fields.device_id, fields.username, fields.device_label);
}

Published PhotoPublishing::publish(PhotoDraft& draft) const
{
    // An enricher that reads the staged bytes back meets a store that filled
    // up as they arrived: a full store, as publish_photo answers it.
    try {
        for (const auto& [name, enrich] : enrichers_)
            enrich(draft);
    } catch (const std::system_error& e) {
        if (e.code().category() == std::generic_category() && store_full(e.code().value()))
            return refused(Refusal::no_space);
        throw;
    }
    const UploadFields& f = draft.fields;
    Published published =
        publish_photo(store_, {f.project, f.device_id, f.username, f.device_label, draft.content, draft.filename,
                               draft.capture ? &*draft.capture : nullptr, draft.before_link, draft.sha256});
    if (published.refusal)
        return published;
    for (const auto& [name, observe] : observers_) {
        try {
            observe(draft, published);
        } catch (...) {
            // Bookkeeping only: the photo is stored.
        }
    }
    return published;
}

std::string PhotoPublishing::describe() const
{
    std::string out = "enrich:";
    for (const auto& [name, enrich] : enrichers_)
        out += " " + name + (&enrich == &enrichers_.back().second ? "" : ",");
    out += "; after:";
    for (const auto& [name, observe] : observers_)
        out += " " + name + (&observe == &observers_.back().second ? "" : ",");
    return out;
}

PhotoPlace photo_place(const std::string& upload_root, const std::string& project, const fs::path& saved_as)
{
    PhotoPlace place;
    fs::path root = fs::path(upload_root).lexically_normal();
    fs::path photo = saved_as.lexically_normal();
    place.path = photo.lexically_relative(root).generic_string();
    place.name = photo.filename().string();
    place.folder = photo.parent_path().lexically_relative(root / project_folder(project)).generic_string();
    // "<YYYY-MM-DD>_<label>"
    const std::string& folder = place.folder;
    bool dated = folder.size() > 10 && folder[4] == '-' && folder[7] == '-' && folder[10] == '_';
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        dated = dated && folder[i] >= '0' && folder[i] <= '9';
    if (dated)
        place.day = folder.substr(0, 10);
    return place;
}

nlohmann::json stored_body(const std::string& upload_root, const UploadFields& fields, const Published& published)
{
    PhotoPlace place = photo_place(upload_root, fields.project, published.saved_as);
    return {{"status", "ok"},
            {"project", fields.project},
            {"device_id", fields.device_id},
            {"device_label", fields.device_label},
            {"saved_as", published.saved_as.string()},
            {"path", place.path},
            {"folder", place.folder},
            {"name", place.name},
            {"day", place.day},
            {"repeat", published.repeat}};
}

std::vector<std::pair<std::string, std::string>> photo_answer_headers(const nlohmann::json& body)
{
    auto text = [&](const char* key) { return percent_encoded(body.value(key, std::string())); };
    return {{"Photo-Saved-As", text("saved_as")}, {"Photo-Path", text("path")},   {"Photo-Folder", text("folder")},
            {"Photo-Name", text("name")},         {"Photo-Day", text("day")},
            {"Photo-Repeat", body.value("repeat", false) ? "true" : "false"}};
}

Answer stored_answer(const std::string& upload_root, const UploadFields& fields, const Published& published)
{
    Answer answer = json_answer(200, stored_body(upload_root, fields, published));
    answer.result = published.repeat ? UploadResult::repeat : UploadResult::stored;
    return answer;
}
