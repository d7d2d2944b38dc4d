// Viewer keys: who may see the operator routes (the status page and its
// JSON, the gallery, previews and originals, and any route flagged
// operator_only). The file is like the device keys file, with names:
// {"viewers": [{"name": "ana", "key_sha256": "<64 hex digits>"}, ...]};
// a viewer sends HTTP Basic with that name and the key, and the file is
// re-read when it changes.
#pragma once

#include "pipeline.h"

#include <filesystem>

// Loads the file at start-up (throws std::runtime_error when it cannot be
// used) and turns the check on.
void load_viewer_keys(const std::filesystem::path& path);

// The head check: a route flagged operator_only is refused (401, with a
// Basic challenge) unless the request carries a viewer's name and key.
std::optional<HeadRefusal> check_viewer_key(const RequestHead& head, RequestScope& scope);
