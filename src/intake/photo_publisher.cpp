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
                        const std::function<void(const fs::path&)>& before_link)
{
    long long timestamp = unused_timestamp(target.folder, now_ms());
    for (int tries = 1;; ++tries) {
        std::string name = photo_name(timestamp, extension);
        if (before_link)
            before_link(target.folder / name);
        if (claim)
            claim->note_pending(target.inside / name);
        if (file.publish(target.folder / name)) {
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
            return {std::nullopt, fs::path(store.upload_root) / *earlier, true, nullptr};
        }
    }

    try {
        ensure_folder(store.upload_root, target.inside);
    } catch (const NotAFolder&) {
        return refused(Refusal::bad_name);  // a retry would meet the same file
    }
    // The content is made durable once, then named after the millisecond.
    photo.content.sync();
    fs::path saved_as = publish_unique(photo.content, target, extension, claim.get(), photo.before_link);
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
    for (const auto& [name, enrich] : enrichers_)
        enrich(draft);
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

nlohmann::json stored_body(const UploadFields& fields, const Published& published)
{
    return {{"status", "ok"},
            {"project", fields.project},
            {"device_id", fields.device_id},
            {"device_label", fields.device_label},
            {"saved_as", published.saved_as.string()}};
}

Answer stored_answer(const UploadFields& fields, const Published& published)
{
    Answer answer = json_answer(200, stored_body(fields, published));
    answer.result = published.repeat ? UploadResult::repeat : UploadResult::stored;
    return answer;
}
