// Python objects to engine values and back, bounded in nesting depth; dicts keep
// their order. Callers hold the interpreter lock.
#include "module/convert.hpp"
#include "module/view_access.hpp"

#include <string>
#include <string_view>
#include <unordered_map>

namespace zelmarik::pybind {

namespace {

[[noreturn]] void throw_depth_error() {
    throw py::value_error("zelmarik: value nesting exceeds the conversion depth limit of " +
                          std::to_string(kMaxConversionDepth) +
                          " (is the value self-containing?)");
}

[[noreturn]] void throw_cast_error(py::handle obj) {
    PyErr_Clear();
    throw py::cast_error("Unable to cast Python instance of type " +
                         py::str(py::type::handle_of(obj)).cast<std::string>() +
                         " to C++ type '?' (#define PYBIND11_DETAILED_ERROR_MESSAGES or compile in "
                         "debug mode for details)");
}

// UTF-8 text of a str object; the cast error when it holds a lone surrogate.
std::string_view utf8_of(PyObject* s, py::handle owner_for_error) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(s, &size);
    if (data == nullptr) throw_cast_error(owner_for_error);
    return {data, static_cast<std::size_t>(size)};
}

// str() of an arbitrary object as UTF-8.
std::string str_text(py::handle obj) {
    PyObject* s = PyObject_Str(obj.ptr());
    if (s == nullptr) throw py::error_already_set();
    py::object owned = py::reinterpret_steal<py::object>(s);
    return std::string(utf8_of(s, obj));
}

json to_json(py::handle obj, int depth);

json dict_to_json(py::handle obj, int depth) {
    json result = json::object();
    auto& members = static_cast<json::object_t::Container&>(result.get_ref<json::object_t&>());
    members.reserve(static_cast<std::size_t>(PyDict_Size(obj.ptr())));
    // Exact str keys of one dict cannot collide, so they are appended without a
    // look-up. Only once a key goes through str() can two keys share a text;
    // from then on an index finds the member to replace.
    std::unordered_map<std::string, std::size_t>* index = nullptr;
    std::unordered_map<std::string, std::size_t> index_storage;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(obj.ptr(), &pos, &key, &value)) {
        // Hold both: converting a value may run Python code that mutates the dict.
        py::object key_ref = py::reinterpret_borrow<py::object>(key);
        py::object value_ref = py::reinterpret_borrow<py::object>(value);
        std::string text;
        const bool exact_str = PyUnicode_CheckExact(key);
        if (exact_str) {
            text = std::string(utf8_of(key, key_ref));
        } else {
            text = str_text(key_ref);
        }
        json converted = to_json(value_ref, depth + 1);
        if (!exact_str && index == nullptr) {
            index = &index_storage;
            index->reserve(members.size() * 2 + 8);
            for (std::size_t i = 0; i < members.size(); ++i) index->emplace(members[i].first, i);
        }
        if (index != nullptr) {
            auto found = index->find(text);
            if (found != index->end()) {
                members[found->second].second = std::move(converted);
                continue;
            }
            index->emplace(text, members.size());
        }
        members.emplace_back(std::move(text), std::move(converted));
    }
    return result;
}

