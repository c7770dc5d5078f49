// The per-thread mark of a base-class method called through super(); see
// overrides.hpp.
#include "module/overrides.hpp"

namespace zelmarik::pybind::override_detail {

Mark& current_mark() noexcept {
    thread_local Mark mark;
    return mark;
}

py::handle method_frame_self(const char* name) noexcept {
    PyFrameObject* frame = PyEval_GetFrame();  // borrowed
    if (frame == nullptr) return {};
    PyCodeObject* code = PyFrame_GetCode(frame);  // new reference
    PyObject* first = nullptr;
    if (code->co_argcount > 0 && PyUnicode_CompareWithASCIIString(code->co_name, name) == 0) {
        PyObject* locals = PyEval_GetLocals();  // borrowed
        PyObject* varnames = PyCode_GetVarnames(code);
        if (locals != nullptr && varnames != nullptr && PyTuple_GET_SIZE(varnames) > 0) {
            first = PyDict_GetItemWithError(locals, PyTuple_GET_ITEM(varnames, 0));  // borrowed from the frame
        }
        Py_XDECREF(varnames);
        PyErr_Clear();
    }
    Py_DECREF(code);
    return first;
}

}  // namespace zelmarik::pybind::override_detail
