#include "service.h"

#include "dedup_index.h"
#include "device_keys.h"
#include "feature_wiring.h"
#include "file_store.h"
#include "http_adapter.h"
#include "metrics.h"
#include "settings.h"
#include "text.h"

#include <signal.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

int run_service()
{
    std::unique_ptr<Features> service;
    try {
        service = std::make_unique<Features>(load_settings());
        // Never open by mistake: a keys file that cannot be used stops start-up.
        if (!service->settings.device_keys.empty())
            load_device_keys(service->settings.device_keys);
    } catch (const std::exception& e) {
        std::cerr << "photo-intake: cannot start: " << e.what() << std::endl;
        return 2;
    }
    const Settings& settings = service->settings;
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
    service->registry.remove_leftovers();
    remove_staging_leftovers(settings.upload_root);
    if (service->photos.index)
        start_index_sweeper(*service->photos.index, std::chrono::seconds(10));
    if (service->resumable)
        service->resumable->start();

    // Signals are taken by sigwait below; threads started from here inherit
    // the blocked mask so none of them is interrupted by SIGINT or SIGTERM.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    trace("Server running on port " + std::to_string(settings.port) + "...");
    trace("UPLOAD_ROOT = " + settings.upload_root);

    if (settings.port < 1 || settings.port > 65535) {
        std::cerr << "photo-intake: cannot listen on port " << settings.port << ": not a TCP port" << std::endl;
        return 1;
    }
    HttpService http{service->routes,
                     service->pipeline,
                     service->staging,
                     settings.listen,
                     static_cast<int>(settings.port),
                     static_cast<unsigned>(settings.idle_timeout_seconds),
                     std::chrono::seconds(settings.header_timeout_seconds),
                     static_cast<unsigned>(settings.max_connections_per_client)};
    if (!start_http(http)) {
        std::cerr << "photo-intake: cannot listen on port " << settings.port << ": " << std::strerror(errno) << std::endl;
        return 1;
    }

    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    bool stopped = stop_http(static_cast<int>(settings.stop_grace_seconds));
    if (service->resumable)
        service->resumable->stop();
    if (!stopped) {
        std::cerr << "photo-intake: requests still running " << settings.stop_grace_seconds
                  << " s after the stop signal; exiting without them" << std::endl;
        std::cout.flush();
        std::_Exit(0);  // the stuck threads cannot be joined
    }
    return 0;
}
