#pragma once
// Runs an io_context on an engine thread until it stops. A handler that
// throws (out of memory, most often: posting a wake-up, a strand's queue)
// does not end the thread, which would end the process: the context goes
// on with the next handler. What that handler had to do is lost: the run
// it served can be left unfinished (docs/engine.md says so).
#include <asio/io_context.hpp>

namespace zelmarik::graph {

inline void serve_context(asio::io_context& context) noexcept {
    for (;;) {
        try {
            context.run();
            return;
        } catch (...) {
        }
    }
}

}  // namespace zelmarik::graph
