// HookPredicate and HookInputMapper: mutable records; nested records read as
// views that keep their holder alive.
#include <zelmarik/hooks/definitions.hpp>

#include "hooks/register.hpp"
#include "module/convert.hpp"

namespace zelmarik::pybind {

namespace {

// Deep copies of the predicates in a sequence (or drained iterable); the
// caller replaces the children only after every item converted.
std::vector<HookPredicate> predicates_from_python(py::handle value) {
    if (value.is_none() || py::isinstance<py::str>(value) || py::isinstance<py::bytes>(value) ||
        py::isinstance<py::dict>(value) || py::isinstance<py::bytearray>(value))
        throw py::type_error("children must be a sequence of HookPredicate");
    py::object items = py::reinterpret_borrow<py::object>(value);
    if (!PySequence_Check(value.ptr())) {
        if (!py::hasattr(value, "__iter__")) throw py::type_error("children must be a sequence of HookPredicate");
        items = py::tuple(py::iter(value));
    }
    py::sequence seq = py::reinterpret_borrow<py::sequence>(items);
    std::vector<HookPredicate> out;
    out.reserve(seq.size());
    for (py::handle item : seq) {
        if (!py::isinstance<HookPredicate>(item)) throw py::type_error("children items must be HookPredicate");
        out.push_back(item.cast<const HookPredicate&>());
    }
    return out;
}

}  // namespace

std::string hook_text_from_python(py::handle value) {
    if (PyUnicode_Check(value.ptr())) {
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
        if (data == nullptr) {
            PyErr_Clear();
            throw py::type_error("text has no UTF-8 encoding");
        }
        return std::string(data, static_cast<std::size_t>(size));
    }
    if (PyBytes_Check(value.ptr())) return std::string(PyBytes_AS_STRING(value.ptr()), PyBytes_GET_SIZE(value.ptr()));
    if (PyByteArray_Check(value.ptr()))
        return std::string(PyByteArray_AS_STRING(value.ptr()), PyByteArray_GET_SIZE(value.ptr()));
    throw py::type_error("expected str, bytes or bytearray");
}

void register_hook_records(py::module_& m) {
    py::class_<HookPredicate>(m, "HookPredicate")
        .def(py::init<>())
        .def_readwrite("kind", &HookPredicate::kind)
        .def_readwrite("field", &HookPredicate::field)
        .def_readwrite("pointer", &HookPredicate::pointer)
        .def_property(
            "value", [](const HookPredicate& p) { return json_to_python(p.value); },
            [](HookPredicate& p, py::handle v) { p.value = python_to_json(v); })
        .def_property(
            "children",
            [](py::object self) {
                auto& p = self.cast<HookPredicate&>();
                py::list out;
                for (auto& child : p.children)
                    out.append(py::cast(&child, py::return_value_policy::reference_internal, self));
                return out;
            },
            [](HookPredicate& p, py::handle v) {
                auto children = predicates_from_python(v);
                p.children = std::move(children);
            });

    py::class_<HookInputMapper>(m, "HookInputMapper")
        .def(py::init<>())
        .def_readwrite("kind", &HookInputMapper::kind)
        .def_readwrite("json_pointer", &HookInputMapper::json_pointer)
        .def_property(
            "value_template", [](const HookInputMapper& m) { return json_to_python(m.value_template); },
            [](HookInputMapper& m, py::handle v) { m.value_template = python_to_json(v); })
        .def_readwrite("host_mapper_id", &HookInputMapper::host_mapper_id);
}

}  // namespace zelmarik::pybind
