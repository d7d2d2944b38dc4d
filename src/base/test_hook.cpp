/*
 * Looks up named points in a table parsed from an environment variable and either kills the
 * process there or hands back an errno; without the build macro a stub answering 0 takes its
 * place.
 */
#include "test_hook.h"

#ifdef PHOTO_INTAKE_TEST_HOOKS

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <map>
#include <string>

#include <unistd.h>

namespace {

int errno_named(std::string_view name)
{
    if (name == "EIO")
        return EIO;
    if (name == "ENOSPC")
        return ENOSPC;
    if (name == "EDQUOT")
        return EDQUOT;
    if (name == "EMFILE")
        return EMFILE;
    // An unknown action gives 0, so the point then has no effect.
    return 0;
}

// Read once; the variable is set before the process starts.
const std::map<std::string, std::string, std::less<>>& hooks()
{
    static const std::map<std::string, std::string, std::less<>> parsed = [] {
        std::map<std::string, std::string, std::less<>> out;
        const char* text = std::getenv("PHOTO_INTAKE_TEST_HOOK");
        std::string_view rest = text ? text : "";
        while (!rest.empty()) {
            std::string_view pair = rest.substr(0, rest.find(';'));
            // For "a=kill;b=EIO" this drops 7 characters, the pair and its ";". The minimum covers
            // the last pair, which has none.
            rest.remove_prefix(std::min(rest.size(), pair.size() + 1));
            // Pairs without "=" are skipped, and emplace keeps the first of two entries for one
            // point.
            if (std::size_t eq = pair.find('='); eq != std::string_view::npos)
                out.emplace(std::string(pair.substr(0, eq)), std::string(pair.substr(eq + 1)));
        }
        return out;
    }();
    return parsed;
}

}  // namespace

int test_point(std::string_view point)
{
    auto it = hooks().find(point);
    if (it == hooks().end())
        return 0;
    if (it->second == "kill")
        ::kill(::getpid(), SIGKILL);
    return errno_named(it->second);
}

#else

int test_point(std::string_view) { return 0; }

#endif
