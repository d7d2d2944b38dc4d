// POST /photos/check (with deduplication): which of a device's photos are
// already stored and intact, asked before sending, answered from the index
// without writing anything.
#pragma once

#include "dedup_index.h"
#include "request.h"

#include <cstddef>

inline constexpr std::size_t MAX_CHECK_BYTES = 256 * 1024;
inline constexpr std::size_t MAX_CHECK_PHOTOS = 1000;

// {"project": P, "device_id": D, "photos": [{"size": N, "sha256": H}, ...]}
// is answered {"photos": [{"sha256": H, "size": N, "saved_as": PATH or
// null}, ...]} in request order.
Answer check_photos(const PhotoIndex& index, const Request& request);
