// GET /ready: whether uploads can be stored now (the store writable with
// room above the reserve, the registry readable or absent), for load
// balancers and operators; /health only says the process answers.
#pragma once

#include "request.h"

#include <cstdint>
#include <filesystem>
#include <string>

struct ReadinessInput {
    std::string upload_root;
    std::uint64_t min_free_bytes = 0;
    std::filesystem::path users_path;
};

// 200 {"status": "ready"}, or 503 {"status": "not ready", "reason": ...}.
Answer readiness(const ReadinessInput& input);
