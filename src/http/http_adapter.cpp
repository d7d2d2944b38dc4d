#include "http_adapter.h"

#include "connection_watchdog.h"
#include "framing.h"
#include "transport_counters.h"
#include "posix_file.h"
#include "refusal.h"
#include "request.h"
#include "text.h"

#include <microhttpd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

std::atomic<int> requests_in_flight{0};
const HttpService* service = nullptr;
std::unique_ptr<ConnectionWatchdog> watchdog;

void log_error(std::string_view what)
{
    // Client text may be part of the message: escaped, it cannot forge a line.
    std::string line = "photo-intake: " + escaped(what) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

// libmicrohttpd's own messages, as the service's lines.
void log_library(void*, const char* format, va_list args)
{
    char text[1024];
    std::vsnprintf(text, sizeof text, format, args);
    log_error(std::string("libmicrohttpd: ") + trimmed(text));
}

void on_connection(void*, MHD_Connection* connection, void** socket_context, MHD_ConnectionNotificationCode code)
{
    try {
        if (code == MHD_CONNECTION_NOTIFY_STARTED) {
            connection_opened();
            const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
            watchdog->opened(connection, info ? info->connect_fd : -1);
            *socket_context = connection;
        } else if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
            connection_closed();
            watchdog->closed(connection);
        }
    } catch (...) {
        // Without bookkeeping the connection is served all the same.
    }
}

// ---------------------------------------------------------------- the head

MHD_Result collect_field(void* cls, MHD_ValueKind, const char* key, size_t key_size, const char* value, size_t value_size)
{
    auto& fields = *static_cast<std::vector<HeaderField>*>(cls);
    HeaderField field{std::string_view(key, key_size), value ? std::string_view(value, value_size) : std::string_view()};
    // libmicrohttpd parses the head in place, overwriting each line's CR LF
    // with two NULs. A single NUL followed by more bytes is a line that ended
    // in a bare LF, or a value cut short at a NUL the client sent.
    field.line_intact = !(value && value[value_size] == '\0' && value[value_size + 1] != '\0');
    fields.push_back(field);
    return MHD_YES;
}

std::optional<Refusal> framing_of(MHD_Connection* connection, std::string_view version)
{
    std::vector<HeaderField> fields;
    MHD_get_connection_values_n(connection, MHD_HEADER_KIND, collect_field, &fields);
    return framing_refusal(fields, version);
}

// The URL's arguments, as libmicrohttpd decoded them; bounded in count.
MHD_Result collect_query(void* cls, MHD_ValueKind, const char* key, const char* value)
{
    auto* query = static_cast<std::vector<std::pair<std::string, std::string>>*>(cls);
    if (query->size() >= 32)
        return MHD_NO;
    query->emplace_back(key ? key : "", value ? value : "");
    return MHD_YES;
}

RequestHead head_of(MHD_Connection* connection, const char* method, const char* url, const RouteMatch& match)
{
    RequestHead head;
    head.method = method ? method : "";
    head.path = url ? url : "";
    head.route = match.route;
    head.upload = match.route && match.route->upload;
    head.header = [connection](std::string_view name) -> std::optional<std::string_view> {
        const char* value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, std::string(name).c_str());
        if (!value)
            return std::nullopt;
        return std::string_view(value);
    };
    head.header_count = [connection](std::string_view name) {
        std::pair<std::string_view, std::size_t> counting{name, 0};
        MHD_get_connection_values(
            connection, MHD_HEADER_KIND,
            [](void* cls, MHD_ValueKind, const char* key, const char*) {
                auto& [wanted, count] = *static_cast<std::pair<std::string_view, std::size_t>*>(cls);
                count += key && wanted.size() == std::strlen(key) && ::strncasecmp(key, wanted.data(), wanted.size()) == 0;
                return MHD_YES;
            },
            &counting);
        return counting.second;
    };
    head.cut_connection = [connection] { watchdog->cut(connection); };
    return head;
}

// Per-request state kept by libmicrohttpd between calls of the handler.
struct Exchange {
    RequestHead head;
    RequestScope scope;
    FormAssembly form;
    bool failed = false;  // an unexpected error while reading the body: answer 500
    std::uint64_t body_bytes = 0;
    Clock::time_point began = Clock::now();

