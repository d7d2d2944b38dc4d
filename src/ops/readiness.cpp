#include "readiness.h"

#include "file_store.h"
#include "posix_file.h"
#include "registry_format.h"

#include <cstring>

namespace {

constexpr std::size_t MAX_REGISTRY_CHECK_BYTES = 64 * 1024 * 1024;

Answer not_ready(std::string reason)
{
    return json_answer(503, {{"status", "not ready"}, {"reason", std::move(reason)}});
}

}  // namespace

Answer readiness(const ReadinessInput& in)
{
    // A file made and dropped where uploads are staged: the only test of
    // writing that a read-only mount, a full disk of inodes or a lost
    // permission all fail.
    StagedFile probe;
    probe.open(in.upload_root, false);
    if (int err = probe.staging_error())
        return not_ready("cannot write where photos are stored: " + std::string(std::strerror(err)));
    probe.discard();

    StoreSpace space = store_space(in.upload_root);
    if (!space.known)
        return not_ready("the free space of the store cannot be read");
    if (space.free_bytes <= in.min_free_bytes)
        return not_ready("the store has no room above its reserve: " + std::to_string(space.free_bytes) +
                         " bytes free, " + std::to_string(in.min_free_bytes) + " kept in reserve");

    FileBytes registry = read_small_file(in.users_path, MAX_REGISTRY_CHECK_BYTES);
    switch (registry.outcome) {
    case ReadOutcome::absent:
    case ReadOutcome::read:
        break;  // an unreadable text is set aside by the next save, not a failure
    case ReadOutcome::not_regular:
        return not_ready("the registry " + in.users_path.string() + " is " + registry.what + ", not a file");
    case ReadOutcome::too_large:
        return not_ready("the registry " + in.users_path.string() + " is too large");
    case ReadOutcome::failed:
        return not_ready("cannot read the registry " + in.users_path.string() + ": " + std::strerror(registry.error));
    }
    return json_answer(200, {{"status", "ready"}});
}
