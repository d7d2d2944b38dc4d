// Start-up: the settings, the banner, and serving until stopped.
#pragma once


// Runs start-up and serves until SIGINT or SIGTERM; returns the exit status.
// Arguments: none, --help or --version (any other: usage, exit status 2).
int run_service(int argc, char** argv);