    Exchange(RequestHead h, const Route& route, const Staging& staging)
        : head(std::move(h)), form(route.kept_files, staging, scope, route.raw_body_limit)
    {
    }
};

// ---------------------------------------------------------------- answers

MHD_Result send(MHD_Connection* connection, unsigned status, const std::string& body, const std::string& content_type,
                const std::vector<std::pair<std::string, std::string>>& headers, bool close)
{
    MHD_Response* response = MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()),
                                                             MHD_RESPMEM_MUST_COPY);
    if (!response)
        return MHD_NO;
    if (status != MHD_HTTP_NO_CONTENT)
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, content_type.c_str());
    for (const auto& [name, value] : headers)
        MHD_add_response_header(response, name.c_str(), value.c_str());
    if (close)
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
    MHD_Result result = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return result;
}

MHD_Result send_file(MHD_Connection* connection, unsigned status, Answer& answer, bool close)
{
    MHD_Response* response = MHD_create_response_from_fd(answer.file_size, answer.file->get());
    if (!response)
        return MHD_NO;
    answer.file->release();  // the response closes it
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, answer.content_type.c_str());
    for (const auto& [name, value] : answer.headers)
        MHD_add_response_header(response, name.c_str(), value.c_str());
    if (close)
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
    MHD_Result result = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return result;
}

// The answer, with the headers its route gives every answer.
MHD_Result send_answer(MHD_Connection* connection, const Route* route, Answer answer, bool close)
{
    if (route)
        answer.headers.insert(answer.headers.end(), route->headers.begin(), route->headers.end());
    if (answer.status == MHD_HTTP_NO_CONTENT)
        return send(connection, answer.status, "", "", answer.headers, close);
    if (answer.file && !answer.content_type.empty())  // a file, read as it is sent
        return send_file(connection, answer.status, answer, close);
    if (!answer.content_type.empty())  // not JSON: text with headers of its own
        return send(connection, answer.status, answer.text, answer.content_type, answer.headers, close);
    return send(connection, answer.status, answer.body.dump(-1, ' ', false, json::error_handler_t::replace),
                "application/json", answer.headers, close);
}

MHD_Result send_plain(MHD_Connection* connection, unsigned status, const char* text,
                      std::vector<std::pair<std::string, std::string>> headers = {}, bool close = false)
{
    return send(connection, status, text, "text/plain", headers, close);
}

// ---------------------------------------------------------------- requests

// Refused from the head: answered at once, and the connection closed so
// that the body is never read.
MHD_Result refuse_head(MHD_Connection* connection, const RequestHead& head, const HeadRefusal& refused,
                       const RequestScope& scope = {})
{
    Answer answer = error_answer(refused.refusal);
    answer.headers = refused.headers;
    service->pipeline.observe(outcome_of(head, scope, nullptr, &answer, 0));
    return send_answer(connection, head.route, std::move(answer), true);
}

