// The service's counters for /metrics: atomics bumped on the request path,
// read only when scraped, and the Prometheus text exposition of them.
#pragma once

#include "capture_date.h"
#include "refusal.h"
#include "transport_counters.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Call once at start-up: the process start time.
void init_metrics();
double process_start_seconds();

// An answered POST /upload: its status (200 stored, or a repeat answered with
// the photo stored earlier; 4xx refused by reason, 5xx failed), the refusal
// that answered it, and the seconds since its head.
void count_upload(unsigned status, std::optional<Refusal> refusal, double seconds, bool repeat = false);
// A photo filed with "folder_date": "capture", by where its date came from.
void count_date_source(DateSource source);
// A POST /photos/check answered, asking about `photos` photos.
void count_photo_check(std::size_t photos);
// Resumable uploads: made, completed (their photo published), removed on
// expiry; bytes received into them.
void count_resumable_created();
void count_resumable_completed();
void count_resumable_expired(std::size_t uploads);
void count_resumable_bytes(std::uint64_t bytes);
// GET /export.zip: an answer by outcome ("whole", "range", "refused", and
// "cut": ended early, a photo changed); bytes of archives sent; exports
// being sent.
void count_export(std::string_view outcome);
void count_export_bytes(std::uint64_t bytes);
void export_began();
void export_ended();
void count_registry_save(double seconds, std::size_t devices);
// A gallery thumbnail run of the helper, by result ("made", "refused",
// "failed", "crashed", "timeout", "busy"); the family is shown once
// enable_preview_metrics is called (with "previews" on).
void enable_preview_metrics();
void count_preview(std::string_view result);

// The label of a refusal ("missing_field", "photo_too_large", ...; "other"
// for a 4xx answer that no refusal names).
std::string refusal_reason(std::optional<Refusal> refusal);

// A label value as the format requires: \, " and line feed escaped.
std::string label_value(std::string_view text);

// What the store's file system has free, read by the caller at scrape time.
struct StoreFree {
    bool known = false;
    std::uint64_t bytes = 0, inodes = 0;
    std::uint64_t reserve = 0;  // min_free_bytes, 0 when none is kept
};

// The whole exposition (text format 0.0.4).
std::string metrics_text(const StoreFree& store);

inline constexpr const char* METRICS_CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8";
