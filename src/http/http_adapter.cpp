#include "http_adapter.h"

#include "framing.h"
#include "transport_counters.h"
#include "posix_file.h"
#include "refusal.h"
#include "request.h"
#include "text.h"

#include <microhttpd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <strings.h>
#include <system_error>
#include <thread>

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

unsigned connections_for_descriptors(unsigned long long descriptor_limit)
{
    if (descriptor_limit <= SPARE_DESCRIPTORS + RESERVED_CONNECTIONS * DESCRIPTORS_PER_CONNECTION)
        return 0;
    unsigned long long n = (descriptor_limit - SPARE_DESCRIPTORS) / DESCRIPTORS_PER_CONNECTION - RESERVED_CONNECTIONS;
    return static_cast<unsigned>(std::min<unsigned long long>(n, 1u << 30));
}

unsigned long long descriptors_for_connections(unsigned connections)
{
    return SPARE_DESCRIPTORS +
           (static_cast<unsigned long long>(connections) + RESERVED_CONNECTIONS) * DESCRIPTORS_PER_CONNECTION;
}

namespace {

void log_error(std::string_view what)
{
    // Client text may be part of the message: escaped, it cannot forge a line.
    std::string line = "photo-intake: " + escaped(what) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

// libmicrohttpd's own messages, as the service's lines. One that repeats
// (a connection refused at the limit, say, thousands of times in a crowd)
// is said once, and then once per interval with how often it came.
constexpr auto LIBRARY_LOG_INTERVAL = std::chrono::seconds(10);

void log_library(void*, const char* format, va_list args)
{
    char text[1024];
    std::vsnprintf(text, sizeof text, format, args);
    static std::mutex mutex;
    struct Seen {
        Clock::time_point said;
        std::uint64_t since = 0;
    };
    // Keyed by the format: a fixed set of the library's own strings.
    static std::map<const char*, Seen> seen;
    std::uint64_t repeats = 0;
    {
        std::lock_guard lock(mutex);
        auto now = Clock::now();
        auto [it, first] = seen.try_emplace(format, Seen{now, 0});
        if (!first) {
            if (now - it->second.said < LIBRARY_LOG_INTERVAL) {
                ++it->second.since;
                return;
            }
            repeats = it->second.since;
            it->second = Seen{now, 0};
        }
    }
    std::string line = std::string("libmicrohttpd: ") + trimmed(text);
    if (repeats > 0)
        line += " (and " + std::to_string(repeats) + " more times in the last " +
                std::to_string(LIBRARY_LOG_INTERVAL.count()) + " s)";
    log_error(line);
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

// A streamed body, read block by block as the connection can take it. An
// error from the stream closes the connection before the rest is sent.
constexpr std::size_t STREAM_BLOCK = 256 * 1024;

// Read on the connection's own event thread, the only one that suspends it
// or takes its resume.
bool connection_suspended(MHD_Connection* connection)
{
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_SUSPENDED);
    return info && info->suspended == MHD_YES;
}

// A stream's blocks are read by a worker (a photo's bytes may have to come
// from the disk or a shared mount) while the event thread only copies out
// what is read: the connection is suspended while it waits for a block, and
// the next block is read while the last one is sent. Without workers (a
// stream answered on the event thread's own lane) it reads in place.
struct StreamFeed {
    std::shared_ptr<AnswerStream> stream;
    MHD_Connection* connection = nullptr;
    WorkerPool* workers = nullptr;

    std::mutex mutex;
    std::vector<char> block;      // what was read last
    std::size_t block_size = 0;   // how much of it
    std::uint64_t block_at = 0;   // its offset in the stream
    std::vector<char> spare;      // read into by the worker alone, then swapped in
    bool reading = false;         // a worker reads the next block
    bool waiting = false;         // the connection is suspended until it has
    bool failed = false;          // the stream could not be read: end the answer

    // Called with the mutex held; the job is posted once it is let go.
    std::function<void()> read_job(std::shared_ptr<StreamFeed> self, std::uint64_t at)
    {
        reading = true;
        return [self = std::move(self), at] {
            std::vector<char>& data = self->spare;  // two buffers for the whole answer, none made per block
            data.resize(STREAM_BLOCK);
            long long n = -1;
            try {
                n = self->stream->read(at, data.data(),
                                       static_cast<std::size_t>(std::min<std::uint64_t>(STREAM_BLOCK, self->stream->size() - at)));
            } catch (const std::exception& e) {
                log_error(std::string("sending an answer failed: ") + e.what());
            } catch (...) {
            }
            std::lock_guard lock(self->mutex);
            if (n > 0) {
                self->block.swap(data);
                self->block_size = static_cast<std::size_t>(n);
                self->block_at = at;
            } else {
                self->failed = true;
            }
            self->reading = false;
            if (self->waiting) {
                self->waiting = false;
                MHD_resume_connection(self->connection);  // after its suspension, under the same lock
            }
        };
    }
};

ssize_t read_stream(void* cls, std::uint64_t pos, char* buf, size_t max)
{
    std::shared_ptr<StreamFeed> feed = *static_cast<std::shared_ptr<StreamFeed>*>(cls);
    try {
        if (pos >= feed->stream->size())
            return MHD_CONTENT_READER_END_OF_STREAM;
        if (!feed->workers) {
            long long n = feed->stream->read(pos, buf, max);
            return n > 0 ? static_cast<ssize_t>(n) : MHD_CONTENT_READER_END_WITH_ERROR;
        }
        // Asked again in the pass that suspended it: the block is not in yet.
        if (connection_suspended(feed->connection))
            return 0;
        std::function<void()> job;
        ssize_t copied = 0;
        {
            std::lock_guard lock(feed->mutex);
            if (feed->failed)
                return MHD_CONTENT_READER_END_WITH_ERROR;
            std::uint64_t end = feed->block_at + feed->block_size;
            if (!feed->reading && pos >= feed->block_at && pos < end) {
                std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(max, end - pos));
                std::memcpy(buf, feed->block.data() + (pos - feed->block_at), n);
                copied = static_cast<ssize_t>(n);
                if (pos + n == end && end < feed->stream->size())
                    job = feed->read_job(feed, end);  // the next block while this one is sent
            } else {
                if (!feed->reading)
                    job = feed->read_job(feed, pos);
                feed->waiting = true;
                MHD_suspend_connection(feed->connection);
            }
        }
        if (job)
            feed->workers->post(std::move(job));
        return copied;
    } catch (const std::exception& e) {
        log_error(std::string("sending an answer failed: ") + e.what());
    } catch (...) {
    }
    return MHD_CONTENT_READER_END_WITH_ERROR;
}

void free_stream(void* cls)
{
    delete static_cast<std::shared_ptr<StreamFeed>*>(cls);
}

MHD_Result send_stream(MHD_Connection* connection, const Answer& answer, bool close, WorkerPool* workers)
{
    auto feed = std::make_shared<StreamFeed>();
    feed->stream = answer.stream;
    feed->connection = connection;
    feed->workers = workers;
    auto* held = new std::shared_ptr<StreamFeed>(std::move(feed));
    MHD_Response* response =
        MHD_create_response_from_callback(answer.stream->size(), STREAM_BLOCK, read_stream, held, free_stream);
    if (!response) {
        delete held;
        return MHD_NO;
    }
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, answer.content_type.c_str());
    for (const auto& [name, value] : answer.headers)
        MHD_add_response_header(response, name.c_str(), value.c_str());
    if (close)
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
    MHD_Result result = MHD_queue_response(connection, answer.status, response);
    MHD_destroy_response(response);
    return result;
}

