#include "http_adapter.h"

#include "form_parser.h"
#include "request.h"
#include "routes.h"

#include <microhttpd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

using json = nlohmann::json;

namespace {

std::atomic<int> requests_in_flight{0};

// Per-request state kept by libmicrohttpd between calls of the handler.
struct Exchange {
    const Route* route = nullptr;
    Request request;
    FormKind form = FormKind::none;
    MultipartParser multipart;
    UrlEncodedParser urlencoded;
    std::string form_error;        // why the body is refused, when it breaks the form limits
    std::size_t text_bytes = 0;
    // The kind of the part being received.
    enum { None, Field, File } current = None;
};

bool keeps(const Route& route, std::string_view name)
{
    for (const auto& kept : route.kept_files)
        if (kept == name)
            return true;
    return false;
}

bool room_for_a_part(Exchange& ex)
{
    if (ex.request.fields.size() + ex.request.files.size() < MAX_FORM_PARTS)
        return true;
    ex.form_error = "too many form parts";
    return false;
}

bool append_text(Exchange& ex, std::string& value, std::string_view data)
{
    ex.text_bytes += data.size();
    if (value.size() + data.size() > MAX_FIELD_BYTES || ex.text_bytes > MAX_FORM_BYTES) {
        ex.form_error = "form field too large";
        return false;
    }
    value.append(data);
    return true;
}

bool on_part(Exchange& ex, PartEvent event, const PartHead& head, std::string_view data)
{
    auto& req = ex.request;
    switch (event) {
    case PartEvent::start:
        if (!room_for_a_part(ex))
            return false;
        if (head.filename) {
            // Only the first part of a kept name is staged (the name test
            // comes first: it keeps the scan off parts nobody looks up).
            bool staged = keeps(*ex.route, head.name) && req.file(head.name) == nullptr;
            FilePart part;
            part.name = head.name;
            part.filename = *head.filename;
            req.files.push_back(std::move(part));
            if (staged)
                open_staging(req.files.back().content);
            ex.current = Exchange::File;
        } else {
            req.fields.emplace_back(head.name, std::string());
            ex.current = Exchange::Field;
        }
        return true;
    case PartEvent::data:
        if (ex.current == Exchange::File)
            append_staged(req.files.back().content, data.data(), data.size());
        else if (ex.current == Exchange::Field)
            return append_text(ex, req.fields.back().second, data);
        return true;
    case PartEvent::end:
        ex.current = Exchange::None;
        return true;
    case PartEvent::body_end:
        return true;
    }
    return true;
}

bool on_urlencoded_field(Exchange& ex, std::string name, std::string value)
{
    if (!room_for_a_part(ex))
        return false;
    ex.request.fields.emplace_back(std::move(name), std::string());
    return append_text(ex, ex.request.fields.back().second, value);
}

FieldSink field_sink(Exchange& ex)
{
    return [&ex](std::string name, std::string value) {
        return on_urlencoded_field(ex, std::move(name), std::move(value));
    };
}

// Sets up the body's parser from the Content-Type; bodies that are not forms
// (or whose Content-Type is refused) get none, and the rest of the body is
// read and dropped.
void start_form(Exchange& ex, const char* content_type)
{
    BodyType type = body_type(content_type ? content_type : "");
    if (!type.error.empty()) {
        ex.form_error = type.error;
        return;
    }
    ex.form = type.kind;
    if (ex.form == FormKind::multipart)
        ex.multipart = multipart_parser(type.boundary);
    else if (ex.form == FormKind::urlencoded)
        ex.urlencoded = urlencoded_parser(MAX_FIELD_BYTES);
}

// A parser that has failed, or whose sink has refused, ignores what follows.
void feed_form(Exchange& ex, std::string_view bytes)
{
    if (ex.form == FormKind::multipart)
        multipart_feed(ex.multipart, bytes, [&ex](PartEvent e, const PartHead& h, std::string_view d) {
            return on_part(ex, e, h, d);
        });
    else if (ex.form == FormKind::urlencoded)
        urlencoded_feed(ex.urlencoded, bytes, field_sink(ex));
}

// After the last byte: why the form cannot be used, or "" when it can.
std::string finish_form(Exchange& ex)
{
    if (ex.form == FormKind::urlencoded)
        urlencoded_finish(ex.urlencoded, field_sink(ex));
    if (!ex.form_error.empty())
        return ex.form_error;
    if (ex.form == FormKind::multipart && !ex.multipart.error.empty())
        return ex.multipart.error;
    if (ex.form == FormKind::urlencoded && !ex.urlencoded.error.empty())
        return ex.urlencoded.error;
    if (ex.form == FormKind::multipart && !multipart_complete(ex.multipart))
        return "malformed form body";  // cut off: a part may be incomplete
    return "";
}

MHD_Result send(MHD_Connection* connection, unsigned status, const std::string& body,
                const char* content_type, const char* allow = nullptr)
{
    MHD_Response* response = MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()),
                                                             MHD_RESPMEM_MUST_COPY);
    if (!response)
        return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, content_type);
    if (allow)
        MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, allow);
    MHD_Result result = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return result;
}

