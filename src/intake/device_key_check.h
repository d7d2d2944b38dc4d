// Device keys in the request pipeline: the key checked from the head (401
// before a byte of the body), then against the form's device_id as soon as
// that field arrives (403 before a byte of the photo; an empty one is the
// form's missing field, 400, as it is without keys).
#pragma once

#include "pipeline.h"

// The head check, for routes that need a device key.
std::optional<HeadRefusal> check_device_key(const RequestHead& head, RequestScope& scope);