// A 413 names the limit it was refused for.
void name_limit(const HttpService& service, Answer& answer, const Route* route)
{
    if (answer.refusal == Refusal::body_too_large && route && route->raw_body_limit > 0)
        answer.body["limit_bytes"] = route->raw_body_limit;
    if (answer.refusal == Refusal::photo_too_large && service.max_photo_bytes > 0)
        answer.body["limit_bytes"] = service.max_photo_bytes;
}

// The answer, with the headers its route gives every answer (and, to a page
// on a listed origin, the CORS headers).
MHD_Result send_answer(const HttpService& service, MHD_Connection* connection, const Route* route, Answer answer,
                       bool close, bool head_only = false, WorkerPool* stream_workers = nullptr)
{
    if (route)
        answer.headers.insert(answer.headers.end(), route->headers.begin(), route->headers.end());
    if (service.cors && service.cors->enabled())
        if (const char* origin = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Origin"))
            for (auto& header : cors_answer_headers(*service.cors, origin))
                answer.headers.push_back(std::move(header));
    name_limit(service, answer, route);
    if (head_only) {
        answer.text.clear();
        if (answer.content_type.empty())
            answer.content_type = "application/json";
    }
    if (answer.stream)
        return send_stream(connection, answer, close, stream_workers);
    if (answer.status == MHD_HTTP_NO_CONTENT)
        return send(connection, answer.status, "", "", answer.headers, close);
    if (!answer.content_type.empty())  // not JSON: text with headers of its own
        return send(connection, answer.status, answer.text, answer.content_type, answer.headers, close);
    return send(connection, answer.status, answer.body.dump(-1, ' ', false, json::error_handler_t::replace),
                "application/json", answer.headers, close);
}

// An answer of the refusal table that no stage gave.
MHD_Result send_refusal(const HttpService& service, MHD_Connection* connection, Refusal refusal,
                        const Route* route = nullptr, std::vector<std::pair<std::string, std::string>> headers = {},
                        bool close = false)
{
    Answer answer = error_answer(refusal);
    answer.headers = std::move(headers);
    return send_answer(service, connection, route, std::move(answer), close);
}

// The method a request is to be taken for: a POST may name PATCH, DELETE or
// HEAD in X-HTTP-Method-Override for a route that allows it.
std::string_view effective_method(const std::vector<Route>& routes, MHD_Connection* connection,
                                  std::string_view method, const char* url, RouteMatch& match)
{
    if (method != "POST")
        return method;
    const char* asked = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "X-HTTP-Method-Override");
    if (!asked)
        return method;
    for (std::string_view other : {"PATCH", "DELETE", "HEAD"}) {
        if (!equal_ignoring_case(trimmed(asked), other))
            continue;
        RouteMatch overridden = match_route(routes, other, url ? url : "");
        if (overridden.route && overridden.route->method_override) {
            match = std::move(overridden);
            return other;
        }
    }
    return method;
}