MHD_Result send_answer(MHD_Connection* connection, const Answer& answer)
{
    return send(connection, answer.status, answer.body.dump(-1, ' ', false, json::error_handler_t::replace),
                "application/json");
}

MHD_Result on_request(void*, MHD_Connection* connection, const char* url, const char* method,
                      const char*, const char* upload_data, size_t* upload_data_size, void** con_cls)
{
    auto* ex = static_cast<Exchange*>(*con_cls);
    if (!ex) {  // headers are in: route the request
        std::string_view path = url, verb = method;
        if (verb == "HEAD")
            verb = "GET";  // libmicrohttpd drops the body of a HEAD answer itself
        const Route* route = nullptr;
        std::string allowed;
        for (const auto& r : route_table()) {
            if (path != r.path)
                continue;
            allowed += (allowed.empty() ? "" : ", ") + std::string(r.method);
            if (std::string_view(r.method) == "GET")
                allowed += ", HEAD";
            if (verb == r.method)
                route = &r;
        }
        if (allowed.empty())
            return send(connection, MHD_HTTP_NOT_FOUND, "Not Found\n", "text/plain");
        if (!route)
            return send(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "Method Not Allowed\n", "text/plain",
                        allowed.c_str());

        ex = new Exchange;
        ex->route = route;
        *con_cls = ex;
        ++requests_in_flight;
        start_form(*ex, MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_TYPE));
        return MHD_YES;
    }

    if (*upload_data_size > 0) {  // more of the body
        feed_form(*ex, std::string_view(upload_data, *upload_data_size));
        *upload_data_size = 0;
        return MHD_YES;
    }

    // The whole body has been read: answer.
    std::string form_error = finish_form(*ex);
    for (auto& part : ex->request.files)
        finish_staging(part.content);

    std::optional<Answer> answer;
    if (!form_error.empty())
        answer = error_answer(400, form_error);
    else {
        try {
            answer = ex->route->handler(ex->request);
        } catch (const std::exception& e) {
            std::string what = std::string(ex->route->path) + " failed: " + e.what() + "\n";
            std::fwrite(what.data(), 1, what.size(), stderr);
        } catch (...) {
            std::fputs("request failed\n", stderr);
        }
    }
    // Staged parts are dropped as soon as the handler is done with them, so
    // a failed upload's space is free again before its client hears of it.
    discard_staged(ex->request);
    if (!answer)
        return send(connection, MHD_HTTP_INTERNAL_SERVER_ERROR, "Internal Server Error\n", "text/plain");
    return send_answer(connection, *answer);
}

void on_completed(void*, MHD_Connection*, void** con_cls, MHD_RequestTerminationCode)
{
    // Whatever way the request ended, anything staged and not yet saved as a
    // photo is dropped here.
    auto* ex = static_cast<Exchange*>(*con_cls);
    if (!ex)
        return;
    discard_staged(ex->request);
    delete ex;
    *con_cls = nullptr;
    --requests_in_flight;
}

MHD_Daemon* server = nullptr;

}  // namespace

bool start_http(int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_ANY);

    // One thread per connection: a slow disk sync in one upload never stalls
    // another, and a phone trickling its body over a poor link only holds
    // its own thread. 512 connections leaves room for hundreds of slow
    // clients; a connection silent for 60 s is dropped (a client stalling
    // 30 s mid-body still completes). 128 KiB per connection reads the body
    // in pieces large enough for full speed (larger buffers measured no
    // faster) and keeps an idle connection at about 100 KiB resident.
    server = MHD_start_daemon(
        MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL | MHD_USE_ITC |
            MHD_USE_ERROR_LOG,
        static_cast<std::uint16_t>(port), nullptr, nullptr, on_request, nullptr,
        MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&address),
        MHD_OPTION_LISTENING_ADDRESS_REUSE, 1u,
        MHD_OPTION_CONNECTION_LIMIT, CONNECTION_LIMIT,
        MHD_OPTION_CONNECTION_TIMEOUT, IDLE_TIMEOUT_SECONDS,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, CONNECTION_MEMORY,
        MHD_OPTION_NOTIFY_COMPLETED, on_completed, nullptr,
        MHD_OPTION_END);
    return server != nullptr;
}

void stop_http(int grace_seconds)
{
    MHD_socket listener = MHD_quiesce_daemon(server);
    if (listener != MHD_INVALID_SOCKET)
        ::close(listener);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(grace_seconds);
    while (requests_in_flight.load() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    MHD_stop_daemon(server);
    server = nullptr;
}
