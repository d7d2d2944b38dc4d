// Resumable uploads (tus 1.0.0 with creation, creation-with-upload,
// termination, expiration and checksum) in the request pipeline: the routes
// under /files/, the head check that takes an upload for a request, the body
// observer that writes its bytes, and the thread that lets go of uploads
// another request takes over and removes expired ones. A completed upload is
// published like any photo.
#pragma once

#include "photo_publisher.h"
#include "pipeline.h"
#include "registry.h"
#include "routes.h"
#include "upload_store.h"

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

inline constexpr std::size_t MAX_UPLOADS_PER_DEVICE = 64;  // unfinished ones

class UploadWrite;

class ResumableUploads {
public:
    // max_photo_bytes: told to clients (Tus-Max-Size); the limits' head
    // check and body observers enforce it, as for the form.
    ResumableUploads(UploadStore store, const PhotoPublishing& publishing, std::uint64_t max_photo_bytes);
    ~ResumableUploads();
    ResumableUploads(const ResumableUploads&) = delete;
    ResumableUploads& operator=(const ResumableUploads&) = delete;

    // The routes under /files/ (and /files), for the route table.
    std::vector<Route> routes();
    // A head check, first of all: the device the request acts for (from
    // Upload-Metadata, or from the upload's record), so that even a
    // refusal from the head is shown with its device. Refuses nothing.
    std::optional<HeadRefusal> note_device(const RequestHead& head, RequestScope& scope) const;
    // The head check: the protocol's checks of the head, and the upload
    // taken for the request (made, for a creation).
    std::optional<HeadRefusal> check_head(const RequestHead& head, RequestScope& scope);

    // Starts and stops the thread that watches for takeovers and expiry.
    void start();
    void stop();

    // Unfinished uploads in the store, for the status page.
    std::size_t in_progress() const { return store_.unfinished(); }

private:
    friend class UploadWrite;
    std::optional<HeadRefusal> check_creation(const RequestHead& head, RequestScope& scope);
    std::optional<HeadRefusal> check_patch(const RequestHead& head, RequestScope& scope, const UploadState& state);
    std::optional<HeadRefusal> check_delete(RequestScope& scope, const UploadState& state);
    Answer options(const Request& request) const;
    Answer create(const Request& request);
    Answer status(const Request& request);
    Answer patch(const Request& request);
    Answer remove(const Request& request);
    Answer complete(HeldUpload& upload);
    void watch();

    UploadStore store_;
    const PhotoPublishing& publishing_;
    std::uint64_t max_photo_bytes_;

    // Writes in progress in this process, and how to end each.
    std::mutex held_mutex_;
    std::map<const UploadWrite*, std::pair<std::string, std::function<void()>>> held_;

    std::mutex watch_mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};
