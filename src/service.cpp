#include "service.h"

#include "dedup_index.h"
#include "device_keys.h"
#include "file_store.h"
#include "http_adapter.h"
#include "metrics.h"
#include "registry.h"
#include "settings.h"
#include "text.h"

#include <signal.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

int run_service()
{
    try {
        load_settings();
        // Never open by mistake: a keys file that cannot be used stops start-up.
        if (!DEVICE_KEYS_PATH.empty())
            load_device_keys(DEVICE_KEYS_PATH);
    } catch (const std::exception& e) {
        std::cerr << "photo-intake: cannot start: " << e.what() << std::endl;
        return 2;
    }
    // Every connection holds a socket and, while uploading, a staged file:
    // make sure the descriptor limit does not bind before the connection limit.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    init_file_store();
    init_metrics();
    // What a killed instance left half written (never what another live
    // instance sharing the folders is writing).
    remove_registry_leftovers();
    remove_staging_leftovers();
    if (DEDUPLICATE)
        start_index_sweeper(std::chrono::seconds(10));

    // Signals are taken by sigwait below; threads started from here inherit
    // the blocked mask so none of them is interrupted by SIGINT or SIGTERM.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    trace("Server running on port " + std::to_string(PORT) + "...");
    trace("UPLOAD_ROOT = " + UPLOAD_ROOT);

    if (PORT < 1 || PORT > 65535) {
        std::cerr << "photo-intake: cannot listen on port " << PORT << ": not a TCP port" << std::endl;
        return 1;
    }
    if (!start_http(static_cast<int>(PORT))) {
        std::cerr << "photo-intake: cannot listen on port " << PORT << ": " << std::strerror(errno) << std::endl;
        return 1;
    }

    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    if (!stop_http(static_cast<int>(STOP_GRACE_SECONDS))) {
        std::cerr << "photo-intake: requests still running " << STOP_GRACE_SECONDS
                  << " s after the stop signal; exiting without them" << std::endl;
        std::cout.flush();
        std::_Exit(0);  // the stuck threads cannot be joined
    }
    return 0;
}
