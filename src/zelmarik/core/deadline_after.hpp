#pragma once
// deadline_after(): the time point a wait of a given length ends at, held to
// the clock's end of time when the length runs past it (a limit of 2^63 ns
// or more means "never", not a time point in the past).
#include <chrono>

namespace zelmarik {

// Now plus `length` on the steady clock; time_point::max() when that sum
// would not fit. A negative length counts as none.
template <class Rep, class Period>
std::chrono::steady_clock::time_point deadline_after(std::chrono::duration<Rep, Period> length) {
    using Clock = std::chrono::steady_clock;
    const auto now = Clock::now();
    if (length <= length.zero()) return now;
    // Compared in the caller's unit, truncated, so that neither side is
    // converted into a unit it overflows.
    const auto room = std::chrono::duration_cast<std::chrono::duration<Rep, Period>>(Clock::time_point::max() - now);
    if (length >= room) return Clock::time_point::max();
    return now + std::chrono::duration_cast<Clock::duration>(length);
}

}  // namespace zelmarik
