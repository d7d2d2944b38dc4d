// The upload page's files as the service serves them (made at build time
// from src/http/page).
#pragma once

#include <string_view>

extern const std::string_view PAGE_HTML;  // with {{...}} places filled per service
extern const std::string_view PAGE_JS;
extern const std::string_view PAGE_CSS;
extern const std::string_view PAGE_ICON;
