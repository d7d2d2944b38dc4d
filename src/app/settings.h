// The settings: one immutable value built at start-up from config.json (the
// defaults are the member initialisers below, and nowhere else), and reading
// that file.
#pragma once

#include "webhook_config.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

struct Settings {
    // Where the service lives: the folder of its executable, config.json and
    // users.json there; a relative "device_keys" is taken from the folder
    // config.json really is in (its link followed).
    std::filesystem::path base_dir;
    std::filesystem::path config_path;
    std::filesystem::path users_path;

    std::string upload_root;                        // "upload_root", as written
    long long port = 5001;                          // "port"
    std::string listen = "0.0.0.0";                 // IPv4 address to bind
    long long idle_timeout_seconds = 60;            // a silent connection is closed
    long long header_timeout_seconds = 30;          // request line and headers must be in by then
    long long max_connections_per_client = 0;       // per client address; 0: no limit
    long long max_connections = 0;                  // at once; 0: what the descriptor limit allows, up to 10,000
    long long connection_buffer_kib = 512;          // the most one connection's buffers may take
    long long registry_lock_timeout_seconds = 10;   // wait for another instance's lock
    long long stop_grace_seconds = 30;              // uploads in flight may finish when stopping
    std::filesystem::path device_keys;              // empty: every device may upload
    long long max_photo_bytes = 0;                  // a photo larger is refused (413); 0: no limit
    long long min_free_bytes = 0;                   // free space kept on the store's disk (507); 0: none
    bool status_page = false;                       // GET /status and /status.json
    bool deduplicate = false;                       // a photo sent again is answered with the stored one
    long long deduplicate_days = 30;                // for this long after it was stored
    std::string folder_date = "arrival";            // "capture": the day folder from the photo's own date
    std::vector<std::string> unknown_keys;          // keys of config.json that mean nothing here (ignored)
    bool resumable = false;                         // tus uploads under /files/
    long long resumable_expire_hours = 24;          // an upload without a PATCH for this long is removed
    bool upload_page = false;                       // GET /: a page that sends photos from a browser
    bool export_zip = false;                        // "export": GET /export.zip (needs status_page)
    long long export_max_concurrent = 2;            // exports sent at once (429 beyond)
    long long resumable_max_unfinished = 64;        // unfinished uploads a device may have at once (429 beyond)
    std::vector<std::string> cors_origins;          // pages on these origins may upload ("*": any); lower case
    WebhookSettings webhooks;                       // "webhooks" and the keys that go with them
    bool previews = false;                          // the gallery under /status/ (needs status_page)
    long long preview_workers = 1;                  // thumbnail helpers run at a time
    long long preview_memory_mb = 1024;             // a helper's address-space limit
    long long preview_seconds = 20;                 // a helper's CPU and wall-clock limit
    std::filesystem::path viewer_keys;              // empty: the operator routes are open (nginx guards them)
};

// Parses the text of config.json (a leading UTF-8 byte-order mark is
// skipped) into the settings it names; paths are left as written. Throws
// std::runtime_error naming the missing key or the bad value.
Settings parse_config(std::string_view text);

// Reads and parses the file; throws std::runtime_error naming the path or the
// cause when it cannot be used.
Settings read_config(const std::filesystem::path& path);

// The settings of this process: config.json and users.json beside the
// running executable, a relative keys file taken from there too. Throws
// std::runtime_error naming the cause when they cannot be had.
Settings load_settings();