const std::vector<std::pair<std::string, std::string>> RETRY_SOON = {{"Retry-After", "5"}};

// A crowd larger than the descriptor limit allows for can leave a worker
// without a descriptor for a staged file or a folder: a passing shortage,
// which the client hears as 503 and tries again, as it would at the
// connection limit.
bool out_of_descriptors(const std::exception& e)
{
    const auto* error = dynamic_cast<const std::system_error*>(&e);
    return error && (error->code() == std::errc::too_many_files_open ||
                     error->code() == std::errc::too_many_files_open_in_system);
}

Answer busy_answer()
{
    Answer answer = error_answer(Refusal::store_busy);
    answer.headers = RETRY_SOON;
    return answer;
}

}  // namespace

// ---------------------------------------------------------------- requests

// Per-request state kept by libmicrohttpd between calls of the handler. Its
// stages run one after another, each either on the network thread or on a
// worker while the connection is suspended; a worker's last act is to
// resume the connection, so no two threads ever touch it at once.
struct Exchange {
    enum class Phase {
        checking,  // the head checks run on a worker
        checked,   // their verdict is in: refused, or read the body
        body,      // reading the body
        handling,  // the handler runs on a worker
        answered,  // its answer is in: send it
    };
    MHD_Connection* connection;
    RequestHead head;
    RequestScope scope;
    FormAssembly form;
    Phase phase = Phase::checked;
    std::optional<HeadRefusal> refused;  // from the head checks
    std::optional<Answer> answer;        // from the handler (none: 500)
    bool failed = false;                 // an unexpected error while reading the body: answer 500
    bool out_of_files = false;           // ... that was the process out of descriptors: answer 503
    bool head_only = false;              // a POST taken as HEAD: answered without a body
    bool upload_counted = false;         // counted in uploads_in_flight, not yet answered
    std::uint64_t body_bytes = 0;
    std::string piece;                   // the body's bytes handed to a worker
    std::atomic<bool> in_stage{false};   // a worker has the exchange
    Clock::time_point began = Clock::now();

