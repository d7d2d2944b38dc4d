#include "pipeline.h"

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
    for (const auto& [name, check] : head_checks_)
        if (std::optional<HeadRefusal> refused = check(head, scope))
            return refused;
    return std::nullopt;
}

void Pipeline::observe(const Outcome& outcome) const noexcept
{
    for (const auto& [name, observer] : outcome_observers_) {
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
    for (const auto& [name, check] : head_checks_)
        out += " " + name + (&check == &head_checks_.back().second ? "" : ",");
    out += "; outcome:";
    for (const auto& [name, observer] : outcome_observers_)
        out += " " + name + (&observer == &outcome_observers_.back().second ? "" : ",");
    return out;
}

std::optional<Refusal> observe_field(RequestScope& scope, const std::string& name, const std::string& value)
{
    for (auto& observer : scope.observers)
        if (std::optional<Refusal> refused = observer->on_field(name, value))
            return refused;
    return std::nullopt;
}

std::optional<Refusal> observe_file_bytes(RequestScope& scope, std::uint64_t total, std::string_view data, bool staged)
{
    for (auto& observer : scope.observers)
        if (std::optional<Refusal> refused = observer->on_file_bytes(total, data, staged))
            return refused;
    return std::nullopt;
}

std::optional<Refusal> observe_body_bytes(RequestScope& scope, std::string_view data)
{
    for (auto& observer : scope.observers)
        if (std::optional<Refusal> refused = observer->on_body_bytes(data))
            return refused;
    return std::nullopt;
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
    for (auto& observer : scope.observers)
        if (std::optional<Refusal> refused = observer->on_device(device_id))
            return refused;
    return std::nullopt;
}
