// Device keys: which key may upload for which device_id, read from an
// operator's file by hash only, re-read when the file changes, and checked
// against a request's Authorization header in constant time.
#pragma once

#include "digest.h"
#include "posix_file.h"

#include <array>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using KeyHash = Sha256Digest;

struct DeviceKey {
    std::string device_id;
    KeyHash key_sha256{};
};

// Parses the keys file: {"devices": [{"device_id": "a1f3c9", "key_sha256":
// "<64 hex digits>"}, ...]}. Throws std::runtime_error saying what is wrong.
std::vector<DeviceKey> parse_device_keys(std::string_view text);

// Reads and parses the file; throws std::runtime_error naming it.
std::vector<DeviceKey> read_device_keys(const std::filesystem::path& path);

// The same for another file of keys: {"<list>": [{"<name>": "...",
// "key_sha256": "..."}, ...]}; `what` names it in messages. The entries'
// names are kept as device_id.
std::vector<DeviceKey> parse_named_keys(std::string_view text, const std::string& list, const std::string& name);
std::vector<DeviceKey> read_named_keys(const std::filesystem::path& path, const std::string& what,
                                       const std::string& list, const std::string& name);

// What a request's credentials are worth.
struct KeyCheck {
    bool known = false;                     // a key that some entry holds
    std::vector<std::string> device_ids;    // the devices of the entries that hold it
    bool basic = false;                     // sent as HTTP Basic
    std::string basic_user;                 // its user name, which must be the device_id
};

// The key of an Authorization header ("Bearer KEY", or "Basic" with
// base64 of "device_id:KEY") checked against `keys`. Every entry is compared,
// in constant time, whatever matches.
KeyCheck check_authorization(std::string_view authorization, const std::vector<DeviceKey>& keys);

// Whether a checked key may upload for `device_id`.
bool key_allows(const KeyCheck& check, std::string_view device_id);

// A keys file in use: loaded once (a failure throws), re-read at a check
// when the file has changed; a change that cannot be used keeps the last
// good keys and says so on standard error, once per change.
class KeyFile {
public:
    KeyFile(std::string what, std::string list, std::string name);
    void load(const std::filesystem::path& path);
    KeyCheck check(std::string_view authorization);

private:
    const std::string what_, list_, name_;
    std::mutex mutex_;
    std::filesystem::path path_;
    std::vector<DeviceKey> keys_;
    FileIdentity loaded_identity_;  // of the keys in use
    // Of the last change that could not be used (none yet: a file deleted
    // after start-up, which has the empty identity, is such a change too).
    std::optional<FileIdentity> refused_identity_;
};

// The process's keys file, when "device_keys" is configured: loaded at
// start-up (a failure stops start-up), and re-read at a check when the file
// has changed; a change that cannot be used keeps the last good keys and says
// so on standard error, once per change.
void load_device_keys(const std::filesystem::path& path);
bool device_keys_enabled();
KeyCheck check_request_key(std::string_view authorization);