// The head is in: check it, route it, and set up reading the body.
MHD_Result begin_request(MHD_Connection* connection, const char* url, const char* method, const char* version,
                         void** con_cls)
{
    watchdog->request_began(connection);
    RouteMatch match = match_route(service->routes, method ? method : "", url ? url : "");
    RequestHead head = head_of(connection, method, url, match);

    if (std::optional<Refusal> refused = framing_of(connection, version ? version : ""))
        return refuse_head(connection, head, {*refused});
    if (match.allowed.empty())
        return send_plain(connection, MHD_HTTP_NOT_FOUND, "Not Found\n");
    if (!match.route)
        return send_plain(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "Method Not Allowed\n", {{"Allow", match.allowed}});
    // The connections beyond CONNECTION_LIMIT are kept for /health.
    if (watchdog->open_connections() > static_cast<int>(CONNECTION_LIMIT) && head.path != "/health")
        return refuse_head(connection, head, {Refusal::too_many_connections, {{"Retry-After", "5"}}});

    // A body a route keeps whole is bounded from its length.
    if (std::optional<std::string_view> length = head.header("Content-Length");
        match.route->raw_body_limit > 0 && length &&
        std::strtoull(std::string(*length).c_str(), nullptr, 10) > match.route->raw_body_limit)
        return refuse_head(connection, head, {Refusal::body_too_large});

    RequestScope scope;
    std::optional<HeadRefusal> refused;
    try {
        refused = service->pipeline.check_head(head, scope);
    } catch (const std::exception& e) {
        // Failed, not refused: seen as a failure, answered 500.
        log_error(std::string(head.path) + " failed: " + e.what());
        service->pipeline.observe(outcome_of(head, scope, nullptr, nullptr, 0));
        return send_plain(connection, MHD_HTTP_INTERNAL_SERVER_ERROR, "Internal Server Error\n",
                          head.route ? head.route->headers : std::vector<std::pair<std::string, std::string>>{}, true);
    }
    if (refused)
        return refuse_head(connection, head, *refused, scope);

    auto* ex = new Exchange(std::move(head), *match.route, service->staging);
    ex->scope = std::move(scope);
    ex->form.request().method = ex->head.method;
    ex->form.request().path = ex->head.path;
    MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, collect_query, &ex->form.request().query);
    *con_cls = ex;
    ++requests_in_flight;
    if (ex->head.upload)
        upload_began();
    const char* content_type = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_TYPE);
    ex->form.start(content_type ? content_type : "");
    return MHD_YES;
}

// The whole body has been read: run the handler and answer.
MHD_Result finish_request(MHD_Connection* connection, Exchange& ex)
{
    std::optional<Refusal> refused = ex.failed ? std::nullopt : ex.form.finish();
    Request& request = ex.form.request();

    std::optional<Answer> answer;
    if (ex.failed)
        ;  // answered 500 below
    else if (refused)
        answer = error_answer(*refused);
    else {
        try {
            answer = ex.head.route->handler(request);
        } catch (const std::exception& e) {
            log_error(ex.head.route->path + " failed: " + e.what());
        } catch (...) {
            log_error(ex.head.route->path + " failed");
        }
    }
    // Staged parts are dropped as soon as the handler is done with them, so
    // a failed upload's space is free again before its client hears of it.
    discard_staged(request);
    double seconds = std::chrono::duration<double>(Clock::now() - ex.began).count();
    service->pipeline.observe(outcome_of(ex.head, ex.scope, &request, answer ? &*answer : nullptr, seconds));
    if (!answer)
        return send_plain(connection, MHD_HTTP_INTERNAL_SERVER_ERROR, "Internal Server Error\n", ex.head.route->headers,
                          true);
    // The rest of a body refused for its size is not worth reading.
    bool close = answer->status == 413 || answer->status == 507;
    return send_answer(connection, ex.head.route, std::move(*answer), close);
}

// No exception may leave a libmicrohttpd callback: it would unwind through C
// frames and end the process. Whatever fails answers 500, or closes the
// connection when no answer can be sent any more.
MHD_Result on_request(void*, MHD_Connection* connection, const char* url, const char* method, const char* version,
                      const char* upload_data, size_t* upload_data_size, void** con_cls)
{
    auto* ex = static_cast<Exchange*>(*con_cls);
    try {
        if (!ex)
            return begin_request(connection, url, method, version, con_cls);
        if (*upload_data_size > 0) {  // more of the body
            ex->body_bytes += *upload_data_size;
            if (!keep_reading(ex->scope, ex->body_bytes)) {
                discard_staged(ex->form.request());
                return MHD_NO;  // the connection closes
            }
            if (!ex->failed) {
                try {
                    ex->form.feed(std::string_view(upload_data, *upload_data_size));
                } catch (const std::exception& e) {
                    log_error("reading the body of " + ex->head.route->path + " failed: " + e.what());
                    ex->failed = true;
                    discard_staged(ex->form.request());
                }
            }
            *upload_data_size = 0;
            return MHD_YES;
        }
        return finish_request(connection, *ex);
    } catch (const std::exception& e) {
        log_error(std::string("request failed: ") + e.what());
    } catch (...) {
        log_error("request failed");
    }
    try {
        return send_plain(connection, MHD_HTTP_INTERNAL_SERVER_ERROR, "Internal Server Error\n", {}, true);
    } catch (...) {
        return MHD_NO;
    }
}

