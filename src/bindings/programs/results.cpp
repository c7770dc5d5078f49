// ProgramResult and ProgramHandle.
#include <pybind11/stl.h>

#include <zelmarik/program/handle.hpp>
#include <zelmarik/program/results.hpp>

#include "module/convert.hpp"
#include "programs/register.hpp"
#include "module/signal_checks.hpp"
#include "module/thread_state.hpp"

namespace zelmarik::pybind {

using program::ProgramHandle;
using program::ProgramResult;

// Binds the run result and the run handle. Each result property calls the C++ accessor when it is
// read, and output and failure are converted into new Python objects on every read.
void register_program_results(py::module_& m) {
    // parse is static and takes its text as a positional-only argument. No constructor is bound,
    // so Python gets results from parse, run or a handle.
    py::class_<ProgramResult>(m, "ProgramResult",
        "How a program run ended: its status, output or failure, and what it used.")
        .def_static("parse", [](std::string_view text) { return ProgramResult::parse(text); }, py::arg("text"), py::pos_only())
        .def_property_readonly("id", [](const ProgramResult& r) { return r.id(); })
        .def_property_readonly("status", [](const ProgramResult& r) { return r.status(); })
        .def_property_readonly("run_id", [](const ProgramResult& r) { return r.run_id(); })
        .def_property_readonly("program_version_id", [](const ProgramResult& r) { return r.program_version_id(); })
        .def_property_readonly("output", [](const ProgramResult& r) { return json_to_python(r.output()); })
        .def_property_readonly("usage", [](const ProgramResult& r) { return r.usage(); })
        .def_property_readonly("remaining_budget", [](const ProgramResult& r) { return r.remaining_budget(); })
        .def_property_readonly("execution_trace", [](const ProgramResult& r) { return r.execution_trace(); })
        .def_property_readonly("failure",
                               [](const ProgramResult& r) -> py::object {
                                   // Checked for emptiness: a run with no failure yields None, and
                                   // otherwise a new dict is built.
                                   auto f = r.failure();
                                   if (!f) return py::none();
                                   py::dict d;
                                   // The string fields are copied one by one into a dict with six
                                   // keys.
                                   d["code"] = py::str(f->code);
                                   d["message"] = py::str(f->message);
                                   d["operation_id"] = py::str(f->operation_id);
                                   d["core_node"] = py::str(f->core_node);
                                   d["attempts"] = py::int_(f->attempts);
                                   // The witness is arbitrary JSON, so it goes through
                                   // json_to_python and arrives as nested dicts, lists and
                                   // scalars.
                                   d["witness"] = json_to_python(f->witness);
                                   return d;
                               })
        .def("serialize_canonical", [](const ProgramResult& r) { return r.serialize_canonical(); });

    // No constructor is bound; handles come from LocalProgramHost.start or resume. In wait(), h is
    // const but cancel() is not, so the cancel callback that Ctrl-C triggers holds its own mutable
    // copy of the handle.
    py::class_<ProgramHandle>(m, "ProgramHandle",
        "A program run started with LocalProgramHost.start(): wait for it, read its state, or cancel it.")
        .def_property_readonly("run_id", [](const ProgramHandle& h) { return h.run_id(); })
        .def_property_readonly("program_version_id", [](const ProgramHandle& h) { return h.program_version_id(); })
        .def_property_readonly("attempt", [](const ProgramHandle& h) { return h.attempt(); })
        .def("cancel", [](ProgramHandle& h) { return h.cancel(); })
        .def("wait", [](const ProgramHandle& h) {
            // Ctrl-C on the main thread cancels the run through its handle.
            return wait_answering_signals([&h](std::chrono::milliseconds t) { return h.wait_for(t); },
                                          [h = ProgramHandle(h)]() mutable { h.cancel(); });
        })
        .def("try_result", [](const ProgramHandle& h) { return h.try_result(); });
}

}  // namespace zelmarik::pybind