    Exchange(MHD_Connection* c, RequestHead h, const Route& route, const Staging& staging)
        : connection(c), head(std::move(h)), form(route.kept_files, staging, scope, route.raw_body_limit)
    {
    }
};

struct HttpServer::Callbacks {
    static HttpServer& server(void* cls) { return *static_cast<HttpServer*>(cls); }

    static void on_connection(void* cls, MHD_Connection* connection, void** socket_context,
                              MHD_ConnectionNotificationCode code)
    {
        HttpServer& s = server(cls);
        try {
            if (code == MHD_CONNECTION_NOTIFY_STARTED) {
                connection_opened();
                const MHD_ConnectionInfo* info =
                    MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
                s.watchdog_.opened(connection, info ? info->connect_fd : -1);
                *socket_context = connection;
            } else if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
                connection_closed();
                s.watchdog_.closed(connection);
            }
        } catch (...) {
            // Without bookkeeping the connection is served all the same.
        }
    }

    static RequestHead head_of(HttpServer& s, MHD_Connection* connection, std::string_view method, const char* url,
                               const RouteMatch& match)
    {
        RequestHead head;
        head.method = method;
        head.path = url ? url : "";
        head.route = match.route;
        head.upload = match.route && match.route->upload;
        // Read on a worker too: the head stays as it is while the
        // connection is suspended.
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
                    count += key && wanted.size() == std::strlen(key) &&
                             ::strncasecmp(key, wanted.data(), wanted.size()) == 0;
                    return MHD_YES;
                },
                &counting);
            return counting.second;
        };
        head.query = [connection](std::string_view name) -> std::optional<std::string_view> {
            const char* value = MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, std::string(name).c_str());
            if (!value)
                return std::nullopt;
            return std::string_view(value);
        };
        head.cut_connection = [&watchdog = s.watchdog_, connection] { watchdog.cut(connection); };
        return head;
    }

    // Refused from the head: answered at once, and the connection closed
    // so that the body is never read.
    static MHD_Result refuse_now(HttpServer& s, MHD_Connection* connection, const RequestHead& head,
                                 const HeadRefusal& refused)
    {
        Answer answer = error_answer(refused.refusal);
        answer.headers = refused.headers;
        s.service_.pipeline.observe(outcome_of(head, RequestScope{}, nullptr, &answer, 0));
        return send_answer(s.service_, connection, head.route, std::move(answer), true);
    }

    static WorkerPool* lane_of(HttpServer& s, const Route& route)
    {
        switch (route.lane) {
        case Lane::store:
            return &s.workers_;
        case Lane::probe:
            return &s.probes_;
        case Lane::network:
            break;
        }
        return nullptr;
    }

    // Runs `stage` on the exchange's lane with the connection suspended,
    // and resumes it after; on the network lane, runs it here. True when it
    // ran here (its results may be read now); otherwise they are read once
    // libmicrohttpd calls again, after the resume.
    template <class Stage>
    static bool run_stage(HttpServer& s, Exchange& ex, Stage stage)
    {
        WorkerPool* pool = lane_of(s, *ex.head.route);
        if (!pool) {
            stage();
            return true;
        }
        ex.in_stage.store(true);
        MHD_suspend_connection(ex.connection);
        pool->post([&ex, stage = std::move(stage)]() mutable {
            try {
                stage();
            } catch (...) {
                // Each stage keeps its own failures; nothing may keep the
                // connection suspended.
            }
            ex.in_stage.store(false);
            MHD_resume_connection(ex.connection);  // the last touch: the exchange may go at once
        });
        return false;
    }

    // The head is in: check it, route it, and set up reading the body.
    static MHD_Result begin_request(HttpServer& s, MHD_Connection* connection, const char* url, const char* method,
                                    const char* version, void** con_cls)
    {
        s.watchdog_.request_began(connection);
        RouteMatch match = match_route(s.service_.routes, method ? method : "", url ? url : "");
        std::string_view taken_as = effective_method(s.service_.routes, connection, method ? method : "", url, match);
        RequestHead head = head_of(s, connection, taken_as, url, match);
        bool head_only = taken_as == "HEAD" && std::string_view(method ? method : "") != "HEAD";

        if (std::optional<Refusal> refused = framing_of(connection, version ? version : ""))
            return refuse_now(s, connection, head, {*refused});
        if (s.service_.cors)
            if (std::optional<std::vector<std::pair<std::string, std::string>>> preflight =
                    cors_preflight(*s.service_.cors, head)) {
                Answer answer = text_answer("", "text/plain", std::move(*preflight));
                answer.status = MHD_HTTP_NO_CONTENT;
                return send_answer(s.service_, connection, nullptr, std::move(answer), false);
            }
        if (match.allowed.empty()) {
            if (const SwitchedOff* off = switched_off_for(s.service_.switched_off, head.path)) {
                Answer answer = error_answer(Refusal::feature_off);
                answer.body["feature"] = off->key;
                return send_answer(s.service_, connection, nullptr, std::move(answer), false);
            }
            return send_refusal(s.service_, connection, Refusal::not_found);
        }
        if (!match.route)
            return send_refusal(s.service_, connection, Refusal::method_not_allowed, nullptr, {{"Allow", match.allowed}});
        // Probes are answered whatever else is going on; other requests
        // hear 503 (before their body) while the service stops, while the
        // connections beyond max_connections are in use, or while the store
        // has as much work waiting as it may.
        if (match.route->lane == Lane::store) {
            if (s.stopping_.load())
                return refuse_now(s, connection, head, {Refusal::stopping, RETRY_SOON});
            if (s.watchdog_.open_connections() > static_cast<int>(s.service_.max_connections))
                return refuse_now(s, connection, head, {Refusal::too_many_connections, RETRY_SOON});
            if (s.workers_.full())
                return refuse_now(s, connection, head, {Refusal::store_busy, RETRY_SOON});
        }

        // A body a route keeps whole is bounded from its length.
        if (std::optional<std::string_view> length = head.header("Content-Length");
            match.route->raw_body_limit > 0 && length &&
            std::strtoull(std::string(*length).c_str(), nullptr, 10) > match.route->raw_body_limit)
            return refuse_now(s, connection, head, {Refusal::body_too_large});

        auto* ex = new Exchange(connection, std::move(head), *match.route, s.service_.staging);
        ex->head_only = head_only;
        *con_cls = ex;
        ++s.requests_in_flight_;
        const char* content_type =
            MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_TYPE);
        ex->phase = Exchange::Phase::checking;
        bool here = run_stage(s, *ex, [&s, ex, type = std::string(content_type ? content_type : "")] {
            try {
                ex->refused = s.service_.pipeline.check_head(ex->head, ex->scope);
            } catch (const std::exception& e) {
                // Failed, not refused: seen as a failure, answered 500.
                log_error(ex->head.route->path + " failed: " + e.what());
                if (out_of_descriptors(e)) {
                    ex->refused = HeadRefusal{Refusal::store_busy, RETRY_SOON};
                } else {
                    ex->failed = true;
                    s.service_.pipeline.observe(outcome_of(ex->head, ex->scope, nullptr, nullptr, 0));
                }
            }
            if (ex->refused) {
                Answer answer = error_answer(ex->refused->refusal);
                answer.headers = ex->refused->headers;
                s.service_.pipeline.observe(outcome_of(ex->head, ex->scope, nullptr, &answer, 0));
                ex->scope.observers.clear();  // as after a handler: before the answer
            } else if (!ex->failed) {
                ex->form.request().method = ex->head.method;
                ex->form.request().path = ex->head.path;
                ex->form.request().query = ex->head.query;
                ex->form.start(type);
            }
            ex->phase = Exchange::Phase::checked;
        });
        // Checked on the network thread: the verdict is in already.
        return here ? head_checked(s, *ex) : MHD_YES;
    }

    // Called again once the head checks are done (libmicrohttpd calls
    // again, with no body yet, when the connection is resumed).
    static MHD_Result head_checked(HttpServer& s, Exchange& ex)
    {
        if (ex.refused) {
            Answer answer = error_answer(ex.refused->refusal);
            answer.headers = ex.refused->headers;
            return send_answer(s.service_, ex.connection, ex.head.route, std::move(answer), true);
        }
        if (ex.failed)  // observed as it failed
            return send_refusal(s.service_, ex.connection, Refusal::internal_error, ex.head.route, {}, true);
        if (ex.head.upload) {
            upload_began();
            ex.upload_counted = true;
        }
        ex.phase = Exchange::Phase::body;
        return MHD_YES;
    }

    // More of the body: handed to a worker (the staged writes may wait on
    // the disk) while the connection reads nothing more.
    static MHD_Result body_piece(HttpServer& s, Exchange& ex, const char* data, size_t* size)
    {
        ex.body_bytes += *size;
        if (!keep_reading(ex.scope, ex.body_bytes)) {
            discard_staged(ex.form.request());
            return MHD_NO;  // the connection closes
        }
        if (ex.failed) {
            *size = 0;
            return MHD_YES;
        }
        ex.piece.assign(data, *size);
        *size = 0;
        run_stage(s, ex, [&ex] {
            try {
                ex.form.feed(ex.piece);
            } catch (const std::exception& e) {
                log_error("reading the body of " + ex.head.route->path + " failed: " + e.what());
                ex.failed = true;
                ex.out_of_files = out_of_descriptors(e);
                discard_staged(ex.form.request());
            }
            // Nothing kept between pieces: a connection that trickles holds
            // only what its buffers hold.
            std::string().swap(ex.piece);
        });
        return MHD_YES;
    }

    // The whole body has been read: the handler runs on a worker.
    static bool handle(HttpServer& s, Exchange& ex)
    {
        ex.phase = Exchange::Phase::handling;
        return run_stage(s, ex, [&s, &ex] {
            std::optional<Refusal> refused = ex.failed ? std::nullopt : ex.form.finish();
            Request& request = ex.form.request();
            if (ex.failed) {
                if (ex.out_of_files)
                    ex.answer = busy_answer();
                // else answered 500
            } else if (refused) {
                ex.answer = error_answer(*refused);
            } else {
                try {
                    ex.answer = ex.head.route->handler(request);
                } catch (const std::exception& e) {
                    log_error(ex.head.route->path + " failed: " + e.what());
                    if (out_of_descriptors(e))
                        ex.answer = busy_answer();
                } catch (...) {
                    log_error(ex.head.route->path + " failed");
                }
            }
            // Staged parts are dropped as soon as the handler is done with
            // them, so a failed upload's space is free again before its
            // client hears of it.
            discard_staged(request);
            double seconds = std::chrono::duration<double>(Clock::now() - ex.began).count();
            s.service_.pipeline.observe(
                outcome_of(ex.head, ex.scope, &request, ex.answer ? &*ex.answer : nullptr, seconds));
            // What the stages hold for the request goes before its client
            // hears the answer: a resumable upload's lock, and the bytes a
            // refused PATCH is to take back, so that the client's next
            // request (a HEAD after a 507, say) finds them gone.
            ex.scope.observers.clear();
            ex.phase = Exchange::Phase::answered;
        });
    }

    // An upload is in flight until its answer is handed to the library: a
    // client that has read the answer and then asks /metrics, or stops the
    // service, no longer finds it counted. (The request itself is over only
    // once the answer is sent: on_completed.)
    static void answered(Exchange& ex)
    {
        if (ex.upload_counted)
            upload_ended();
        ex.upload_counted = false;
    }

    static MHD_Result answer(HttpServer& s, Exchange& ex)
    {
        answered(ex);
        if (!ex.answer)
            return send_refusal(s.service_, ex.connection, Refusal::internal_error, ex.head.route, {}, true);
        // The rest of a body refused for its size is not worth reading.
        bool close = ex.answer->status == 413 || ex.answer->status == 507;
        // A streamed body is read on the route's lane, like its handler ran.
        return send_answer(s.service_, ex.connection, ex.head.route, std::move(*ex.answer), close, ex.head_only,
                           lane_of(s, *ex.head.route));
    }

    // No exception may leave a libmicrohttpd callback: it would unwind
    // through C frames and end the process. Whatever fails answers 500, or
    // closes the connection when no answer can be sent any more.
    static MHD_Result on_request(void* cls, MHD_Connection* connection, const char* url, const char* method,
                                 const char* version, const char* upload_data, size_t* upload_data_size,
                                 void** con_cls)
    {
        HttpServer& s = server(cls);
        auto* ex = static_cast<Exchange*>(*con_cls);
        try {
            if (!ex)
                return begin_request(s, connection, url, method, version, con_cls);
            // Called again while the connection is suspended: the next
            // chunk of a chunked body is handed over in the same pass that
            // suspended it, and the stage's worker may be done already.
            // Suspending again there would undo the worker's resume and
            // corrupt the library's lists (it aborts); the bytes wait where
            // they are until the resume has been taken.
            if (ex->in_stage.load() || connection_suspended(connection))
                return MHD_YES;
            switch (ex->phase) {
            case Exchange::Phase::checking:  // not called while suspended
                return MHD_YES;
            case Exchange::Phase::checked:
                if (MHD_Result r = head_checked(s, *ex); r == MHD_NO || ex->phase != Exchange::Phase::body ||
                                                          *upload_data_size == 0)
                    return r;
                [[fallthrough]];
            case Exchange::Phase::body:
                if (*upload_data_size > 0)
                    return body_piece(s, *ex, upload_data, upload_data_size);
                return handle(s, *ex) ? answer(s, *ex) : MHD_YES;
            case Exchange::Phase::handling:
                return MHD_YES;
            case Exchange::Phase::answered:
                return answer(s, *ex);
            }
        } catch (const std::exception& e) {
            log_error(std::string("request failed: ") + e.what());
        } catch (...) {
            log_error("request failed");
        }
        if (ex)
            answered(*ex);
        try {
            return send_refusal(s.service_, connection, Refusal::internal_error, nullptr, {}, true);
        } catch (...) {
            return MHD_NO;
        }
    }

    static void on_completed(void* cls, MHD_Connection* connection, void** con_cls, MHD_RequestTerminationCode)
    {
        HttpServer& s = server(cls);
        try {
            s.watchdog_.request_ended(connection);
        } catch (...) {
        }
        // Whatever way the request ended, anything staged and not yet saved
        // as a photo is dropped here.
        auto* ex = static_cast<Exchange*>(*con_cls);
        if (!ex)
            return;
        if (ex->upload_counted)
            upload_ended();
        delete ex;  // its staged files close and remove themselves
        *con_cls = nullptr;
        --s.requests_in_flight_;
    }
};