void on_completed(void*, MHD_Connection* connection, void** con_cls, MHD_RequestTerminationCode)
{
    try {
        watchdog->request_ended(connection);
    } catch (...) {
    }
    // Whatever way the request ended, anything staged and not yet saved as a
    // photo is dropped here.
    auto* ex = static_cast<Exchange*>(*con_cls);
    if (!ex)
        return;
    if (ex->head.upload)
        upload_ended();
    delete ex;  // its staged files close and remove themselves
    *con_cls = nullptr;
    --requests_in_flight;
}

MHD_Daemon* server = nullptr;

}  // namespace

bool start_http(const HttpService& to_serve)
{
    int port = to_serve.port;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, to_serve.listen.c_str(), &address.sin_addr) != 1) {
        errno = EINVAL;
        return false;
    }

    service = &to_serve;
    watchdog = std::make_unique<ConnectionWatchdog>(to_serve.header_timeout);
    // A socket handed over is taken as it is; otherwise the address is bound.
    MHD_OptionItem listen_options[] = {
        to_serve.listen_socket >= 0
            ? MHD_OptionItem{MHD_OPTION_LISTEN_SOCKET, to_serve.listen_socket, nullptr}
            : MHD_OptionItem{MHD_OPTION_SOCK_ADDR, 0, reinterpret_cast<sockaddr*>(&address)},
        MHD_OptionItem{MHD_OPTION_END, 0, nullptr},
    };
    // One thread per connection: a slow disk sync in one upload never stalls
    // another, and a phone trickling its body over a poor link only holds
    // its own thread. 512 connections leaves room for hundreds of slow
    // clients; a silent connection is dropped after IDLE_TIMEOUT_SECONDS
    // (a client stalling 30 s mid-body still completes with the default 60).
    // 128 KiB per connection reads the body in pieces large enough for full
    // speed (larger buffers measured no faster) and keeps an idle connection
    // at about 100 KiB resident.
    server = MHD_start_daemon(
        MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL | MHD_USE_ITC |
            MHD_USE_ERROR_LOG,
        static_cast<std::uint16_t>(port), nullptr, nullptr, on_request, nullptr,
        MHD_OPTION_EXTERNAL_LOGGER, log_library, nullptr,  // first, or the library warns
        MHD_OPTION_ARRAY, listen_options,
        MHD_OPTION_CONNECTION_LIMIT, CONNECTION_LIMIT + RESERVED_CONNECTIONS,
        MHD_OPTION_PER_IP_CONNECTION_LIMIT, to_serve.max_connections_per_client,
        MHD_OPTION_CONNECTION_TIMEOUT, to_serve.idle_timeout_seconds,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, CONNECTION_MEMORY,
        MHD_OPTION_NOTIFY_COMPLETED, on_completed, nullptr,
        MHD_OPTION_NOTIFY_CONNECTION, on_connection, nullptr,
        MHD_OPTION_END);
    if (!server)
        return false;
    watchdog->start();
    return true;
}

bool stop_http(int grace_seconds)
{
    log_error("stopping, " + std::to_string(uploads_in_flight()) + " uploads in flight");
    MHD_socket listener = MHD_quiesce_daemon(server);
    if (listener != MHD_INVALID_SOCKET)
        ::close(listener);
    auto deadline = Clock::now() + std::chrono::seconds(grace_seconds);
    while (requests_in_flight.load() > 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop_lock_waits();  // uploads still waiting for a lock give up now

    // Stopping joins every connection's thread; one stuck in a call that
    // nothing interrupts would hold the stop for ever, so it gets a few
    // seconds and is then left behind for the caller to exit without it.
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    std::thread stopper([stopped, daemon = server] {
        MHD_stop_daemon(daemon);
        stopped->store(true);
    });
    auto give_up = Clock::now() + std::chrono::seconds(5);
    while (!stopped->load() && Clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!stopped->load()) {
        stopper.detach();
        return false;
    }
    stopper.join();
    server = nullptr;
    watchdog->stop();
    log_error("stopped");
    return true;
}
