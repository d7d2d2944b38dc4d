// Prepares a store for the POST /photos/check benchmark: N small photos of
// one device, each with its index entry noted as stored, as uploads with
// deduplication leave them; and the body of a check of 1,000 photos, half
// of them stored.
//   check_store UPLOAD_ROOT N CHECK_BODY_OUT
#include "dedup_index.h"
#include "digest.h"
#include "file_store.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: check_store UPLOAD_ROOT N CHECK_BODY_OUT\n");
        return 2;
    }
    PhotoIndex index{argv[1], 30};
    long n = std::stol(argv[2]);
    init_file_store();
    fs::create_directories(fs::path(argv[1]) / "bench" / "2026-01-01_check");
    nlohmann::json photos = nlohmann::json::array();
    for (long i = 0; i < n; ++i) {
        std::string bytes = "photo " + std::to_string(i);
        fs::path relative = fs::path("bench") / "2026-01-01_check" / ("photo_" + std::to_string(i) + ".jpg");
        std::ofstream(fs::path(argv[1]) / relative, std::ios::binary) << bytes;
        PhotoIdentity id{"bench", "check-dev", bytes.size(), hex_of(sha256(bytes))};
        IndexClaim claim(index, id, std::chrono::seconds(10));
        claim.note_pending(relative);
        claim.note_stored(relative);
        if (i % (n / 500 > 0 ? n / 500 : 1) == 0 && photos.size() < 500)
            photos.push_back({{"size", id.size}, {"sha256", id.sha256}});
    }
    for (int i = 0; photos.size() < 1000; ++i) {
        std::string bytes = "never sent " + std::to_string(i);
        photos.push_back({{"size", bytes.size()}, {"sha256", hex_of(sha256(bytes))}});
    }
    std::ofstream(argv[3]) << nlohmann::json{{"project", "bench"}, {"device_id", "check-dev"}, {"photos", photos}}.dump();
    return 0;
}