HttpServer::HttpServer(const HttpService& service)
    : service_(service),
      watchdog_(service.header_timeout),
      workers_(STORE_WORKERS, STORE_QUEUE_LIMIT),
      probes_(2, STORE_QUEUE_LIMIT)
{
}

HttpServer::~HttpServer()
{
    if (daemon_)
        close_connections();
}

bool HttpServer::start()
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(service_.port));
    if (::inet_pton(AF_INET, service_.listen.c_str(), &address.sin_addr) != 1) {
        errno = EINVAL;
        return false;
    }
    // A socket handed over is taken as it is; otherwise the address is bound.
    MHD_OptionItem listen_options[] = {
        service_.listen_socket >= 0
            ? MHD_OptionItem{MHD_OPTION_LISTEN_SOCKET, service_.listen_socket, nullptr}
            : MHD_OptionItem{MHD_OPTION_SOCK_ADDR, 0, reinterpret_cast<sockaddr*>(&address)},
        MHD_OptionItem{MHD_OPTION_END, 0, nullptr},
    };
    // A few event threads (epoll, one per core) hold every connection;
    // what may wait runs on the store workers with the connection
    // suspended, and a suspended connection never times out: the service's
    // own wait is not the client's silence. Connections over the limit
    // wait in the listen backlog rather than being taken and reset.
    unsigned threads = std::clamp(std::thread::hardware_concurrency(), 2u, 16u);
    daemon_ = MHD_start_daemon(
        MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG,
        static_cast<std::uint16_t>(service_.port), nullptr, nullptr, Callbacks::on_request, this,
        MHD_OPTION_EXTERNAL_LOGGER, log_library, nullptr,  // first, or the library warns
        MHD_OPTION_ARRAY, listen_options,
        MHD_OPTION_THREAD_POOL_SIZE, threads,
        MHD_OPTION_LISTEN_BACKLOG_SIZE, static_cast<unsigned>(LISTEN_BACKLOG),
        MHD_OPTION_CONNECTION_LIMIT, service_.max_connections + RESERVED_CONNECTIONS,
        MHD_OPTION_PER_IP_CONNECTION_LIMIT, service_.max_connections_per_client,
        MHD_OPTION_CONNECTION_TIMEOUT, service_.idle_timeout_seconds,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, service_.connection_memory,
        MHD_OPTION_NOTIFY_COMPLETED, Callbacks::on_completed, this,
        MHD_OPTION_NOTIFY_CONNECTION, Callbacks::on_connection, this,
        MHD_OPTION_END);
    return daemon_ != nullptr;
}

