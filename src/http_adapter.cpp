#include "http_adapter.h"

#include "device_keys.h"
#include "file_store.h"
#include "form_parser.h"
#include "metrics.h"
#include "posix_file.h"
#include "refusal.h"
#include "status_page.h"
#include "request.h"
#include "routes.h"
#include "settings.h"
#include "text.h"

#include <microhttpd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

std::atomic<int> requests_in_flight{0};
std::atomic<int> open_connections{0};

void log_error(std::string_view what)
{
    // Client text may be part of the message: escaped, it cannot forge a line.
    std::string line = "photo-intake: " + escaped(what) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

// ---------------------------------------------------------------- connections
//
// A request's head (request line and headers) must be in within
// HEADER_TIMEOUT_SECONDS of the connection's start, or of the end of the
// previous request on it; the idle timeout alone restarts at every byte, so
// a client sending one byte a minute would keep its connection for ever.
// A watchdog shuts down the sockets of heads that are late; the connection's
// own thread then sees the end of the stream and closes it.

struct ConnectionState {
    int fd = -1;
    Clock::time_point head_deadline;
    bool in_request = false;  // head read; the body may be as slow as it likes
    bool cut = false;
};

std::mutex connections_mutex;
std::unordered_map<MHD_Connection*, ConnectionState> connections;
std::condition_variable watchdog_wake;
bool watchdog_stop = false;
std::thread watchdog;

void watch_heads()
{
    std::unique_lock lock(connections_mutex);
    while (!watchdog_stop) {
        auto now = Clock::now();
        for (auto& [connection, state] : connections) {
            if (!state.in_request && !state.cut && now >= state.head_deadline) {
                // Under the lock the socket is still open: the connection is
                // removed here before libmicrohttpd closes it.
                ::shutdown(state.fd, SHUT_RDWR);
                state.cut = true;
            }
        }
        watchdog_wake.wait_for(lock, std::chrono::milliseconds(250));
    }
}

Clock::time_point next_head_deadline()
{
    return Clock::now() + std::chrono::seconds(HEADER_TIMEOUT_SECONDS);
}

void on_connection(void*, MHD_Connection* connection, void** socket_context, MHD_ConnectionNotificationCode code)
{
    try {
        std::lock_guard lock(connections_mutex);
        if (code == MHD_CONNECTION_NOTIFY_STARTED) {
            ++open_connections;
            connection_opened();
            const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
            ConnectionState state;
            state.fd = info ? info->connect_fd : -1;
            state.head_deadline = next_head_deadline();
            state.in_request = state.fd < 0;  // nothing to watch
            connections[connection] = state;
            *socket_context = connection;
        } else if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
            --open_connections;
            connection_closed();
            connections.erase(connection);
        }
    } catch (...) {
        // Without bookkeeping the connection is served all the same.
    }
}

void mark_request(MHD_Connection* connection, bool begins)
{
    std::lock_guard lock(connections_mutex);
    auto it = connections.find(connection);
    if (it == connections.end())
        return;
    it->second.in_request = begins;
    if (!begins)
        it->second.head_deadline = next_head_deadline();
}

// ---------------------------------------------------------------- framing
//
// What RFC 9112 says a server must refuse, since a proxy in front may frame
// the same bytes differently (request smuggling): Content-Length values that
// differ, Content-Length beside Transfer-Encoding, white space between a
// field name and its colon, NUL in a field, and HTTP/1.1 without exactly one
// Host. Checked here rather than with MHD_OPTION_STRICT_FOR_CLIENT, which
// covers only the missing Host, and whose own answer to it comes twice.

struct HeadCheck {
    int hosts = 0;
    int lengths = 0;
    std::string length;
    bool lengths_differ = false;
    bool transfer_encoding = false;
    bool bad_field = false;
};