json sequence_to_json(py::handle obj, int depth) {
    json result = json::array();
    auto& items = result.get_ref<json::array_t&>();
    if (PyList_CheckExact(obj.ptr()) || PyTuple_CheckExact(obj.ptr())) {
        // Built-in list and tuple iterate their own items; no __iter__ to honour.
        const bool is_list = PyList_CheckExact(obj.ptr());
        Py_ssize_t n = is_list ? PyList_GET_SIZE(obj.ptr()) : PyTuple_GET_SIZE(obj.ptr());
        items.reserve(static_cast<std::size_t>(n));
        for (Py_ssize_t i = 0;; ++i) {
            // Re-read the size: converting an item may shrink a list.
            n = is_list ? PyList_GET_SIZE(obj.ptr()) : PyTuple_GET_SIZE(obj.ptr());
            if (i >= n) break;
            py::object item = py::reinterpret_borrow<py::object>(
                is_list ? PyList_GET_ITEM(obj.ptr(), i) : PyTuple_GET_ITEM(obj.ptr(), i));
            items.push_back(to_json(item, depth + 1));
        }
        return result;
    }
    PyObject* it = PyObject_GetIter(obj.ptr());
    if (it == nullptr) throw py::error_already_set();
    py::object iter = py::reinterpret_steal<py::object>(it);
    while (PyObject* next = PyIter_Next(it)) {
        py::object item = py::reinterpret_steal<py::object>(next);
        items.push_back(to_json(item, depth + 1));
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return result;
}

json int_to_json(py::handle obj) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(obj.ptr(), &overflow);
    if (overflow == 0) {
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        return json(static_cast<std::int64_t>(v));
    }
    double d = PyLong_AsDouble(obj.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw_cast_error(obj);
    return json(d);
}

json to_json(py::handle obj, int depth) {
    PyObject* p = obj.ptr();
    if (p == Py_None) return json(nullptr);
    if (Py_IS_TYPE(p, &PyBool_Type)) return json(p == Py_True);
    if (PyLong_Check(p)) return int_to_json(obj);
    if (PyFloat_Check(p)) return json(PyFloat_AS_DOUBLE(p));
    if (PyUnicode_Check(p)) return json(std::string(utf8_of(p, obj)));
    if (depth >= kMaxConversionDepth) throw_depth_error();
    if (PyDict_Check(p)) return dict_to_json(obj, depth);
    if (PyList_Check(p) || PyTuple_Check(p)) return sequence_to_json(obj, depth);
    return json(str_text(obj));
}

py::object to_python(const json& value, int depth) {
    switch (value.type()) {
        case json::value_t::null:
            return py::none();
        case json::value_t::boolean:
            return py::bool_(value.get<bool>());
        case json::value_t::number_unsigned: {
            PyObject* r = PyLong_FromUnsignedLongLong(value.get<std::uint64_t>());
            if (r == nullptr) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(r);
        }
        case json::value_t::number_integer: {
            PyObject* r = PyLong_FromLongLong(value.get<std::int64_t>());
            if (r == nullptr) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(r);
        }
        case json::value_t::number_float: {
            PyObject* r = PyFloat_FromDouble(value.get<double>());
            if (r == nullptr) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(r);
        }
        case json::value_t::string: {
            const auto& s = value.get_ref<const std::string&>();
            PyObject* r = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "strict");
            if (r == nullptr) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(r);
        }
        case json::value_t::array: {
            if (depth >= kMaxConversionDepth) throw_depth_error();
            const auto& items = value.get_ref<const json::array_t&>();
            PyObject* list = PyList_New(static_cast<Py_ssize_t>(items.size()));
            if (list == nullptr) throw py::error_already_set();
            py::object result = py::reinterpret_steal<py::object>(list);
            Py_ssize_t i = 0;
            for (const auto& item : items) {
                PyList_SET_ITEM(list, i++, to_python(item, depth + 1).release().ptr());
            }
            return result;
        }
        case json::value_t::object: {
            if (depth >= kMaxConversionDepth) throw_depth_error();
            const auto& members = value.get_ref<const json::object_t&>();
            // Sized up front: a large object fills the dict without resizes.
            PyObject* dict = _PyDict_NewPresized(static_cast<Py_ssize_t>(members.size()));
            if (dict == nullptr) throw py::error_already_set();
            py::object result = py::reinterpret_steal<py::object>(dict);
            for (const auto& [key, member] : members) {
                py::object v = to_python(member, depth + 1);
                PyObject* k = PyUnicode_DecodeUTF8(key.data(), static_cast<Py_ssize_t>(key.size()), "strict");
                if (k == nullptr) throw py::error_already_set();
                py::object key_obj = py::reinterpret_steal<py::object>(k);
                if (PyDict_SetItem(dict, k, v.ptr()) != 0) throw py::error_already_set();
            }
            return result;
        }
        default:
            return py::none();
    }
}

}  // namespace

json python_to_json(py::handle obj) { return to_json(obj, 0); }

py::object json_to_python(const json& value) {
    // `value` may be a member of a record Python can replace (module/view_access.hpp).
    CollectorPaused paused;
    return to_python(value, 0);
}

}  // namespace zelmarik::pybind
