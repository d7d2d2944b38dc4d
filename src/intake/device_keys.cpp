/*
 * Turns a JSON file of named SHA-256 key hashes into a list and matches request credentials
 * against it. One bad entry throws, so a list is taken whole or not at all. A check yields a
 * KeyCheck, which key_allows compares with a device id once that is known. KeyFile guards its
 * path, keys and file identities with one mutex and swaps new keys in during a check, so load must
 * come first to give it a path.
 */
#include "device_keys.h"

#include "bounded_json.h"
#include "posix_file.h"
#include "text.h"

#include <openssl/crypto.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <optional>
#include <stdexcept>

using json = nlohmann::json;

namespace {

constexpr std::size_t MAX_KEYS_FILE_BYTES = 64u * 1024 * 1024;
// Applied before the header is copied, decoded or hashed, which bounds the work an oversized one
// can cause.
constexpr std::size_t MAX_CREDENTIAL_BYTES = 4096;

bool parse_hash(std::string_view hex, KeyHash& out)
{
    std::optional<Sha256Digest> digest = digest_of_hex(hex);
    if (digest)
        out = *digest;
    return digest.has_value();
}

}  // namespace

std::vector<DeviceKey> parse_device_keys(std::string_view text)
{
    return parse_named_keys(text, "devices", "device_id");
}

std::vector<DeviceKey> parse_named_keys(std::string_view text, const std::string& list, const std::string& name)
{
    BoundedJson parsed = parse_bounded_json(text);
    if (!parsed.ok || !parsed.value.is_object())
        throw std::runtime_error("not a JSON object");
    auto devices = parsed.value.find(list);
    if (devices == parsed.value.end() || !devices->is_array())
        throw std::runtime_error("no \"" + list + "\" list");
    std::vector<DeviceKey> keys;
    for (std::size_t i = 0; i < devices->size(); ++i) {
        const json& entry = (*devices)[i];
        // Counted from 1 for the reader of the message: index 0 is reported as "entry 1".
        std::string where = "entry " + std::to_string(i + 1);
        if (!entry.is_object())
            throw std::runtime_error(where + " is not an object");
        auto id = entry.find(name);
        if (id == entry.end() || !id->is_string() || trimmed(id->get<std::string>()).empty())
            throw std::runtime_error(where + " has no \"" + name + "\"");
        auto hash = entry.find("key_sha256");
        DeviceKey key;
        key.device_id = trimmed(id->get<std::string>());
        if (hash == entry.end() || !hash->is_string() || !parse_hash(hash->get<std::string>(), key.key_sha256))
            throw std::runtime_error(where + ": \"key_sha256\" is not 64 hex digits");
        // Repeats are kept: one hash under two ids lets a key serve both devices, and two hashes
        // under one id let either key serve it.
        keys.push_back(std::move(key));
    }
    return keys;
}

std::vector<DeviceKey> read_device_keys(const std::filesystem::path& path)
{
    return read_named_keys(path, "device keys", "devices", "device_id");
}

std::vector<DeviceKey> read_named_keys(const std::filesystem::path& path, const std::string& what,
                                       const std::string& list, const std::string& name)
{
    FileBytes file = read_small_file(path, MAX_KEYS_FILE_BYTES);
    switch (file.outcome) {
    case ReadOutcome::read:
        break;
    case ReadOutcome::absent:
        throw std::runtime_error(what + " file " + path.string() + " does not exist");
    case ReadOutcome::not_regular:
        throw std::runtime_error(what + " file " + path.string() + " is " + file.what);
    case ReadOutcome::too_large:
        throw std::runtime_error(what + " file " + path.string() + " is too large");
    case ReadOutcome::failed:
        throw std::runtime_error("cannot read " + what + " file " + path.string() + ": " +
                                 std::error_code(file.error, std::generic_category()).message());
    }
    try {
        return parse_named_keys(file.bytes, list, name);
    } catch (const std::runtime_error& e) {
        // Puts the file before the parser's message, as in "device keys file /x/keys.json: entry 2
        // is not an object".
        throw std::runtime_error(what + " file " + path.string() + ": " + e.what());
    }
}

