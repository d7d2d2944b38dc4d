// Start-up: the settings, the banner, and serving until stopped.
#pragma once

inline constexpr int STOP_GRACE_SECONDS = 30;  // for requests in flight at SIGTERM

// Runs start-up and serves until SIGINT or SIGTERM; returns the exit status.
int run_service();
