// Start-up: the settings, the banner, and serving until stopped.
#pragma once


// Runs start-up and serves until SIGINT or SIGTERM; returns the exit status.
int run_service();