MHD_Result check_field(void* cls, MHD_ValueKind, const char* key, size_t key_size, const char* value, size_t value_size)
{
    auto& check = *static_cast<HeadCheck*>(cls);
    std::string_view name(key, key_size);
    std::string_view text = value ? std::string_view(value, value_size) : std::string_view();
    if (name.empty() || name.find_first_of(" \t\r\n\v\f") != std::string_view::npos ||
        std::memchr(key, '\0', key_size) || (value && std::memchr(value, '\0', value_size)))
        check.bad_field = true;
    // libmicrohttpd parses the head in place, overwriting each line's CR LF
    // with two NULs. A single NUL followed by more bytes is a line that ended
    // in a bare LF, or a value cut short at a NUL the client sent: either
    // way bytes that another parser would read differently.
    if (value && value[value_size] == '\0' && value[value_size + 1] != '\0')
        check.bad_field = true;
    if (equal_ignoring_case(name, "host"))
        ++check.hosts;
    else if (equal_ignoring_case(name, "content-length")) {
        if (check.lengths++ > 0 && text != check.length)
            check.lengths_differ = true;
        check.length = std::string(text);
    } else if (equal_ignoring_case(name, "transfer-encoding"))
        check.transfer_encoding = true;
    return MHD_YES;
}

// Why the request's framing is refused, if it is.
std::optional<Refusal> framing_error(MHD_Connection* connection, std::string_view version)
{
    HeadCheck check;
    MHD_get_connection_values_n(connection, MHD_HEADER_KIND, check_field, &check);
    if (check.bad_field)
        return Refusal::malformed_header;
    if (check.lengths_differ)
        return Refusal::conflicting_lengths;
    if (check.lengths > 0 && check.transfer_encoding)
        return Refusal::length_with_transfer_encoding;
    if (version == MHD_HTTP_VERSION_1_1 && check.hosts != 1)
        return check.hosts == 0 ? Refusal::missing_host : Refusal::several_hosts;
    return std::nullopt;
}

// ---------------------------------------------------------------- forms

// Per-request state kept by libmicrohttpd between calls of the handler.
struct Exchange {
    const Route* route = nullptr;
    Request request;
    FormKind form = FormKind::none;
    MultipartParser multipart;
    UrlEncodedParser urlencoded;
    std::optional<Refusal> form_error;  // why the body is refused, when it breaks the form limits
    bool failed = false;           // an unexpected error while reading the body: answer 500
    std::size_t text_bytes = 0;
    Clock::time_point began = Clock::now();
    bool counted = false;          // an upload, counted in the metrics
    // A refusal met while the body streams (a limit, another device's key):
    // answered once the body is in.
    std::optional<Refusal> body_refusal;
    // Bytes of every file part, kept or not, count toward max_photo_bytes.
    std::uint64_t photo_bytes = 0, body_bytes = 0, next_space_check = SPACE_CHECK_STEP;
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
    ex.form_error = Refusal::too_many_parts;
    return false;
}

// Every byte of text a request keeps counts toward MAX_FORM_BYTES.
bool count_text(Exchange& ex, std::size_t bytes)
{
    ex.text_bytes += bytes;
    if (ex.text_bytes <= MAX_FORM_BYTES)
        return true;
    ex.form_error = Refusal::form_too_large;
    return false;
}

bool count_name(Exchange& ex, std::string_view name)
{
    if (name.size() <= MAX_FORM_NAME_BYTES)
        return count_text(ex, name.size());
    ex.form_error = Refusal::form_too_large;
    return false;
}

bool append_text(Exchange& ex, std::string& value, std::string_view data)
{
    if (value.size() + data.size() > MAX_FIELD_BYTES) {
        ex.form_error = Refusal::form_too_large;
        return false;
    }
    if (!count_text(ex, data.size()))
        return false;
    value.append(data);
    return true;
}

// The body is refused (a limit, another device's key): what is staged is
// freed now, the rest of the body is read and dropped, and the answer comes
// at its end (libmicrohttpd sends no answer while a body is still arriving).
bool refuse_body(Exchange& ex, Refusal refusal)
{
    ex.body_refusal = refusal;
    discard_staged(ex.request);
    return false;  // the parser stops and ignores what follows
}

// A file part could not be staged: its bytes are let go at once, and the
// error it keeps fails the upload in the handler, after the device is
// recorded but before the photo reaches the index or a name.
bool staging_failed(FilePart& part)
{
    part.content.discard();
    return true;
}

// With device keys, a key for another device is refused as soon as the
// form names the device, before a byte of the photo is staged.
bool check_device_field(Exchange& ex, const std::string& name, const std::string& value)
{
    if (name != "device_id" || !ex.request.key_checked)
        return true;
    auto first = std::find_if(ex.request.fields.begin(), ex.request.fields.end(),
                              [](const auto& field) { return field.first == "device_id"; });
    if (&first->second != &value)
        return true;  // only the first value counts
    if (key_allows(ex.request.key, trimmed(value)))
        return true;
    return refuse_body(ex, Refusal::device_key_other_device);
}

