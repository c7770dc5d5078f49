#pragma once
// GraphEngine methods of resumption and thread state (engine/graph_resume.cpp),
// registered by register_graph_engine at their places in the class.
#include <memory>

#include <pybind11/pybind11.h>

#include <zelmarik/graph/engine.hpp>

namespace zelmarik::pybind {

namespace py = ::pybind11;

using GraphEngineClass = py::class_<graph::GraphEngine, std::shared_ptr<graph::GraphEngine>>;

void register_resume_methods(GraphEngineClass& cls);           // resume, resume_from
void register_thread_state_methods(GraphEngineClass& cls);     // get_state .. fork
void register_checkpoint_store_setter(GraphEngineClass& cls);  // set_checkpoint_store

}  // namespace zelmarik::pybind