KeyCheck check_authorization(std::string_view authorization, const std::vector<DeviceKey>& keys)
{
    KeyCheck check;
    if (authorization.size() > MAX_CREDENTIAL_BYTES)
        return check;
    std::string header = trimmed(authorization);
    std::size_t space = header.find(' ');
    if (space == std::string::npos)
        return check;
    std::string_view scheme = std::string_view(header).substr(0, space);
    std::string credentials = trimmed(std::string_view(header).substr(space + 1));
    std::string key;
    if (equal_ignoring_case(scheme, "Bearer")) {
        key = credentials;
    } else if (equal_ignoring_case(scheme, "Basic")) {
        std::optional<std::string> decoded_credentials = base64_decoded(credentials);
        if (!decoded_credentials)
            return check;
        const std::string& decoded = *decoded_credentials;
        // Split at the first colon, so a key may itself hold colons: "a1:k:2" gives user "a1" and
        // key "k:2".
        std::size_t colon = decoded.find(':');
        if (colon == std::string::npos)
            return check;
        check.basic = true;
        check.basic_user = decoded.substr(0, colon);
        key = decoded.substr(colon + 1);
    } else {
        return check;
    }
    if (key.empty() || key.find_first_of(" \t") != std::string::npos)
        return check;
    // Both sides of the comparison are digests of one fixed length, whatever the length of the key
    // sent.
    KeyHash presented = sha256(key);
    for (const auto& entry : keys) {
        // Every entry is compared, so the time says nothing of which matched.
        if (CRYPTO_memcmp(presented.data(), entry.key_sha256.data(), presented.size()) == 0) {
            check.known = true;
            check.device_ids.push_back(entry.device_id);
        }
    }
    return check;
}

bool key_allows(const KeyCheck& check, std::string_view device_id)
{
    // With Basic, a listed key is not enough: the user name must equal the device id exactly.
    if (!check.known || (check.basic && check.basic_user != device_id))
        return false;
    for (const auto& id : check.device_ids)
        if (id == device_id)
            return true;
    return false;
}

namespace {

// The file's identity now; a file that is not there has the empty one.
FileIdentity current_identity(const std::filesystem::path& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? identity_of(st) : FileIdentity{};
}

KeyFile device_key_file{"device keys", "devices", "device_id"};
std::atomic<bool> enabled{false};

}  // namespace

KeyFile::KeyFile(std::string what, std::string list, std::string name)
    : what_(std::move(what)), list_(std::move(list)), name_(std::move(name))
{
}

void KeyFile::load(const std::filesystem::path& path)
{
    // Taken before the read: if the file is replaced in between, the older identity is kept with
    // the newer keys, and the next check sees a difference and reads again. Taken afterwards, it
    // could mark old keys as current.
    FileIdentity id = current_identity(path);
    std::vector<DeviceKey> keys = read_named_keys(path, what_, list_, name_);
    // Locked only once the read has succeeded, so a throw leaves the earlier path, keys and
    // identity in place.
    std::lock_guard lock(mutex_);
    path_ = path;
    keys_ = std::move(keys);
    loaded_identity_ = id;
}

KeyCheck KeyFile::check(std::string_view authorization)
{
    // Held through the re-read and the comparison: one request reads a changed file while others
    // wait, and keys_ is not replaced while it is being walked.
    std::lock_guard lock(mutex_);
    FileIdentity now = current_identity(path_);
    // Reads only for an identity that is neither in use nor the last refused. With A loaded and B
    // refused, seeing B again reads nothing, going back to A needs no read as its keys are still
    // held, and a new C is read.
    if (!(now == loaded_identity_) && !(refused_identity_ && now == *refused_identity_)) {
        try {
            // A throw here comes before the assignment, so keys_ and loaded_identity_ still belong
            // together.
            keys_ = read_named_keys(path_, what_, list_, name_);
            loaded_identity_ = now;
        } catch (const std::exception& e) {
            refused_identity_ = now;
            std::string line = "photo-intake: " + escaped(e.what()) + "; keeping the keys read before\n";
            std::fwrite(line.data(), 1, line.size(), stderr);
        }
    }
    return check_authorization(authorization, keys_);
}

void load_device_keys(const std::filesystem::path& path)
{
    device_key_file.load(path);
    // Set after the load, so a load that throws does not switch the keys on.
    enabled = true;
}

bool device_keys_enabled() { return enabled; }

KeyCheck check_request_key(std::string_view authorization) { return device_key_file.check(authorization); }