bool on_part(Exchange& ex, PartEvent event, const PartHead& head, std::string_view data)
{
    auto& req = ex.request;
    switch (event) {
    case PartEvent::start:
        if (!room_for_a_part(ex) || !count_name(ex, head.name))
            return false;
        if (head.filename) {
            if (!count_name(ex, *head.filename))
                return false;
            // Only the first part of a kept name is staged (the name test
            // comes first: it keeps the scan off parts nobody looks up).
            bool staged = keeps(*ex.route, head.name) && req.file(head.name) == nullptr;
            FilePart part;
            part.name = head.name;
            part.filename = *head.filename;
            req.files.push_back(std::move(part));
            if (staged) {
                req.files.back().content.open();
                if (req.files.back().content.staging_error())
                    return staging_failed(req.files.back());
            }
            ex.current = Exchange::File;
        } else {
            req.fields.emplace_back(head.name, std::string());
            ex.current = Exchange::Field;
        }
        return true;
    case PartEvent::data:
        if (ex.current == Exchange::File) {
            count_file_bytes(data.size());
            ex.photo_bytes += data.size();
            if (MAX_PHOTO_BYTES > 0 && ex.photo_bytes > static_cast<std::uint64_t>(MAX_PHOTO_BYTES))
                return refuse_body(ex, Refusal::photo_too_large);
            FilePart& part = req.files.back();
            if (!part.content.is_open())
                return true;  // not kept
            if (MIN_FREE_BYTES > 0 && ex.photo_bytes >= ex.next_space_check) {
                ex.next_space_check = ex.photo_bytes + SPACE_CHECK_STEP;
                StoreSpace space = store_space();
                if (space.known && space.free_bytes < static_cast<std::uint64_t>(MIN_FREE_BYTES) + data.size())
                    return refuse_body(ex, Refusal::no_space);
            }
            part.content.append(data.data(), data.size());
            if (part.content.staging_error())
                return staging_failed(part);
        }
        else if (ex.current == Exchange::Field)
            return append_text(ex, req.fields.back().second, data);
        return true;
    case PartEvent::end:
        if (ex.current == Exchange::Field && !check_device_field(ex, req.fields.back().first, req.fields.back().second))
            return false;
        ex.current = Exchange::None;
        return true;
    case PartEvent::body_end:
        return true;
    }
    return true;
}

bool on_urlencoded_field(Exchange& ex, std::string name, std::string value)
{
    if (!room_for_a_part(ex) || !count_name(ex, name))
        return false;
    ex.request.fields.emplace_back(std::move(name), std::string());
    auto& field = ex.request.fields.back();
    return append_text(ex, field.second, value) && check_device_field(ex, field.first, field.second);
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
    if (type.error) {
        ex.form_error = type.error;
        return;
    }
    ex.form = type.kind;
    if (ex.form == FormKind::multipart)
        ex.multipart = multipart_parser(type.boundary);
    else if (ex.form == FormKind::urlencoded)
        ex.urlencoded = urlencoded_parser(MAX_FIELD_BYTES + MAX_FORM_NAME_BYTES);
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

// After the last byte: why the form cannot be used, if it cannot.
std::optional<Refusal> finish_form(Exchange& ex)
{
    if (ex.form == FormKind::urlencoded)
        urlencoded_finish(ex.urlencoded, field_sink(ex));
    if (ex.form_error)
        return ex.form_error;
    if (ex.form == FormKind::multipart && ex.multipart.error)
        return ex.multipart.error;
    if (ex.form == FormKind::urlencoded && ex.urlencoded.error)
        return ex.urlencoded.error;
    if (ex.form == FormKind::multipart && !multipart_complete(ex.multipart))
        return Refusal::malformed_body;  // cut off: a part may be incomplete
    return std::nullopt;
}

// ---------------------------------------------------------------- answers

struct Extra {
    const char* allow = nullptr;
    const char* retry_after = nullptr;
    bool close = false;
    const char* authenticate = nullptr;
    const std::vector<std::pair<std::string, std::string>>* headers = nullptr;  // any others
};

MHD_Result send(MHD_Connection* connection, unsigned status, const std::string& body, const char* content_type,
                Extra extra = {})
{
    MHD_Response* response = MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()),
                                                             MHD_RESPMEM_MUST_COPY);
    if (!response)
        return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, content_type);
    if (extra.allow)
        MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, extra.allow);
    if (extra.retry_after)
        MHD_add_response_header(response, MHD_HTTP_HEADER_RETRY_AFTER, extra.retry_after);
    if (extra.close)
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
    if (extra.authenticate)
        MHD_add_response_header(response, MHD_HTTP_HEADER_WWW_AUTHENTICATE, extra.authenticate);
    if (extra.headers)
        for (const auto& [name, value] : *extra.headers)
            MHD_add_response_header(response, name.c_str(), value.c_str());
    MHD_Result result = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return result;
}

