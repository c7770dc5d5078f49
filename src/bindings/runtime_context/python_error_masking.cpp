// Masking of configured secrets in a Python error: its arguments (strings
// nested in tuples, lists and dicts too), its notes, its attributes (an
// OSError's filename, a SystemExit's code, what a __str__ formats), an
// exception group's message, then what str() and repr() show; for the
// exception, its __cause__ and __context__ chain and the members of an
// exception group, walked in the order a traceback prints them, up to a
// bound, and cut where the walk ends. Writes bypass a class's __setattr__;
// an exception that still shows a secret and cannot be changed to show its
// masked text is replaced by a masked copy of the nearest class built into
// Python (docs/runtime-context.md).
//
// The masking runs Python code of the error's own (str(), repr(), attribute
// lookups and writes, a class made, the finalizers of what it drops), and it
// runs while the engine handles the failure, with engine frames around it.
// So every such call is made through c_call_parking, and every reference it
// owns is a parked_object: a forced exit of the thread at interpreter exit
// parks it inside that call, never unwinding through these frames (their
// drops and the lock's release would run without the lock).
#include "runtime_context/python_error_masking.hpp"

#include <optional>
#include <unordered_map>
#include <utility>

#include <zelmarik/core/redact.hpp>

#include "module/thread_state.hpp"

