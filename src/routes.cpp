#include "routes.h"

#include "upload_handler.h"

using json = nlohmann::json;

Answer health(const Request&)
{
    return Answer{200, json{{"status", "ok"}}};
}

const std::vector<Route>& route_table()
{
    static const std::vector<Route> routes = {
        {"POST", "/upload", upload, {"file"}},
        {"GET", "/health", health, {}},
    };
    return routes;
}
