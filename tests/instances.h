// Test support for several instances sharing one photo store and one
// registry: concurrent clients, and the checks on what they were told.
#pragma once

#include "http_client.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

// An upload that was answered 200.
struct Acknowledged {
    std::string device_id;
    std::string saved_as;
    std::string content;
};

struct DriveResult {
    std::vector<Acknowledged> acknowledged;
    int failed = 0;  // answered other than 200, or not at all
};

// `clients` threads upload for `duration`, each request to the next of
// `ports`, with device ids of their own and a few that all clients share.
// `meanwhile` runs on the calling thread while they do (may be empty).
// With `at_least`, they go on past `duration` until that many uploads are
// acknowledged (for up to a minute more): a slow machine does the same work,
// only later.
DriveResult drive_uploads(const std::vector<int>& ports, int clients, std::chrono::milliseconds duration,
                          const std::function<void()>& meanwhile = {}, std::size_t at_least = 0);

// Every acknowledged photo is stored byte for byte under its own name, and
// every acknowledged device is in the registry file exactly once. Failures
// are reported through GoogleTest.
void expect_all_kept(const DriveResult& result, const std::filesystem::path& registry);

// Files below `folder` (recursively) whose names start with `prefix`.
std::vector<std::string> files_named(const std::filesystem::path& folder, const std::string& prefix);

// An instance with a BASE_DIR of its own whose users.json is a link to
// `registry`, and whose upload root is `root`; started, not yet ready.
// extra_keys: more config.json keys, as JSON object text.
Service start_instance(const std::filesystem::path& base, const std::filesystem::path& root,
                       const std::filesystem::path& registry, int port, const std::string& extra_keys = "{}");
