#pragma once
// File-system path arguments: a str, bytes or any os.PathLike (pathlib.Path)
// is accepted where the engine takes a path, read through os.fspath(); bytes
// are decoded with the file-system encoding. Anything else is the binding
// library's TypeError for incompatible arguments.
#include <string>

#include "module/pybind11_checked.hpp"

namespace zelmarik::pybind {

struct FsPath {
    std::string value;
};

}  // namespace zelmarik::pybind

namespace pybind11::detail {

template <>
struct type_caster<zelmarik::pybind::FsPath> {
    PYBIND11_TYPE_CASTER(zelmarik::pybind::FsPath, const_name("str | os.PathLike"));

    bool load(handle src, bool) {
        if (!src) return false;
        if (!PyUnicode_Check(src.ptr()) && !PyBytes_Check(src.ptr()) &&
            !PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(src.ptr())), "__fspath__")) {
            return false;
        }
        object path = reinterpret_steal<object>(PyOS_FSPath(src.ptr()));
        if (!path) ::zelmarik::pybind::throw_python_failure();
        if (PyBytes_Check(path.ptr())) {
            path = reinterpret_steal<object>(PyUnicode_DecodeFSDefault(PyBytes_AS_STRING(path.ptr())));
            if (!path) ::zelmarik::pybind::throw_python_failure();
        }
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(path.ptr(), &size);
        if (text == nullptr) ::zelmarik::pybind::throw_python_failure();
        value.value.assign(text, static_cast<std::size_t>(size));
        return true;
    }
};

}  // namespace pybind11::detail
