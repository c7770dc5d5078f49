// Masking of configured secrets in a Python error: its arguments (strings
// nested in tuples, lists and dicts too), its notes, its attributes (an
// OSError's filename, what a __str__ formats), then what str() shows; for
// the exception, its __cause__ and __context__ chain (cut where the walk
// ends) and the members of an exception group.
#include "runtime_context/python_error_masking.hpp"

#include <optional>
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

    // With `shown`, sets it to what str() of `root` shows once masked.
    void exception(py::handle root, std::string* shown) {
        if (mask_.empty()) {
            if (shown != nullptr) {
                if (auto t = shown_utf8(root)) *shown = std::move(*t);
            }
            return;
        }
        std::vector<py::object> todo{py::reinterpret_borrow<py::object>(root)};
        std::vector<py::object> held;  // what `seen` points at, alive while it does
        std::unordered_set<PyObject*> seen;
        while (!todo.empty()) {
            py::object x = std::move(todo.back());
            todo.pop_back();
            if (!PyExceptionInstance_Check(x.ptr()) || !seen.insert(x.ptr()).second) continue;
            held.push_back(x);
            members(x);
            shown_text(x, x.ptr() == root.ptr() ? shown : nullptr);
            // A chain longer than the walk goes is cut where the walk ends:
            // nothing left unmasked is shown.
            for (const char* link : {"__context__", "__cause__"}) {
                py::object next = attribute(x, link);
                if (!next || next.is_none() || seen.count(next.ptr()) != 0) continue;
                if (seen.size() + todo.size() < kMaxExceptions) {
                    todo.push_back(std::move(next));
                } else {
                    cut(x, link);
                }
            }
            if (PyObject_TypeCheck(x.ptr(), reinterpret_cast<PyTypeObject*>(PyExc_BaseExceptionGroup))) {
                py::object group = attribute(x, "exceptions");
                if (group && PyTuple_Check(group.ptr())) {
                    for (py::handle member : group) {
                        if (seen.size() + todo.size() >= kMaxExceptions) break;
                        todo.push_back(py::reinterpret_borrow<py::object>(member));
                    }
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

    // x.<link> = None, its __suppress_context__ as it was.
    static void cut(py::handle x, const char* link) {
        py::object suppress = attribute(x, "__suppress_context__");
        if (PyObject_SetAttrString(x.ptr(), link, Py_None) != 0) PyErr_Clear();
        if (suppress && PyObject_SetAttrString(x.ptr(), "__suppress_context__", suppress.ptr()) != 0) PyErr_Clear();
    }

    // The UTF-8 bytes of a str (lone surrogates kept as such), or none.
    static std::optional<std::string> utf8(py::handle str) {
        PyObject* bytes = PyUnicode_AsEncodedString(str.ptr(), "utf-8", "surrogatepass");
        if (bytes == nullptr) {
            PyErr_Clear();
            return std::nullopt;
        }
        std::string out(PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)));
        Py_DECREF(bytes);
        return out;
    }

    // str(x) or repr(x) as UTF-8, or none when it fails (its error cleared).
    static std::optional<std::string> shown_utf8(py::handle x, bool as_repr = false) {
        PyObject* shown = as_repr ? PyObject_Repr(x.ptr()) : PyObject_Str(x.ptr());
        if (shown == nullptr) {
            PyErr_Clear();
            return std::nullopt;
        }
        auto out = utf8(shown);
        Py_DECREF(shown);
        return out;
    }

    // What str() and repr() show after the members are masked, each asked
    // once (they may run code of the exception's own, slow or calling back
    // into the engine). An exception that still shows a secret in either
    // (its __str__ or __repr__ formats something else, or an argument's
    // repr differs from its str) shows the masked str() text instead: as its
    // only argument, through a subclass of its class that shows its
    // arguments (a class defined in Python), or as its arguments alone (a
    // built-in one).
    void shown_text(py::handle x, std::string* shown) {
        const std::optional<std::string> str = shown_utf8(x);
        std::string masked_str = str ? masked(*str) : std::string();
        bool leaks = str && masked_str != *str;
        if (!leaks) {
            const std::optional<std::string> repr = shown_utf8(x, true);
            leaks = repr && masked(*repr) != *repr;
        }
        if (shown != nullptr && str) *shown = masked_str;
        if (!leaks) return;
        if (!str) masked_str = "<masked>";
        try {
            PyObject* text = PyUnicode_DecodeUTF8(masked_str.data(), static_cast<Py_ssize_t>(masked_str.size()),
                                                  "surrogatepass");
            if (text == nullptr) throw py::error_already_set();
            py::setattr(x, "args", py::make_tuple(py::reinterpret_steal<py::object>(text)));
            PyTypeObject* type = Py_TYPE(x.ptr());
            if ((type->tp_flags & Py_TPFLAGS_HEAPTYPE) != 0 && (type->tp_flags & Py_TPFLAGS_IMMUTABLETYPE) == 0) {
                py::handle cls(reinterpret_cast<PyObject*>(type));
                py::handle base(PyExc_BaseException);
                py::dict body;
                body["__str__"] = base.attr("__str__");
                body["__repr__"] = base.attr("__repr__");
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

void mask_python_exception(py::handle exception, const std::vector<std::string>& secrets, std::string* shown) {
    Masking(secrets).exception(exception, shown);
}

}  // namespace zelmarik::pybind
