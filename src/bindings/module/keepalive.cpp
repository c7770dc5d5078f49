// Shared handles to Python objects that engine threads may drop at any time:
// released under the interpreter lock, abandoned once the interpreter is gone.
#include "module/keepalive.hpp"

#include "module/thread_state.hpp"

namespace zelmarik::pybind {

bool interpreter_alive() noexcept {
    return Py_IsInitialized() != 0 && _Py_IsFinalizing() == 0;
}

namespace {

template <typename T>
void release_cell(T* cell) noexcept {
    if (cell == nullptr) return;
    if (!interpreter_alive()) {
        // The interpreter is gone or going: abandon the reference with it.
        (void)cell->release();
        delete cell;
        return;
    }
    PythonLock lock;  // parks rather than take the lock once the interpreter finalises
    delete cell;
}

}  // namespace

void release_held_py_object(py::object* cell) noexcept { release_cell(cell); }
void release_py_function(py::function* cell) noexcept { release_cell(cell); }

PyHandle hold_py(py::object obj) {
    return std::shared_ptr<py::object>(new py::object(std::move(obj)), &release_held_py_object);
}

PyFunctionHandle hold_py_function(py::function fn) {
    return std::shared_ptr<py::function>(new py::function(std::move(fn)), &release_py_function);
}

}  // namespace zelmarik::pybind
