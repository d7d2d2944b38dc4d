/*
 * Runs the registered stages for a request and turns its end into an outcome. Head checks fill a
 * RequestScope with body observers; the observe_ functions then pass what arrives of the body to
 * those observers through first_refusal, which stops at the first refusal and tells them all of
 * it. outcome_of reads the same scope afterwards, so the scope must outlive the Outcome, whose
 * device_id is a view into it.
 */
#include "pipeline.h"

#include "request.h"
#include "text.h"

void Pipeline::add_head_check(std::string name, HeadCheck check)
{
    head_checks_.emplace_back(std::move(name), std::move(check));
}

void Pipeline::add_outcome_observer(std::string name, OutcomeObserver observer)
{
    outcome_observers_.emplace_back(std::move(name), std::move(observer));
}

std::optional<HeadRefusal> Pipeline::check_head(const RequestHead& head, RequestScope& scope) const
{
    // The checks share one scope: observers added by an earlier check stay in it when a later one
    // refuses, and on_refused is not called for them here.
    for (const auto& [name, check] : head_checks_)
        if (std::optional<HeadRefusal> refused = check(head, scope))
            return refused;
    return std::nullopt;
}

void Pipeline::observe(const Outcome& outcome) const noexcept
{
    for (const auto& [name, observer] : outcome_observers_) {
        // The try sits inside the loop so the next observer still runs; an exception leaving this
        // noexcept function would end the process.
        try {
            observer(outcome);
        } catch (...) {
            // Bookkeeping only: the answer stands.
        }
    }
}

std::string Pipeline::describe() const
{
    std::string out = "head:";
    // Comparing addresses finds the last entry, which works because the loop binds references.
    // Checks a and b give "head: a, b".
    for (const auto& [name, check] : head_checks_)
        out += " " + name + (&check == &head_checks_.back().second ? "" : ",");
    out += "; outcome:";
    for (const auto& [name, observer] : outcome_observers_)
        out += " " + name + (&observer == &outcome_observers_.back().second ? "" : ",");
    return out;
}

namespace {

// The first observer's refusal, told to every observer.
template <class Ask>
std::optional<Refusal> first_refusal(RequestScope& scope, Ask&& ask)
{
    for (auto& observer : scope.observers)
        if (std::optional<Refusal> refused = ask(*observer)) {
            // The refusing observer is told too, as are later ones that were never asked.
            for (auto& told : scope.observers)
                told->on_refused(*refused);
            return refused;
        }
    return std::nullopt;
}

}  // namespace

Outcome outcome_of(const RequestHead& head, const RequestScope& scope, const Request* request, const Answer* answer,
                   double seconds)
{
    Outcome outcome{head, request, answer, seconds, scope.device_id, std::nullopt};
    // A result set by the handler wins, even off upload routes. Otherwise, for uploads, 507 gives
    // failed, 404 refused, and 200 leaves none.
    if (answer && answer->result)
        outcome.result = answer->result;
    else if (!head.upload)
        outcome.result = std::nullopt;
    else if (!answer || answer->status >= 500)
        outcome.result = UploadResult::failed;
    else if (answer->status >= 400)
        outcome.result = UploadResult::refused;
    return outcome;
}

std::optional<Refusal> observe_field(RequestScope& scope, const std::string& name, const std::string& value)
{
    if (std::optional<Refusal> refused =
            first_refusal(scope, [&](BodyObserver& observer) { return observer.on_field(name, value); }))
        return refused;
    // A form names its device by its first device_id field.
    if (name == "device_id" && !scope.device_field_seen) {
        // Set even for an empty value, so a second device_id reaches only on_field.
        scope.device_field_seen = true;
        return observe_device(scope, trimmed(value));
    }
    return std::nullopt;
}

std::optional<Refusal> observe_file_bytes(RequestScope& scope, std::uint64_t total, std::string_view data, bool staged)
{
    return first_refusal(scope, [&](BodyObserver& observer) { return observer.on_file_bytes(total, data, staged); });
}

std::optional<Refusal> observe_body_bytes(RequestScope& scope, std::string_view data)
{
    return first_refusal(scope, [&](BodyObserver& observer) { return observer.on_body_bytes(data); });
}

bool keep_reading(RequestScope& scope, std::uint64_t body_bytes)
{
    for (auto& observer : scope.observers)
        if (!observer->keep_reading(body_bytes))
            return false;
    return true;
}

bool wants_digest(const RequestScope& scope)
{
    for (const auto& observer : scope.observers)
        if (observer->wants_digest())
            return true;
    return false;
}

std::optional<Refusal> observe_device(RequestScope& scope, const std::string& device_id)
{
    // Stored before asking, so a refused request's outcome still names its device.
    scope.device_id = device_id;
    return first_refusal(scope, [&](BodyObserver& observer) { return observer.on_device(device_id); });
}
