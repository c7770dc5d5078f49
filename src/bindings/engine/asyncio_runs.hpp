#pragma once
// The awaitable runs of GraphEngine (run_async, run_stream_async, resume_async),
// registered on the engine's Python class.
#include <memory>

#include "module/pybind11_checked.hpp"

#include <zelmarik/core/engine/engine.hpp>

namespace zelmarik::pybind {

namespace py = ::pybind11;

// GraphEngine.run_async, run_stream_async and resume_async (engine/asyncio_runs.cpp).
void register_async_runs(py::class_<graph::GraphEngine, std::shared_ptr<graph::GraphEngine>>& cls);

}  // namespace zelmarik::pybind
