// Python objects to engine values and back, bounded in nesting depth; dicts keep
// their order. Callers hold the interpreter lock; the conversion of a value
// handed over whole lets go of it now and then (see ToPython).
#include "module/convert.hpp"
#include "module/view_access.hpp"

#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>

#include "module/signal_checks.hpp"
#include "module/thread_state.hpp"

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
    PyObject* s = c_call_parking([&] { return PyObject_Str(obj.ptr()); });
    if (s == nullptr) throw_python_failure();
    const parked_object owned(py::reinterpret_steal<py::object>(s));  // a str subclass may have a finalizer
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
        // Hold both: converting a value may run Python code that mutates the
        // dict, after which these may be the last references (dropped the
        // parking way: their finalizers are Python code).
        const parked_object key_ref(py::reinterpret_borrow<py::object>(key));
        const parked_object value_ref(py::reinterpret_borrow<py::object>(value));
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
            const parked_object item(py::reinterpret_borrow<py::object>(
                is_list ? PyList_GET_ITEM(obj.ptr(), i) : PyTuple_GET_ITEM(obj.ptr(), i)));
            items.push_back(to_json(item, depth + 1));
        }
        return result;
    }
    each_item_parking(obj, [&](const py::object& item) { items.push_back(to_json(item, depth + 1)); });
    return result;
}

json int_to_json(py::handle obj) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(obj.ptr(), &overflow);
    if (overflow == 0) {
        if (v == -1 && PyErr_Occurred()) throw_python_failure();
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

// Values converted between two pauses of an owned conversion.
constexpr std::size_t kPauseEvery = 4096;

// Engine value -> Python object. A conversion of a value it owns (Owned)
// frees each part of it once that part is converted, so the engine's copy
// and Python's never both hold the whole value, and pauses every
// kPauseEvery values: the caller's check runs (what it throws ends the
// conversion, as Ctrl-C does) and the interpreter lock is let go for a
// moment, so that other threads run while a large value is converted; no
// list it has not filled yet is within their reach then. A borrowed value is engine storage that
// Python code could change: its conversion never lets go.
template <bool Owned>
class ToPython {
public:
    using Value = std::conditional_t<Owned, json, const json>;

    explicit ToPython(const std::function<void()>* check = nullptr) : check_(check) {}

    py::object convert(Value& value, int depth) {
        if constexpr (Owned) {
            if (++values_ % kPauseEvery == 0) pause();
        }
        switch (value.type()) {
            case json::value_t::null:
                return py::none();
            case json::value_t::boolean:
                return py::bool_(value.template get<bool>());
            case json::value_t::number_unsigned:
                return steal(PyLong_FromUnsignedLongLong(value.template get<std::uint64_t>()));
            case json::value_t::number_integer:
                return steal(PyLong_FromLongLong(value.template get<std::int64_t>()));
            case json::value_t::number_float:
                return steal(PyFloat_FromDouble(value.template get<double>()));
            case json::value_t::string: {
                const auto& s = value.template get_ref<const std::string&>();
                return steal(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "strict"));
            }
            case json::value_t::array: {
                if (depth >= kMaxConversionDepth) throw_depth_error();
                auto& items = value.template get_ref<std::conditional_t<Owned, json::array_t&, const json::array_t&>>();
                py::object result = steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
                PyObject* list = result.ptr();
                // Its slots are empty until filled, and an owned conversion
                // lets go of the lock meanwhile: the list stays out of the
                // collector's lists (gc.get_objects() of another thread)
                // until it is whole.
                if constexpr (Owned) PyObject_GC_UnTrack(list);
                Py_ssize_t i = 0;
                for (auto& item : items) {
                    PyList_SET_ITEM(list, i++, convert(item, depth + 1).release().ptr());
                    if constexpr (Owned) item = nullptr;
                }
                if constexpr (Owned) {
                    release(items);
                    PyObject_GC_Track(list);
                }
                return result;
            }
            case json::value_t::object: {
                if (depth >= kMaxConversionDepth) throw_depth_error();
                auto& members =
                    value.template get_ref<std::conditional_t<Owned, json::object_t&, const json::object_t&>>();
                // Sized up front: a large object fills the dict without resizes.
                py::object result = steal(_PyDict_NewPresized(static_cast<Py_ssize_t>(members.size())));
                for (auto& [key, member] : members) {
                    py::object v = convert(member, depth + 1);
                    py::object k =
                        steal(PyUnicode_DecodeUTF8(key.data(), static_cast<Py_ssize_t>(key.size()), "strict"));
                    if (PyDict_SetItem(result.ptr(), k.ptr(), v.ptr()) != 0) throw_python_failure();
                    if constexpr (Owned) member = nullptr;
                }
                if constexpr (Owned) release(members);
                return result;
            }
            default:
                return py::none();
        }
    }

private:
    static py::object steal(PyObject* made) {
        if (made == nullptr) throw_python_failure();
        return py::reinterpret_steal<py::object>(made);
    }

    // Frees a converted container's emptied slots here, in one sweep: the
    // value's own destructor would first move them all to a work list of
    // its own.
    template <class Slots>
    static void release(Slots& slots) {
        slots.clear();
        slots.shrink_to_fit();
    }

    void pause() {
        if (check_ != nullptr && *check_) (*check_)();
        retake_lock(let_go_of_lock());
        // Ctrl-C ends it too: inside a call scope the handler's exception is
        // raised here, and what is left is freed as on any other stop.
        if (signal_raised()) raise_kept_signal();
    }

    const std::function<void()>* check_;
    std::size_t values_ = 0;
};

}  // namespace

json python_to_json(py::handle obj) { return to_json(obj, 0); }

py::object json_to_python(const json& value) {
    // `value` may be a member of a record Python can replace (module/view_access.hpp).
    CollectorPaused paused;
    return ToPython<false>().convert(value, 0);
}

py::object json_to_python(json&& value, const std::function<void()>& check) {
    json owned = std::move(value);  // freed as it is converted
    try {
        // A call scope: a signal handler's exception (Ctrl-C) ends the
        // conversion at its next pause and is raised.
        return answering_signals([&] { return ToPython<true>(&check).convert(owned, 0); });
    } catch (...) {
        // What was not converted yet (most of an answer past its deadline,
        // say) goes without the lock.
        {
            LockReleased release;
            owned = nullptr;
        }
        throw;
    }
}

}  // namespace zelmarik::pybind
