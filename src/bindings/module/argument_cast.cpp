// ArgumentTypeError (a TypeError and a RuntimeError): raised when a Python
// argument cannot become the engine value a call expects.
#include "module/argument_cast.hpp"

namespace zelmarik::pybind {

namespace {

PyObject* argument_type_error() {
    // Made once, with the interpreter lock held; lives as long as the process.
    static PyObject* cls = [] {
        PyObject* bases = PyTuple_Pack(2, PyExc_TypeError, PyExc_RuntimeError);
        if (bases == nullptr) throw_python_failure();
        PyObject* made = PyErr_NewException("zelmarik_engine._zelmarik.ArgumentTypeError", bases, nullptr);
        Py_DECREF(bases);
        if (made == nullptr) throw_python_failure();
        return made;
    }();
    return cls;
}

}  // namespace

void raise_argument_type(py::handle value, const char* expected, const char* where) {
    const std::string given = py::str(py::type::handle_of(value)).cast<std::string>();
    const std::string name = py::str(py::type::handle_of(value).attr("__name__")).cast<std::string>();
    const std::string text = "Unable to cast Python instance of type " + given + " to C++ type '" + expected +
                             "': " + where + " must be a " + expected + ", got " + name;
    PyErr_SetString(argument_type_error(), text.c_str());
    throw_python_failure();
}

}  // namespace zelmarik::pybind