MHD_Result send_answer(MHD_Connection* connection, const Answer& answer, bool close = false)
{
    if (!answer.content_type.empty())  // not JSON: text with headers of its own
        return send(connection, answer.status, answer.text, answer.content_type.c_str(),
                    {nullptr, nullptr, close, nullptr, &answer.headers});
    return send(connection, answer.status, answer.body.dump(-1, ' ', false, json::error_handler_t::replace),
                "application/json", {nullptr, nullptr, close});
}

MHD_Result send_internal_error(MHD_Connection* connection)
{
    return send(connection, MHD_HTTP_INTERNAL_SERVER_ERROR, "Internal Server Error\n", "text/plain", {nullptr, nullptr, true});
}

// ---------------------------------------------------------------- requests

// The head is in: check it, route it, and set up reading the body.
MHD_Result begin_request(MHD_Connection* connection, const char* url, const char* method, const char* version,
                         void** con_cls)
{
    mark_request(connection, true);
    RouteMatch match = match_route(method, url);
    // Uploads are counted in the metrics however they end.
    const bool upload = match.route && !match.route->kept_files.empty();
    auto refuse = [&](Refusal refusal, Extra extra) {
        Answer answer = error_answer(refusal);
        if (upload) {
            count_upload(answer.status, refusal, 0);
            if (STATUS_PAGE)
                status_refusal(answer.status, "", std::string(refusal_message(refusal)));
        }
        return send(connection, answer.status, answer.body.dump(), "application/json", extra);
    };
    if (std::optional<Refusal> refused = framing_error(connection, version ? version : ""))
        return refuse(*refused, {nullptr, nullptr, true});

    if (match.allowed.empty())
        return send(connection, MHD_HTTP_NOT_FOUND, "Not Found\n", "text/plain");
    if (!match.route)
        return send(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "Method Not Allowed\n", "text/plain",
                    {match.allowed.c_str()});
    // The connections beyond CONNECTION_LIMIT are kept for /health.
    if (open_connections.load() > static_cast<int>(CONNECTION_LIMIT) && std::string_view(url) != "/health")
        return refuse(Refusal::too_many_connections, {nullptr, "5", true});

    // Checked before a byte of the body is read: an unknown key costs the
    // service nothing but this answer.
    KeyCheck key;
    if (match.route->device_key && device_keys_enabled()) {
        const char* authorization = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION);
        key = check_request_key(authorization ? authorization : "");
        if (!key.known)
            return refuse(Refusal::device_key_unknown,
                          {nullptr, nullptr, true, R"(Bearer realm="photo-intake", Basic realm="photo-intake")"});
    }

    // Limits known from the head: refused before a byte of the body is read.
    if (upload && (MAX_PHOTO_BYTES > 0 || MIN_FREE_BYTES > 0)) {
        const char* length_header = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
        std::uint64_t length = length_header ? std::strtoull(length_header, nullptr, 10) : 0;
        if (MAX_PHOTO_BYTES > 0 && length > static_cast<std::uint64_t>(MAX_PHOTO_BYTES) + FORM_ALLOWANCE)
            return refuse(Refusal::photo_too_large, {nullptr, nullptr, true});
        if (MIN_FREE_BYTES > 0) {
            StoreSpace space = store_space();
            if (space.known && space.free_bytes < static_cast<std::uint64_t>(MIN_FREE_BYTES) + length)
                return refuse(Refusal::no_space, {nullptr, nullptr, true});
        }
    }

    auto* ex = new Exchange;
    ex->route = match.route;
    ex->request.key_checked = key.known;
    ex->request.key = std::move(key);
    ex->counted = upload;
    *con_cls = ex;
    ++requests_in_flight;
    if (upload)
        upload_began();
    start_form(*ex, MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_TYPE));
    return MHD_YES;
}

