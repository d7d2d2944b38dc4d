// The refusals an operator must see on standard error, not only in a
// counter: a photo too large (413) and a store at its reserve (507), one
// line each, at most a few lines a second.
#pragma once

#include "pipeline.h"

#include <cstdint>
#include <string>

// The outcome observer: `upload_root` for the free space the line names.
void log_size_refusal(const Outcome& outcome, const std::string& upload_root, std::uint64_t max_photo_bytes,
                      std::uint64_t min_free_bytes);
