/*
 * Keeps one process-wide KeyFile, which load_viewer_keys fills and check_viewer_key consults for
 * requests to operator routes.
 */
#include "viewer_keys.h"

#include "device_keys.h"
#include "routes.h"

namespace {

KeyFile viewer_key_file{"viewer keys", "viewers", "name"};

}  // namespace

void load_viewer_keys(const std::filesystem::path& path)
{
    viewer_key_file.load(path);
}

std::optional<HeadRefusal> check_viewer_key(const RequestHead& head, RequestScope&)
{
    // An empty result lets the request go on, so a head without a route, or with an unflagged one,
    // passes without a key.
    if (!head.route || !head.route->operator_only)
        return std::nullopt;
    KeyCheck key = viewer_key_file.check(head.header("Authorization").value_or(""));
    // Basic only, and the name must be the key's own.
    if (key.basic && key_allows(key, key.basic_user))
        return std::nullopt;
    return HeadRefusal{Refusal::viewer_key_unknown,
                       {{"WWW-Authenticate", R"(Basic realm="photo-intake status", charset="UTF-8")"},
                        {"Cache-Control", "no-store"}}};
}
