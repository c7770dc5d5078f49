#pragma once
// GraphEngine methods of resumption and thread state (engine/graph_resume.cpp),
// registered by register_graph_engine at their places in the class.
#include "engine/graph_engine_members.hpp"

namespace zelmarik::pybind {

void register_resume_methods(GraphEngineClass& cls);           // resume, resume_from
void register_thread_state_methods(GraphEngineClass& cls);     // get_state .. fork
void register_checkpoint_store_setter(GraphEngineClass& cls);  // set_checkpoint_store

}  // namespace zelmarik::pybind
