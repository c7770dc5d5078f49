// Masking of configured secrets in a Python error: its arguments (strings
// nested in tuples, lists and dicts too), its notes, its attributes (an
// OSError's filename, what a __str__ formats), then what str() shows; for
// the exception, its __cause__ and __context__ chain and the members of an
// exception group.
#include "runtime_context/python_error_masking.hpp"

#include <unordered_set>

#include <zelmarik/core/redact.hpp>

#include "module/thread_state.hpp"

namespace zelmarik::pybind {

namespace {

constexpr std::size_t kUnlockedBytes = 64 * 1024;  // a text this long is masked without the lock
constexpr int kMaxDepth = 32;                       // containers within containers looked into
constexpr std::size_t kMaxValues = 100000;          // values looked at per error
constexpr std::size_t kMaxExceptions = 64;          // exceptions of a chain masked

// The attributes that built-in exceptions format into their text from
// fields of their own rather than from args.
constexpr const char* kBuiltinTextAttributes[] = {"strerror", "filename", "filename2", "reason", "encoding",
                                                  "msg",      "text",     "name",      "path"};

class Masking {
public:
    explicit Masking(const std::vector<std::string>& secrets) : mask_(secrets) {}

    void exception(py::handle root) {
        if (mask_.empty()) return;
        std::vector<py::object> todo{py::reinterpret_borrow<py::object>(root)};
        std::unordered_set<PyObject*> seen;
        while (!todo.empty() && seen.size() < kMaxExceptions) {
            py::object x = std::move(todo.back());
            todo.pop_back();
            if (!PyExceptionInstance_Check(x.ptr()) || !seen.insert(x.ptr()).second) continue;
            members(x);
            shown_text(x);
            for (const char* link : {"__context__", "__cause__"}) {
                py::object next = attribute(x, link);
                if (next && !next.is_none()) todo.push_back(std::move(next));
            }
            if (PyObject_TypeCheck(x.ptr(), reinterpret_cast<PyTypeObject*>(PyExc_BaseExceptionGroup))) {
                py::object group = attribute(x, "exceptions");
                if (group && PyTuple_Check(group.ptr())) {
                    for (py::handle member : group) todo.push_back(py::reinterpret_borrow<py::object>(member));
                }
            }
        }
    }

private:
    // The masked form of a text (UTF-8 bytes); long ones without the lock.
    std::string masked(const std::string& text) const {
        if (text.size() < kUnlockedBytes) return mask_.apply(text);
        LockReleased unlocked;
        return mask_.apply(text);
    }

