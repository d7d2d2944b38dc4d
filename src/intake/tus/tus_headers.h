// The header fields of the tus 1.0.0 resumable upload protocol, read and
// written: Upload-Metadata, Upload-Checksum, offsets and lengths, the date
// of Upload-Expires. Pure functions, no I/O.
#pragma once

#include "digest.h"
#include "text.h"  // base64_decoded, base64_encoded

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

inline constexpr const char* TUS_VERSION = "1.0.0";
inline constexpr std::size_t MAX_METADATA_BYTES = 4096;


// Upload-Metadata: comma-separated pairs "key base64-value" (the value may
// be left out); keys are unique, printable ASCII without spaces or commas.
// nullopt when it is not that.
using Metadata = std::vector<std::pair<std::string, std::string>>;
std::optional<Metadata> parsed_metadata(std::string_view header);
// The value of `key`, or "" when absent.
std::string metadata_value(const Metadata& metadata, std::string_view key);

// Upload-Offset and Upload-Length: digits only, at most 2^62.
std::optional<std::uint64_t> header_number(std::string_view text);

// Upload-Checksum: "<algorithm> <base64 digest>".
struct Checksum {
    DigestAlgorithm algorithm = DigestAlgorithm::sha256;
    std::string digest;  // the digest's bytes
};
enum class ChecksumError { malformed, unsupported };
struct ChecksumHeader {
    std::optional<Checksum> checksum;
    std::optional<ChecksumError> error;
};
ChecksumHeader parsed_checksum(std::string_view header);

// An HTTP date (IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT") of seconds
// since the Unix epoch.
std::string http_date(double seconds);