// The whole body has been read: run the handler and answer.
MHD_Result finish_request(MHD_Connection* connection, Exchange& ex)
{
    std::optional<Refusal> form_error = ex.failed ? std::nullopt : finish_form(ex);
    for (auto& part : ex.request.files)
        part.content.finish();

    std::optional<Answer> answer;
    if (ex.failed)
        ;  // answered 500 below
    else if (ex.body_refusal)
        answer = error_answer(*ex.body_refusal);
    else if (form_error)
        answer = error_answer(*form_error);
    else {
        try {
            answer = ex.route->handler(ex.request);
        } catch (const std::exception& e) {
            log_error(std::string(ex.route->path) + " failed: " + e.what());
        } catch (...) {
            log_error(std::string(ex.route->path) + " failed");
        }
    }
    // Staged parts are dropped as soon as the handler is done with them, so
    // a failed upload's space is free again before its client hears of it.
    discard_staged(ex.request);
    if (ex.counted) {
        double seconds = std::chrono::duration<double>(Clock::now() - ex.began).count();
        unsigned status = answer ? answer->status : 500;
        std::string error = answer ? answer->body.value("error", "") : "internal error";
        count_upload(status, answer ? answer->refusal : std::nullopt, seconds, answer && answer->repeat);
        if (status >= 400 && STATUS_PAGE)
            status_refusal(status, trimmed(ex.request.field("device_id")), error);
    }
    if (!answer)
        return send_internal_error(connection);
    return send_answer(connection, *answer, answer->status == 413 || answer->status == 507);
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
            // A body that goes on past any photo the limit allows (chunked,
            // without a length) is not read to its end: the connection closes.
            if (MAX_PHOTO_BYTES > 0 && ex->body_bytes > static_cast<std::uint64_t>(MAX_PHOTO_BYTES) + FORM_ALLOWANCE) {
                refuse_body(*ex, Refusal::photo_too_large);
                return MHD_NO;
            }
            if (!ex->failed) {
                try {
                    feed_form(*ex, std::string_view(upload_data, *upload_data_size));
                } catch (const std::exception& e) {
                    log_error(std::string("reading the body of ") + ex->route->path + " failed: " + e.what());
                    ex->failed = true;
                    discard_staged(ex->request);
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
        return send_internal_error(connection);
    } catch (...) {
        return MHD_NO;
    }
}

void on_completed(void*, MHD_Connection* connection, void** con_cls, MHD_RequestTerminationCode)
{
    try {
        mark_request(connection, false);
    } catch (...) {
    }
    // Whatever way the request ended, anything staged and not yet saved as a
    // photo is dropped here.
    auto* ex = static_cast<Exchange*>(*con_cls);
    if (!ex)
        return;
    if (ex->counted)
        upload_ended();
    delete ex;  // its staged files close and remove themselves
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
    if (::inet_pton(AF_INET, LISTEN_ADDRESS.c_str(), &address.sin_addr) != 1) {
        errno = EINVAL;
        return false;
    }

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
        MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&address),
        MHD_OPTION_CONNECTION_LIMIT, CONNECTION_LIMIT + RESERVED_CONNECTIONS,
        MHD_OPTION_PER_IP_CONNECTION_LIMIT, static_cast<unsigned>(MAX_CONNECTIONS_PER_CLIENT),
        MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(IDLE_TIMEOUT_SECONDS),
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, CONNECTION_MEMORY,
        MHD_OPTION_NOTIFY_COMPLETED, on_completed, nullptr,
        MHD_OPTION_NOTIFY_CONNECTION, on_connection, nullptr,
        MHD_OPTION_END);
    if (!server)
        return false;
    watchdog_stop = false;
    watchdog = std::thread(watch_heads);
    return true;
}

bool stop_http(int grace_seconds)
{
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
    {
        std::lock_guard lock(connections_mutex);
        watchdog_stop = true;
    }
    watchdog_wake.notify_all();
    watchdog.join();
    return true;
}