    // A str or bytes masked (a new object), or null when it shows no secret.
    py::object text(py::handle value) const {
        const bool is_str = PyUnicode_Check(value.ptr());
        py::object bytes = is_str ? py::reinterpret_steal<py::object>(
                                        PyUnicode_AsEncodedString(value.ptr(), "utf-8", "surrogatepass"))
                                  : py::reinterpret_borrow<py::object>(value);
        if (!bytes) throw py::error_already_set();
        std::string original(PyBytes_AS_STRING(bytes.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr())));
        bytes = py::object();
        std::string out = masked(original);
        if (out == original) return py::object();
        PyObject* result = is_str ? PyUnicode_DecodeUTF8(out.data(), static_cast<Py_ssize_t>(out.size()), "surrogatepass")
                                  : PyBytes_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size()));
        if (result == nullptr) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(result);
    }

    // `value` with every str and bytes in it masked (in tuples, lists and
    // dicts, keys too): a new object, or null when nothing in it shows a
    // secret. Other objects are left as they are.
    py::object deep(py::handle value, int depth) {
        if (values_ >= kMaxValues || depth > kMaxDepth) return py::object();
        ++values_;
        if (PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr())) return text(value);
        const bool tuple = PyTuple_CheckExact(value.ptr()), list = PyList_CheckExact(value.ptr());
        if (tuple || list) {
            py::list items = py::reinterpret_steal<py::list>(PySequence_List(value.ptr()));  // held, as for a dict
            if (!items) throw py::error_already_set();
            bool changed = false;
            for (std::size_t i = 0; i < items.size(); ++i) {
                if (py::object m = deep(items[i], depth + 1)) {
                    items[i] = m;
                    changed = true;
                }
            }
            if (!changed) return py::object();
            return tuple ? py::object(py::tuple(items)) : py::object(items);
        }
        if (PyDict_CheckExact(value.ptr())) {
            // Walked as a list of its items, each held: masking a long text
            // lets go of the lock, and another thread may change the dict.
            py::list items = py::reinterpret_steal<py::list>(PyDict_Items(value.ptr()));
            if (!items) throw py::error_already_set();
            py::dict out;
            bool changed = false;
            for (py::handle item : items) {
                py::handle k = PyTuple_GET_ITEM(item.ptr(), 0), v = PyTuple_GET_ITEM(item.ptr(), 1);
                py::object mk = deep(k, depth + 1), mv = deep(v, depth + 1);
                changed = changed || mk || mv;
                out[mk ? mk : py::reinterpret_borrow<py::object>(k)] = mv ? mv : py::reinterpret_borrow<py::object>(v);
            }
            return changed ? py::object(out) : py::object();
        }
        return py::object();
    }

    static py::object attribute(py::handle x, const char* name) {
        PyObject* v = PyObject_GetAttrString(x.ptr(), name);
        if (v == nullptr) PyErr_Clear();
        return py::reinterpret_steal<py::object>(v);
    }

    // Sets x.<name> to the masked form of its value, when that differs.
    void mask_attribute(py::handle x, const char* name) {
        py::object value = attribute(x, name);
        if (!value || value.is_none()) return;
        try {
            if (py::object m = deep(value, 0)) {
                if (PyObject_SetAttrString(x.ptr(), name, m.ptr()) != 0) PyErr_Clear();
            }
        } catch (py::error_already_set&) {
        }
    }

    // What the exception's text is made of.
    void members(py::handle x) {
        mask_attribute(x, "args");
        mask_attribute(x, "__notes__");
        for (const char* name : kBuiltinTextAttributes) {
            if (PyObject_HasAttrString(x.ptr(), name)) mask_attribute(x, name);
            PyErr_Clear();
        }
        py::object dict = attribute(x, "__dict__");
        if (!dict || !PyDict_Check(dict.ptr())) return;
        py::list keys = py::reinterpret_steal<py::list>(PyDict_Keys(dict.ptr()));
        if (!keys) {
            PyErr_Clear();
            return;
        }
        for (py::handle key : keys) {
            PyObject* value = PyDict_GetItemWithError(dict.ptr(), key.ptr());  // borrowed
            if (value == nullptr) {
                PyErr_Clear();
                continue;
            }
            try {
                py::object keep = py::reinterpret_borrow<py::object>(value);
                if (py::object m = deep(keep, 0)) {
                    if (PyDict_SetItem(dict.ptr(), key.ptr(), m.ptr()) != 0) PyErr_Clear();
                }
            } catch (py::error_already_set&) {
            }
        }
    }

    // What str() shows after the members are masked; an exception whose
    // __str__ still shows a secret (it formats something else) shows its
    // masked text instead: as its only argument, through a subclass of its
    // class that shows its arguments (a class defined in Python), or as
    // its arguments alone (a built-in one).
    void shown_text(py::handle x) {
        PyObject* shown = PyObject_Str(x.ptr());
        if (shown == nullptr) {
            PyErr_Clear();
            return;
        }
        py::object m;
        try {
            m = text(py::reinterpret_steal<py::object>(shown));
        } catch (py::error_already_set&) {
            return;
        }
        if (!m) return;
        try {
            py::setattr(x, "args", py::make_tuple(m));
            PyTypeObject* type = Py_TYPE(x.ptr());
            if ((type->tp_flags & Py_TPFLAGS_HEAPTYPE) != 0 && (type->tp_flags & Py_TPFLAGS_IMMUTABLETYPE) == 0) {
                py::handle cls(reinterpret_cast<PyObject*>(type));
                py::dict body;
                body["__str__"] = py::handle(PyExc_BaseException).attr("__str__");
                body["__slots__"] = py::tuple();
                body["__module__"] = cls.attr("__module__");
                body["__qualname__"] = cls.attr("__qualname__");
                py::object masked_cls = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))(
                    cls.attr("__name__"), py::make_tuple(cls), body);
                py::setattr(x, "__class__", masked_cls);
            }
        } catch (py::error_already_set&) {
        }
    }

    const SecretMask mask_;
    std::size_t values_ = 0;
};

}  // namespace

void mask_python_exception(py::handle exception, const std::vector<std::string>& secrets) {
    Masking(secrets).exception(exception);
}

}  // namespace zelmarik::pybind