bool HttpServer::quiesce_and_drain(std::chrono::seconds grace)
{
    log_error("stopping, " + std::to_string(uploads_in_flight()) + " uploads in flight");
    stopping_ = true;
    // No new connections: the socket stops listening. Those the kernel has
    // already taken from clients (its backlog, which the event threads may
    // not have reached) are taken here and answered 503 `stopping` like any
    // new request, rather than reset; then the socket stops listening. It is
    // closed once the daemon's threads, which may still look at it, have
    // stopped.
    MHD_socket listener = MHD_quiesce_daemon(daemon_);
    std::size_t taken = 0;
    if (listener != MHD_INVALID_SOCKET) {
        taken = take_backlog(listener);
        ::shutdown(listener, SHUT_RDWR);
        quiesced_listener_ = listener;
    }
    auto deadline = Clock::now() + grace;
    // Those just taken get a moment to send their head and hear the 503.
    auto answered_backlog = Clock::now() + std::chrono::seconds(taken > 0 ? 1 : 0);
    while ((requests_in_flight_.load() > 0 || Clock::now() < answered_backlog) && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop_lock_waits();  // uploads still waiting for a lock give up now
    // Every connection must be resumed before the daemon stops: the store
    // work in hand gets a few seconds; one stuck in a call that nothing
    // interrupts is left for the caller to exit without.
    bool idle = workers_.wait_idle(std::chrono::seconds(5)) && probes_.wait_idle(std::chrono::seconds(1));
    if (idle) {
        workers_.stop();
        probes_.stop();
    }
    return idle;
}

std::size_t HttpServer::take_backlog(int listener)
{
    std::size_t taken = 0;
    for (std::size_t i = 0; i < static_cast<std::size_t>(LISTEN_BACKLOG); ++i) {
        pollfd waiting{listener, POLLIN, 0};
        if (::poll(&waiting, 1, 0) != 1)
            break;
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&address), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            break;  // taken by an event thread meanwhile, or none left
        }
        // On failure the library has closed it.
        if (MHD_add_connection(daemon_, fd, reinterpret_cast<sockaddr*>(&address), length) == MHD_YES)
            ++taken;
    }
    return taken;
}

void HttpServer::close_connections()
{
    MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
    if (quiesced_listener_ >= 0)
        ::close(quiesced_listener_);
    quiesced_listener_ = -1;
    log_error("stopped");
}
