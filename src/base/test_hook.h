// Points on the service's paths where a test build lets a test stop the
// process or fail a call at an exact moment (a crash between two steps, an
// I/O error no file system gives on demand). Named at start-up by the
// environment variable PHOTO_INTAKE_TEST_HOOK, "point=action" pairs joined
// by ";": the action "kill" ends the process with SIGKILL when the point is
// reached, an errno name (EIO, ENOSPC, EDQUOT, EMFILE) makes test_point return it.
// A build without PHOTO_INTAKE_TEST_HOOKS (every release build) ignores
// the variable: test_point is then always 0.
#pragma once

#include <string_view>

// 0, or the errno the caller is to fail with as if a call had answered it.
int test_point(std::string_view point);
