// Publishing a staged photo: the one way every photo, however it arrived,
// gets its day folder and its name in the store, durably, recognised as a
// repeat when deduplication is on. The features that learn something of a
// photo before (its capture date, its digest) or act on it after (trace,
// activity, metrics) register as enrichers and observers of PhotoPublishing,
// which every way in (the form, resumable uploads) publishes through.
#pragma once

#include "capture_date.h"
#include "dedup_index.h"
#include "file_store.h"
#include "pipeline.h"
#include "refusal.h"
#include "registry.h"
#include "request.h"
#include "upload_fields.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The store photos are published into.
struct PhotoStore {
    std::string upload_root;
    std::optional<PhotoIndex> index;        // with deduplication
    std::chrono::seconds lock_timeout{10};  // how long a twin waits for the photo's entry
    std::vector<std::string> own_folders;   // the service's folders below the root, which are no project
};

// A photo whose bytes are staged and finished, with the trimmed fields that
// name its place.
struct PhotoToPublish {
    const std::string& project;
    const std::string& device_id;
    const std::string& username;
    const std::string& device_label;
    const StagedFile& content;
    const std::string& filename;  // as the client sent it: gives the extension
    const CaptureDate* capture = nullptr;  // with "folder_date": "capture": the day it was taken
    // Told each name before the content is linked under it (durably, before
    // it returns), for a way in that must know its photo after a crash.
    std::function<void(const std::filesystem::path&)> before_link = nullptr;
    std::string sha256 = "";  // hex, when the content's own is not known; for deduplication
};

struct Published {
    std::optional<Refusal> refusal;  // nothing was made
    std::filesystem::path saved_as;
    bool repeat = false;             // the photo stored earlier with these bytes
    // With deduplication, when the new photo's bytes still have another
    // name (a resumable upload's data): its index entry stays claimed until
    // this result goes, and is noted then. The caller drops that name first,
    // so the entry notes the photo as it stays.
    std::unique_ptr<IndexClaim> claim;
};

// Checks the day folder and the name, finds a repeat, makes the folders,
// syncs the content and links it under the first free photo name, then
// traces "Saved file to: …" (or the repeat). A full store is refused
// (no_space, 507) like the reserve; throws std::system_error (or
// std::runtime_error for a lock not obtained) when the photo cannot be
// stored otherwise; nothing half-made is left.
Published publish_photo(const PhotoStore& store, const PhotoToPublish& photo);

// Why a photo with these fields could not be published, if it could not:
// the checks of its place that publish_photo makes first, for a feature
// that must refuse before it keeps anything.
std::optional<Refusal> place_refusal(const PhotoStore& store, const std::string& project, const std::string& device_id,
                                     const std::string& device_label, const std::string& filename);

// A photo on its way in, as its way in hands it over: the trimmed fields
// (checked), the finished content, the name the client gave it and what
// the request kept; the enrichers add the rest.
struct PhotoDraft {
    const UploadFields& fields;
    const StagedFile& content;
    const std::string& filename;
    const RequestScope* scope = nullptr;  // the request's observers (a form's kept first bytes)
    std::string captured_at = "";         // a capture time the client sent, trimmed
    std::function<void(const std::filesystem::path&)> before_link = nullptr;  // see PhotoToPublish
    // Set by enrichers:
    std::optional<CaptureDate> capture = std::nullopt;  // the day it was taken
    std::string sha256 = "";                            // the content's SHA-256, hex
};
using PhotoEnricher = std::function<void(PhotoDraft&)>;
// After a photo is published (stored, or found as a repeat).
using PublishObserver = std::function<void(const PhotoDraft&, const Published&)>;

class PhotoPublishing {
public:
    PhotoPublishing(Registry& registry, const PhotoStore& store);
    PhotoPublishing(const PhotoPublishing&) = delete;
    PhotoPublishing& operator=(const PhotoPublishing&) = delete;

    // In the order registered.
    void add_enricher(std::string name, PhotoEnricher enricher);
    void add_observer(std::string name, PublishObserver observer);

    // Records the device of fields that were checked: every way in does so
    // before it keeps anything, even if the upload fails later.
    void record_device(const UploadFields& fields) const;
    // The enrichers, publish_photo, then (for a photo published) the
    // observers, one that throws not keeping the others from it.
    Published publish(PhotoDraft& draft) const;

    const PhotoStore& store() const { return store_; }
    // "enrich: a, b; after: c" for the start-up log.
    std::string describe() const;

private:
    Registry& registry_;
    const PhotoStore& store_;
    std::vector<std::pair<std::string, PhotoEnricher>> enrichers_;
    std::vector<std::pair<std::string, PublishObserver>> observers_;
};

// The answer for a photo published, the same for every way in: its body,
// and the 200 with the result for the outcome observers.
nlohmann::json stored_body(const UploadFields& fields, const Published& published);
Answer stored_answer(const UploadFields& fields, const Published& published);
