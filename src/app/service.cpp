#include "service.h"

#include "dedup_index.h"
#include "device_keys.h"
#include "feature_wiring.h"
#include "viewer_keys.h"
#include "file_store.h"
#include "http_adapter.h"
#include "metrics.h"
#include "settings.h"
#include "text.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>

namespace fs = std::filesystem;
#include <filesystem>
#include <string>
#include <string_view>

namespace {

constexpr const char* USAGE =
    "usage: photo-intake [--help | --version]\n"
    "Receives photos from camera devices over HTTP and files them by project, day and device.\n"
    "Reads config.json and users.json beside the executable; see the README.\n";

// The one line after listening that says what this service is doing.
// Where a socket handed over listens ("address:port").
std::string socket_address(int fd)
{
    sockaddr_in address{};
    socklen_t size = sizeof address;
    char text[INET_ADDRSTRLEN] = "?";
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0 || address.sin_family != AF_INET)
        return "a socket handed over";
    ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(address.sin_port)) + " (a socket handed over)";
}

std::string serving_line(const Features& f, int handed_over)
{
    const Settings& s = f.settings;
    std::error_code ec;
    std::string features;
    for (const std::string& name : f.enabled())
        features += (features.empty() ? "" : ", ") + name;
    std::string where = handed_over >= 0 ? socket_address(handed_over) : s.listen + ":" + std::to_string(s.port);
    return std::string("version ") + PHOTO_INTAKE_VERSION + " listening on " + where + ", photos in " +
           fs::absolute(s.upload_root, ec).lexically_normal().string() + ", registry " + s.users_path.string() +
           ", up to " + std::to_string(f.max_connections()) + " connections; " +
           (features.empty() ? "no opt-in features" : features) + "; " + staging_check(s.upload_root);
}

// The listening socket systemd hands over with socket activation (the
// LISTEN_FDS and LISTEN_PID pair, the only environment read), or -1. The
// pair is removed so that nothing started from here takes it as its own.
int socket_handed_over()
{
    const char* pid = std::getenv("LISTEN_PID");
    const char* fds = std::getenv("LISTEN_FDS");
    if (!pid || !fds || std::strtol(pid, nullptr, 10) != ::getpid() || std::strtol(fds, nullptr, 10) < 1)
        return -1;
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
    constexpr int FIRST_HANDED_OVER = 3;  // SD_LISTEN_FDS_START
    ::fcntl(FIRST_HANDED_OVER, F_SETFD, FD_CLOEXEC);
    return FIRST_HANDED_OVER;
}

}  // namespace

int run_service(int argc, char** argv)
{
    if (argc > 1) {
        std::string_view arg = argv[1];
        if (argc == 2 && arg == "--help") {
            std::cout << USAGE;
            return 0;
        }
        if (argc == 2 && arg == "--version") {
            std::cout << "photo-intake " << PHOTO_INTAKE_VERSION << "\n";
            return 0;
        }
        std::cerr << "photo-intake: unknown argument " << escaped(arg) << "\n" << USAGE;
        return 2;
    }
    // Every connection holds a socket and, while uploading, a staged file:
    // the descriptor limit is raised as far as it goes before the
    // connection limit is set from it.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    std::unique_ptr<Features> service;
    try {
        service = std::make_unique<Features>(load_settings());
        // Never open by mistake: a keys file that cannot be used stops start-up.
        if (!service->settings.device_keys.empty())
            load_device_keys(service->settings.device_keys);
        // Nor with a webhook that cannot sign or an outbox that cannot be written.
        if (service->webhooks)
            service->webhooks->load();
        if (!service->settings.viewer_keys.empty())
            load_viewer_keys(service->settings.viewer_keys);
    } catch (const std::exception& e) {
        std::cerr << "photo-intake: cannot start: " << e.what() << std::endl;
        return 2;
    }
    const Settings& settings = service->settings;
    // Bounded: a file full of junk keys says so a few times, not for ever.
    for (std::size_t i = 0; i < settings.unknown_keys.size() && i < 20; ++i)
        std::cerr << "photo-intake: " << settings.config_path.string() << ": unknown key "
                  << quoted_text(settings.unknown_keys[i]) << " ignored" << std::endl;
    if (settings.unknown_keys.size() > 20)
        std::cerr << "photo-intake: " << settings.config_path.string() << ": and "
                  << settings.unknown_keys.size() - 20 << " more unknown keys ignored" << std::endl;
    init_file_store();
    init_metrics();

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
    int handed_over = socket_handed_over();
    if (!service->start(handed_over)) {
        std::cerr << "photo-intake: cannot listen on port " << settings.port << " of " << settings.listen << ": "
                  << std::strerror(errno) << std::endl;
        return 1;
    }
    std::cerr << "photo-intake: " << serving_line(*service, handed_over) << std::endl;

    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    if (!service->stop()) {
        std::cerr << "photo-intake: requests still running " << settings.stop_grace_seconds
                  << " s after the stop signal; exiting without them" << std::endl;
        std::cout.flush();
        std::_Exit(0);  // the stuck threads cannot be joined
    }
    return 0;
}
