// Clean-up that runs when a scope is left, by return or by exception,
// unless the work it undoes was kept: the one way to say "if this goes
// wrong, take back what was made" instead of catching and rethrowing.
#pragma once

#include <utility>

template <class Undo>
class ScopeExit {
public:
    explicit ScopeExit(Undo undo) : undo_(std::move(undo)) {}
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;
    ~ScopeExit()
    {
        if (armed_)
            undo_();
    }
    // What was made is kept: the clean-up does not run.
    void dismiss() { armed_ = false; }

private:
    Undo undo_;
    bool armed_ = true;
};

// auto undo = on_exit([&] { ::unlink(temp.c_str()); }); ... undo.dismiss();
template <class Undo>
[[nodiscard]] ScopeExit<Undo> on_exit(Undo undo)
{
    return ScopeExit<Undo>(std::move(undo));
}
