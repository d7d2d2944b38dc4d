// The stages every request passes, in order: head checks (before a byte of
// the body is read), body observers (while it streams), the route's handler,
// outcome observers (once it is answered). Features register into them at
// start-up; the HTTP adapter only runs them.
#pragma once

#include "refusal.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct Route;
struct Request;
struct Answer;

// The request as known from its head.
struct RequestHead {
    std::string_view method, path;
    const Route* route = nullptr;
    // The first value of a header field, if the request has it.
    std::function<std::optional<std::string_view>(std::string_view name)> header;
    // How many times the request gives a header field (0 when absent).
    std::function<std::size_t(std::string_view name)> header_count;
    bool upload = false;  // the route takes uploads (Route::upload): counted, limited, shown as uploads
    // Ends the connection at once (its socket shut down): for a feature that
    // must stop a request whose client has gone silent. Safe to call from any
    // thread while the request lasts.
    std::function<void()> cut_connection;
};

// A request refused from its head, with the answer's extra header fields.
struct HeadRefusal {
    Refusal refusal;
    std::vector<std::pair<std::string, std::string>> headers = {};
};

// Watches one request's body as it streams; any refusal ends the reading of
// the form (the rest of the body is dropped) and is the answer.
class BodyObserver {
public:
    virtual ~BodyObserver() = default;
    // A text field, complete.
    virtual std::optional<Refusal> on_field(const std::string& /*name*/, const std::string& /*value*/) { return {}; }
    // More bytes of a file part: the total of every file part so far, the
    // bytes (valid during the call), and whether this part is staged.
    virtual std::optional<Refusal> on_file_bytes(std::uint64_t /*total*/, std::string_view /*data*/, bool /*staged*/)
    {
        return {};
    }
    // More bytes of a body that is no form (valid during the call).
    virtual std::optional<Refusal> on_body_bytes(std::string_view /*data*/) { return {}; }
    // The body's bytes so far; false when the connection is to be cut
    // rather than the body read to its end.
    virtual bool keep_reading(std::uint64_t /*body_bytes*/) { return true; }
    // Whether a file part that starts now is to have its SHA-256 taken.
    virtual bool wants_digest() const { return false; }
    // The device the request acts for, once known (a form's first
    // device_id field, trimmed, or what a feature read from elsewhere).
    virtual std::optional<Refusal> on_device(const std::string& /*device_id*/) { return {}; }
    // Another observer refused the request (what was taken for it may be
    // undone); called once, after that refusal.
    virtual void on_refused(Refusal /*refusal*/) {}
};

// What head checks leave for the rest of one request.
struct RequestScope {
    std::vector<std::unique_ptr<BodyObserver>> observers;
    // The device the request acts for, as far as the stages know it: for
    // the outcome observers (the status page's refusals, say).
    std::string device_id;
    bool device_field_seen = false;  // a form's device_id field arrived
};

// Refuses the request, or lets it on (and may add body observers for it).
using HeadCheck = std::function<std::optional<HeadRefusal>(const RequestHead&, RequestScope&)>;

// How an upload ended, for the outcome observers: its photo stored, or
// answered as the photo stored earlier, or refused (4xx), or failed (5xx;
// the 507 of a full store carries its refusal reason all the same).
enum class UploadResult : unsigned char { stored, repeat, refused, failed };

// How a request ended: its answer, or none when it failed (500).
struct Outcome {
    const RequestHead& head;
    const Request* request = nullptr;  // none when refused from the head
    const Answer* answer = nullptr;
    double seconds = 0;  // since the head
    std::string_view device_id;  // the scope's: "" when not known
    // A photo published (by any request), or an upload route's request that
    // was refused or failed; none for a request that ended neither way (a
    // resumable upload's PATCH that is not the last, a GET).
    std::optional<UploadResult> result;
};
// The outcome of a request that ended with `answer` (nullptr: failed).
Outcome outcome_of(const RequestHead& head, const RequestScope& scope, const Request* request, const Answer* answer,
                   double seconds);
using OutcomeObserver = std::function<void(const Outcome&)>;

class Pipeline {
public:
    void add_head_check(std::string name, HeadCheck check);
    void add_outcome_observer(std::string name, OutcomeObserver observer);

    // The head checks in the order registered; the first refusal wins.
    std::optional<HeadRefusal> check_head(const RequestHead& head, RequestScope& scope) const;
    // Every outcome observer; one that throws does not keep the others from
    // seeing the outcome.
    void observe(const Outcome& outcome) const noexcept;

    // "head: a, b; outcome: c" for the start-up log.
    std::string describe() const;

private:
    std::vector<std::pair<std::string, HeadCheck>> head_checks_;
    std::vector<std::pair<std::string, OutcomeObserver>> outcome_observers_;
};

// The observers' first refusal of a field, of file bytes, or nothing.
std::optional<Refusal> observe_field(RequestScope& scope, const std::string& name, const std::string& value);
std::optional<Refusal> observe_file_bytes(RequestScope& scope, std::uint64_t total, std::string_view data, bool staged);
std::optional<Refusal> observe_body_bytes(RequestScope& scope, std::string_view data);

// The scope's observer of type T, if it has one.
template <class T>
T* find_observer(const RequestScope& scope)
{
    for (const auto& observer : scope.observers)
        if (auto* found = dynamic_cast<T*>(observer.get()))
            return found;
    return nullptr;
}
bool keep_reading(RequestScope& scope, std::uint64_t body_bytes);
bool wants_digest(const RequestScope& scope);
std::optional<Refusal> observe_device(RequestScope& scope, const std::string& device_id);