namespace zelmarik::pybind {

// (Named: a unity build puts other files' helpers beside these.)
namespace {
namespace error_masking {

constexpr std::size_t kUnlockedBytes = 64 * 1024;  // a text this long is masked without the lock
constexpr int kMaxDepth = 32;                       // containers within containers looked into
constexpr std::size_t kMaxValues = 100000;          // values looked at per error
constexpr std::size_t kMaxExceptions = 1024;        // exceptions of a chain or group masked

// The attributes that built-in exceptions format into their text from
// fields of their own rather than from args (a SystemExit's code is what an
// uncaught one prints).
constexpr const char* kBuiltinTextAttributes[] = {"strerror", "filename", "filename2", "reason", "encoding", "msg",
                                                  "text",     "name",     "path",      "code"};

PyBaseExceptionObject* fields(py::handle x) { return reinterpret_cast<PyBaseExceptionObject*>(x.ptr()); }

bool is_group(py::handle x) {
    return PyObject_TypeCheck(x.ptr(), reinterpret_cast<PyTypeObject*>(PyExc_BaseExceptionGroup)) != 0;
}

PyBaseExceptionGroupObject* group_fields(py::handle x) {
    return reinterpret_cast<PyBaseExceptionGroupObject*>(x.ptr());
}

// A group's members as except* and a traceback see them (never null).
py::tuple members_of(py::handle group) {
    PyObject* excs = group_fields(group)->excs;
    if (excs == nullptr || !PyTuple_Check(excs)) return py::tuple();
    return py::reinterpret_borrow<py::tuple>(excs);
}

// x.<link> = value (null: None), its __suppress_context__ as it was.
// Through the exception's own fields: no __setattr__ of its class refuses.
void set_link(py::handle x, bool cause, py::handle value) {
    const char suppress = fields(x)->suppress_context;
    PyObject* v = value ? py::reinterpret_borrow<py::object>(value).release().ptr() : nullptr;
    c_call_parking([&] {  // the link it had is dropped
        if (cause) {
            PyException_SetCause(x.ptr(), v);  // steals; sets __suppress_context__
        } else {
            PyException_SetContext(x.ptr(), v);  // steals
        }
        return 0;
    });
    fields(x)->suppress_context = suppress;
}

// x.args = value, through BaseException's own descriptor: neither a
// __setattr__ nor an `args` property of the class stands in the way.
bool set_args(py::handle x, py::handle value) {
    PyObject* descriptor = PyDict_GetItemString(reinterpret_cast<PyTypeObject*>(PyExc_BaseException)->tp_dict, "args");
    if (descriptor == nullptr || Py_TYPE(descriptor)->tp_descr_set == nullptr) return false;
    descrsetfunc set = Py_TYPE(descriptor)->tp_descr_set;
    if (c_call_parking([&] { return set(descriptor, x.ptr(), value.ptr()); }) == 0) return true;  // drops the old args
    PyErr_Clear();
    return false;
}

// x.<name> = value without the class's __setattr__ (as an attribute the
// engine sets on a raised exception); false, its error cleared, when the
// attribute cannot be written at all.
bool write(py::handle x, const char* name, py::handle value) {
    if (std::string_view(name) == "args") return set_args(x, value);
    PyObject* key = PyUnicode_InternFromString(name);
    if (key == nullptr) {
        PyErr_Clear();
        return false;
    }
    const int rc = c_call_parking([&] { return PyObject_GenericSetAttr(x.ptr(), key, value.ptr()); });
    drop_parking(key);
    if (rc == 0) return true;
    PyErr_Clear();
    return false;
}

parked_object attribute(py::handle x, const char* name) {
    PyObject* v = c_call_parking([&] { return PyObject_GetAttrString(x.ptr(), name); });
    if (v == nullptr) PyErr_Clear();
    return py::reinterpret_steal<py::object>(v);
}

bool has_attribute(py::handle x, const char* name) {
    const int has = c_call_parking([&] { return PyObject_HasAttrString(x.ptr(), name); });
    PyErr_Clear();
    return has != 0;
}

// The UTF-8 bytes of a str (lone surrogates kept as such), or none.
std::optional<std::string> utf8(py::handle str) {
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
std::optional<std::string> shown_utf8(py::handle x, bool as_repr = false) {
    PyObject* shown = c_call_parking([&] { return as_repr ? PyObject_Repr(x.ptr()) : PyObject_Str(x.ptr()); });
    if (shown == nullptr) {
        PyErr_Clear();
        return std::nullopt;
    }
    auto out = utf8(shown);
    drop_parking(shown);  // a str subclass may have a finalizer
    return out;
}

py::object decoded(const std::string& text) {
    PyObject* s = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogatepass");
    if (s == nullptr) throw_python_failure();
    return py::reinterpret_steal<py::object>(s);
}

// How an exception was reached from one visited before it.
enum class Link : unsigned char { cause, context, member };

class Masking {
public:
    explicit Masking(const std::vector<std::string>& secrets) : mask_(secrets) {}

    // With `shown`, sets it to what str() of `root` shows once masked.
    // Returns the exception to raise in place of `root`, or null.
    py::object exception(py::handle root, std::string* shown, const std::string* read = nullptr) {
        if (mask_.empty()) {
            if (shown != nullptr) {
                if (read != nullptr) {
                    *shown = *read;
                } else if (auto t = shown_utf8(root)) {
                    *shown = std::move(*t);
                }
            }
            return py::object();
        }
        if (!PyExceptionInstance_Check(root.ptr())) return py::object();
        walk(root);
        // What str() and repr() show, each exception after everything it
        // shows of others (its members): the walk's order reversed.
        parked_object replaced_root;
        for (std::size_t i = visits_.size(); i-- > 0;) {
            apply_member_changes(i);
            parked_object replacement = shown_text(visits_[i].x, i == 0 ? shown : nullptr, i == 0 ? read : nullptr);
            if (!replacement) continue;
            if (i == 0) replaced_root = py::object(replacement);
            for (const From& from : visits_[i].from) relink(i, from, replacement);
        }
        return py::reinterpret_steal<py::object>(replaced_root.release());
    }

private:
    struct From {
        std::size_t parent;
        Link link;
        Py_ssize_t index;  // of a member
    };
    struct Visit {
        parked_object x;
        std::vector<From> from;                                      // where the walk found it
        std::vector<std::pair<Py_ssize_t, parked_object>> changes;  // its members to replace (null: to cut)
    };

    // Every exception reachable from `root` through causes, contexts and
    // group members, depth first in the order a traceback prints them (an
    // exception before what it was raised from or during, those before its
    // members, members in order), masked as it is reached. Past the bound,
    // a link to an exception not reached is cut (None) and a member not
    // reached leaves its group.
    void walk(py::handle root) {
        visit(py::reinterpret_borrow<py::object>(root), std::nullopt);
        struct Frame {
            std::size_t visit;
            Py_ssize_t next = 0;  // 0: cause, 1: context, 2 + i: member i
            parked_object members;  // a tuple
        };
        std::vector<Frame> stack;
        stack.push_back(Frame{0, 0, is_group(root) ? members_of(root) : py::tuple()});
        while (!stack.empty()) {
            const std::size_t parent = stack.back().visit;
            const Py_ssize_t step = stack.back().next++;
            py::handle x = visits_[parent].x;
            parked_object child;
            From from{parent, Link::cause, 0};
            if (step == 0) {
                child = py::reinterpret_steal<py::object>(PyException_GetCause(x.ptr()));
            } else if (step == 1) {
                child = py::reinterpret_steal<py::object>(PyException_GetContext(x.ptr()));
                from.link = Link::context;
            } else if (py::handle members = stack.back().members;
                       step - 2 < PyTuple_GET_SIZE(members.ptr())) {
                from.link = Link::member;
                from.index = step - 2;
                child = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(members.ptr(), from.index));
            } else {
                stack.pop_back();
                continue;
            }
            if (!child || !PyExceptionInstance_Check(child.ptr())) continue;
            if (auto it = index_.find(child.ptr()); it != index_.end()) {
                visits_[it->second].from.push_back(from);
                continue;
            }
            if (visits_.size() >= kMaxExceptions) {
                cut(from);
                continue;
            }
            const std::size_t v = visit(py::object(child), from);
            stack.push_back(Frame{v, 0, is_group(child) ? members_of(child) : py::tuple()});
        }
    }

    std::size_t visit(py::object x, std::optional<From> from) {
        const std::size_t v = visits_.size();
        index_.emplace(x.ptr(), v);
        visits_.push_back(Visit{std::move(x), {}, {}});
        if (from) visits_.back().from.push_back(*from);
        members(visits_.back().x);
        return v;
    }

    void cut(const From& from) {
        Visit& parent = visits_[from.parent];
        if (from.link == Link::member) {
            parent.changes.emplace_back(from.index, py::object());
        } else {
            set_link(parent.x, from.link == Link::cause, py::handle());
        }
    }

    // Where `replacement` takes the place of visit `v`'s exception.
    void relink(std::size_t v, const From& from, const py::object& replacement) {
        Visit& parent = visits_[from.parent];
        if (from.link != Link::member) {
            set_link(parent.x, from.link == Link::cause, replacement);
            return;
        }
        parent.changes.emplace_back(from.index, py::object(replacement));
        // A group already past (found again from one reached later) takes
        // its new member now.
        if (from.parent > v) apply_member_changes(from.parent);
    }

    // A group's members replaced or cut: a new tuple of them, and its
    // arguments (message, members) to match.
    void apply_member_changes(std::size_t v) {
        Visit& visit = visits_[v];
        if (visit.changes.empty()) return;
        // The members cut may go with the old tuple: it is dropped last.
        const parked_object old = members_of(visit.x);
        py::list kept;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(old.ptr()); ++i) {
            py::handle member = PyTuple_GET_ITEM(old.ptr(), i);
            for (const auto& [index, replacement] : visit.changes) {
                if (index == i) member = replacement;
            }
            if (member) kept.append(member);
        }
        py::tuple now(kept);
        visit.changes.clear();  // the replacements are held by `now`
        PyObject* was = std::exchange(group_fields(visit.x)->excs, now.inc_ref().ptr());
        drop_parking(was);
        PyObject* args = fields(visit.x)->args;
        if (args != nullptr && PyTuple_Check(args) && PyTuple_GET_SIZE(args) == 2) {
            py::object listed = PyList_Check(PyTuple_GET_ITEM(args, 1)) ? py::object(py::list(now)) : py::object(now);
            set_args(visit.x, py::make_tuple(py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(args, 0)), listed));
        }
    }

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
        if (!bytes) throw_python_failure();
        std::string original(PyBytes_AS_STRING(bytes.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr())));
        bytes = py::object();
        std::string out = masked(original);
        if (out == original) return py::object();
        if (is_str) return decoded(out);
        PyObject* result = PyBytes_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size()));
        if (result == nullptr) throw_python_failure();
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
            // Held, as for a dict; its items are the container's too.
            const parked_object items = py::reinterpret_steal<py::object>(PySequence_List(value.ptr()));
            if (!items) throw_python_failure();
            bool changed = false;
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
                if (parked_object m = deep(PyList_GET_ITEM(items.ptr(), i), depth + 1)) {
                    PyObject* masked_item = m.release().ptr();
                    // Steals; drops the old item (`value`'s too, unless
                    // another thread changed it while the lock was let go).
                    c_call_parking([&] { return PyList_SetItem(items.ptr(), i, masked_item); });
                    changed = true;
                }
            }
            if (!changed) return py::object();
            if (!tuple) return py::reinterpret_borrow<py::object>(items);
            PyObject* made = PyList_AsTuple(items.ptr());
            if (made == nullptr) throw_python_failure();
            return py::reinterpret_steal<py::object>(made);
        }
        if (PyDict_CheckExact(value.ptr())) {
            // Walked as a list of its items, each held: masking a long text
            // lets go of the lock, and another thread may change the dict.
            const parked_object items = py::reinterpret_steal<py::object>(PyDict_Items(value.ptr()));
            if (!items) throw_python_failure();
            parked_object out = py::reinterpret_steal<py::object>(PyDict_New());
            if (!out) throw_python_failure();
            bool changed = false;
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
                PyObject* item = PyList_GET_ITEM(items.ptr(), i);
                py::handle k = PyTuple_GET_ITEM(item, 0), v = PyTuple_GET_ITEM(item, 1);
                const parked_object mk = deep(k, depth + 1), mv = deep(v, depth + 1);
                changed = changed || mk || mv;
                const py::handle key = mk ? py::handle(mk) : k, val = mv ? py::handle(mv) : v;
                // A key's __hash__ and __eq__ are Python code.
                if (c_call_parking([&] { return PyDict_SetItem(out.ptr(), key.ptr(), val.ptr()); }) != 0) {
                    throw_python_failure();
                }
            }
            if (!changed) return py::object();
            return py::reinterpret_steal<py::object>(out.release());
        }
        return py::object();
    }

    // Sets x.<name> to the masked form of its value, when that differs.
    void mask_attribute(py::handle x, const char* name) {
        const parked_object value = attribute(x, name);
        if (!value || value.is_none()) return;
        try {
            if (const parked_object m = deep(value, 0)) write(x, name, m);
        } catch (py::error_already_set&) {
        }
    }

    // An attribute a built-in exception formats into its text (a
    // SystemExit's code, which an uncaught one prints): a text is masked
    // whatever the values looked at before; another value as deep() masks
    // it, and when its str() still shows a secret (past the bound, or an
    // object formatting one) it is replaced by that text masked.
    void mask_text_attribute(py::handle x, const char* name) {
        parked_object value = attribute(x, name);
        if (!value || value.is_none()) return;
        try {
            if (PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr())) {
                if (const parked_object m = text(value)) write(x, name, m);
                return;
            }
            if (parked_object m = deep(value, 0)) {
                write(x, name, m);
                value = std::move(m);
            }
            if (PyLong_CheckExact(value.ptr()) || PyBool_Check(value.ptr())) return;
            const std::optional<std::string> shown = shown_utf8(value);
            if (!shown) return;
            if (std::string m = masked(*shown); m != *shown) write(x, name, decoded(m));
        } catch (py::error_already_set&) {
            PyErr_Clear();
        }
    }

    // The notes both traceback printers show: each note's str() (a note
    // that is not a str included), or repr() of a __notes__ that is no
    // sequence. When any shows a secret, __notes__ becomes a list of the
    // masked texts; the notes past the bound of notes looked at per error
    // are replaced by one note saying how many were left out.
    void mask_notes(py::handle x) {
        const parked_object notes = attribute(x, "__notes__");
        if (!notes || notes.is_none()) return;
        try {
            std::vector<parked_object> shown;  // what the printers show, note by note, masked
            bool changed = false;
            const bool sequence = PyList_Check(notes.ptr()) || PyTuple_Check(notes.ptr()) ||
                                  (PySequence_Check(notes.ptr()) && !PyUnicode_Check(notes.ptr()) &&
                                   !PyBytes_Check(notes.ptr()));
            if (!sequence) {
                const std::optional<std::string> repr = shown_utf8(notes, true);
                std::string m = repr ? masked(*repr) : std::string("<masked>");
                if (repr && m == *repr) return;
                write(x, "__notes__", py::list(py::make_tuple(decoded(m))));
                return;
            }
            // A sequence of any class: its __len__, __iter__ and items are
            // Python code.
            const parked_object items =
                py::reinterpret_steal<py::object>(c_call_parking([&] { return PySequence_List(notes.ptr()); }));
            if (!items) throw_python_failure();
            changed = !PyList_CheckExact(notes.ptr());
            std::size_t left_out = 0;
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
                py::handle note = PyList_GET_ITEM(items.ptr(), i);
                if (notes_ >= kMaxValues) {
                    ++left_out;
                    continue;
                }
                ++notes_;
                if (PyUnicode_CheckExact(note.ptr())) {
                    if (parked_object m = text(note)) {
                        shown.push_back(std::move(m));
                        changed = true;
                    } else {
                        shown.push_back(py::reinterpret_borrow<py::object>(note));
                    }
                    continue;
                }
                // Printed as its str(): kept when that shows no secret.
                const std::optional<std::string> str = shown_utf8(note);
                std::string m = str ? masked(*str) : std::string("<masked>");
                if (str && m == *str) {
                    shown.push_back(py::reinterpret_borrow<py::object>(note));
                } else {
                    shown.push_back(decoded(m));
                    changed = true;
                }
            }
            if (left_out > 0) {
                shown.push_back(decoded("zelmarik: " + std::to_string(left_out) +
                                        " more notes left out: more than masking looks at"));
                changed = true;
            }
            if (!changed) return;
            const parked_object now = py::reinterpret_steal<py::object>(PyList_New(static_cast<Py_ssize_t>(shown.size())));
            if (!now) throw_python_failure();
            for (std::size_t i = 0; i < shown.size(); ++i) {
                PyList_SET_ITEM(now.ptr(), static_cast<Py_ssize_t>(i), shown[i].release().ptr());  // steals
            }
            if (!write(x, "__notes__", now)) {
                // A class that keeps no attributes of its own: the notes go.
                PyErr_Clear();
            }
        } catch (py::error_already_set&) {
            // Notes that cannot be read: none is shown rather than a secret.
            write(x, "__notes__", py::list());
        }
    }

    // What the exception's text is made of.
    void members(py::handle x) {
        mask_attribute(x, "args");
        mask_notes(x);
        for (const char* name : kBuiltinTextAttributes) {
            if (has_attribute(x, name)) mask_text_attribute(x, name);
        }
        if (is_group(x)) {
            // The message str() and a traceback show: a field of its own,
            // read-only from Python.
            const parked_object message = py::reinterpret_borrow<py::object>(group_fields(x)->msg);
            try {
                if (message && PyUnicode_Check(message.ptr())) {
                    if (parked_object m = text(message)) {
                        drop_parking(std::exchange(group_fields(x)->msg, m.release().ptr()));  // `message` holds it
                    }
                }
            } catch (py::error_already_set&) {
            }
        }
        const parked_object dict = attribute(x, "__dict__");
        if (!dict || !PyDict_Check(dict.ptr())) return;
        const parked_object keys = py::reinterpret_steal<py::object>(PyDict_Keys(dict.ptr()));
        if (!keys) {
            PyErr_Clear();
            return;
        }
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.ptr()); ++i) {
            py::handle key = PyList_GET_ITEM(keys.ptr(), i);
            // A key's __eq__ is Python code; so is the finalizer of a value replaced.
            PyObject* value = c_call_parking([&] { return PyDict_GetItemWithError(dict.ptr(), key.ptr()); });
            if (value == nullptr) {
                PyErr_Clear();
                continue;
            }
            try {
                const parked_object keep = py::reinterpret_borrow<py::object>(value);
                if (const parked_object m = deep(keep, 0)) {
                    if (c_call_parking([&] { return PyDict_SetItem(dict.ptr(), key.ptr(), m.ptr()); }) != 0) {
                        PyErr_Clear();
                    }
                }
            } catch (py::error_already_set&) {
            }
        }
    }

    // What str() and repr() show after the members are masked, each asked
    // once (they may run code of the exception's own, slow or calling back
    // into the engine). An exception that still shows a secret in either
    // (its __str__ or __repr__ formats something else, or an argument's
    // repr differs from its str) shows its masked text instead: a group its
    // masked message and members, any other its masked str() text as its
    // only argument; a class defined in Python is changed to a subclass of
    // the same name that shows them (BaseException's __str__ and __repr__,
    // BaseExceptionGroup's __str__). One that cannot be changed so gives
    // the replacement to raise in its place (replacement()).
    // `read`: what str() of x showed before; asked again (as the masking
    // left x) only when that shows a secret.
    py::object shown_text(py::handle x, std::string* shown, const std::string* read = nullptr) {
        const std::optional<std::string> str =
            read != nullptr && masked(*read) == *read ? std::optional<std::string>(*read) : shown_utf8(x);
        std::string masked_str = str ? masked(*str) : std::string();
        bool leaks = str && masked_str != *str;
        if (!leaks) {
            const std::optional<std::string> repr = shown_utf8(x, true);
            leaks = repr && masked(*repr) != *repr;
        }
        if (shown != nullptr && str) *shown = masked_str;
        if (!leaks) return py::object();
        if (!str) masked_str = "<masked>";
        const bool group = is_group(x);
        auto* base = reinterpret_cast<PyTypeObject*>(PyExc_BaseException);
        PyTypeObject* type = Py_TYPE(x.ptr());
        try {
            py::object text = decoded(masked_str);
            py::tuple args = group ? py::tuple(py::make_tuple(
                                         py::reinterpret_borrow<py::object>(group_fields(x)->msg), members_of(x)))
                                   : py::tuple(py::make_tuple(text));
            if (!set_args(x, args)) return replacement(x, text);
            const auto* group_type = reinterpret_cast<PyTypeObject*>(PyExc_BaseExceptionGroup);
            if (type->tp_str == (group ? group_type->tp_str : base->tp_str) && type->tp_repr == base->tp_repr) {
                return py::object();  // shows its arguments
            }
            if ((type->tp_flags & Py_TPFLAGS_HEAPTYPE) != 0 && (type->tp_flags & Py_TPFLAGS_IMMUTABLETYPE) == 0 &&
                to_showing_subclass(x, group)) {
                return py::object();
            }
            if ((type->tp_flags & Py_TPFLAGS_HEAPTYPE) == 0) {
                // A class built into Python (or an extension's) formats
                // fields of its own: asked again, code of its own only.
                const std::optional<std::string> again = shown_utf8(x), repr = shown_utf8(x, true);
                if ((!again || masked(*again) == *again) && (!repr || masked(*repr) == *repr)) return py::object();
            }
            return replacement(x, text);
        } catch (py::error_already_set&) {
            return py::object();
        }
    }

    // Moves x to a subclass of its class, of the same name, that shows its
    // arguments; false when the class refuses (its __init_subclass__, its
    // metaclass, a layout that cannot take the change).
    static bool to_showing_subclass(py::handle x, bool group) {
        try {
            py::handle cls(reinterpret_cast<PyObject*>(Py_TYPE(x.ptr())));
            // Read from the class (its metaclass's code), as the class is
            // made (its __init_subclass__, its metaclass's).
            const parked_object module = attribute(cls, "__module__"), qualname = attribute(cls, "__qualname__"),
                                name = attribute(cls, "__name__");
            if (!module || !qualname || !name) return false;
            py::handle base(PyExc_BaseException);
            const parked_object body = py::dict();
            body["__str__"] = py::handle(group ? PyExc_BaseExceptionGroup : PyExc_BaseException).attr("__str__");
            body["__repr__"] = base.attr("__repr__");
            body["args"] = py::reinterpret_borrow<py::object>(
                PyDict_GetItemString(reinterpret_cast<PyTypeObject*>(PyExc_BaseException)->tp_dict, "args"));
            body["__slots__"] = py::tuple();
            body["__module__"] = module;
            body["__qualname__"] = qualname;
            const parked_object masked_cls =
                call_parking(py::handle(reinterpret_cast<PyObject*>(&PyType_Type)), name, py::make_tuple(cls), body);
            return write(x, "__class__", masked_cls);
        } catch (py::error_already_set&) {
            return false;
        }
    }

    // A masked copy of x, for an exception that cannot be changed to show
    // its masked text: of the nearest class of its own built into Python
    // (ValueError for a subclass of ValueError, KeyboardInterrupt for one
    // of KeyboardInterrupt; a group as BaseExceptionGroup makes it, with
    // its masked message and members), with `text` as its argument, and
    // its traceback, cause, context, notes and attributes; a note names
    // the class it was. Null when none can be made (x is then raised as
    // masking left it).
    static py::object replacement(py::handle x, const py::object& text) {
        parked_object copy;
        if (is_group(x)) {
            const parked_object members = members_of(x);
            PyObject* made = c_call_parking([&] {
                return PyObject_CallFunctionObjArgs(PyExc_BaseExceptionGroup, group_fields(x)->msg, members.ptr(),
                                                    nullptr);
            });
            if (made == nullptr) PyErr_Clear();
            copy = py::reinterpret_steal<py::object>(made);
        } else {
            // The interpreter's builtins as they are (never an import, which
            // a replaced __import__ would make Python code).
            PyObject* builtins = PyEval_GetBuiltins();  // borrowed
            PyObject* mro = Py_TYPE(x.ptr())->tp_mro;
            for (Py_ssize_t i = 0; builtins != nullptr && mro != nullptr && i < PyTuple_GET_SIZE(mro) && !copy; ++i) {
                auto* t = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
                if ((t->tp_flags & Py_TPFLAGS_HEAPTYPE) != 0) continue;
                if (!PyType_IsSubtype(t, reinterpret_cast<PyTypeObject*>(PyExc_BaseException))) continue;
                if (PyDict_GetItemString(builtins, t->tp_name) != reinterpret_cast<PyObject*>(t)) continue;
                PyObject* made = c_call_parking([&] { return PyObject_CallOneArg(reinterpret_cast<PyObject*>(t), text.ptr()); });
                if (made == nullptr) PyErr_Clear();
                copy = py::reinterpret_steal<py::object>(made);
            }
        }
        if (!copy) return py::object();
        // Its attributes (masked already), notes among them.
        const parked_object dict = attribute(x, "__dict__"), into = attribute(copy, "__dict__");
        if (dict && into && PyDict_Check(dict.ptr()) && PyDict_Check(into.ptr())) {
            if (c_call_parking([&] { return PyDict_Update(into.ptr(), dict.ptr()); }) != 0) PyErr_Clear();
        }
        PyObject* traceback = PyException_GetTraceback(x.ptr());
        if (traceback != nullptr) {
            PyException_SetTraceback(copy.ptr(), traceback);
            Py_DECREF(traceback);
        }
        set_link(copy, true, py::reinterpret_steal<py::object>(PyException_GetCause(x.ptr())));
        set_link(copy, false, py::reinterpret_steal<py::object>(PyException_GetContext(x.ptr())));
        fields(copy)->suppress_context = fields(x)->suppress_context;
        try {
            py::handle cls(reinterpret_cast<PyObject*>(Py_TYPE(x.ptr())));
            const parked_object module = attribute(cls, "__module__"), qualname = attribute(cls, "__qualname__");
            const std::optional<std::string> m = module ? shown_utf8(module) : std::nullopt,
                                             q = qualname ? shown_utf8(qualname) : std::nullopt;
            if (m && q) {
                call_method_parking(copy, "add_note",
                                    "zelmarik: a masked copy of a " + *m + "." + *q +
                                        " exception, which could not be changed to hide a secret");
            }
        } catch (py::error_already_set&) {
        }
        return py::reinterpret_steal<py::object>(copy.release());
    }

    const SecretMask mask_;
    std::size_t values_ = 0;
    std::size_t notes_ = 0;  // notes looked at, of every exception of the error
    std::vector<Visit> visits_;                       // in the walk's order; the root first
    std::unordered_map<PyObject*, std::size_t> index_;  // visited exceptions (held by visits_)
};

}  // namespace error_masking
}  // namespace

py::object mask_python_exception(py::handle exception, const std::vector<std::string>& secrets, std::string* shown,
                                 const std::string* read) {
    return error_masking::Masking(secrets).exception(exception, shown, read);
}

}  // namespace zelmarik::pybind
