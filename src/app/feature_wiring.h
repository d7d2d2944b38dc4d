// The service as assembled from its settings: the route table, and what each
// opt-in feature (device keys, limits, resumable uploads, deduplication,
// metrics, the status page) does to a request, registered into the
// pipeline's stages.
#pragma once

#include "form_assembly.h"
#include "photo_publisher.h"
#include "preview_maker.h"
#include "pipeline.h"
#include "registry.h"
#include "resumable_uploads.h"
#include "routes.h"
#include "settings.h"
#include "upload_limits.h"

#include <memory>
#include <vector>

struct Features {
    // Builds everything from the settings; loads nothing from disk.
    explicit Features(Settings from);
    Features(const Features&) = delete;
    Features& operator=(const Features&) = delete;

    const Settings settings;
    Registry registry;
    PhotoStore photos;
    UploadLimits limits;
    Staging staging;
    PhotoPublishing publishing;  // every way in publishes through it
    Pipeline pipeline;
    std::vector<Route> routes;
    std::unique_ptr<ResumableUploads> resumable;  // with "resumable"
    std::unique_ptr<PreviewMaker> previews;       // with "previews"
};
