// The opaque record lists: Python-list behaviour over an engine vector, either
// owned (standalone) or a live view of a vector inside a record.
#include "module/lists.hpp"

#include <string>
#include <utility>

#include "init.hpp"
#include "module/thread_state.hpp"
#include "module/view_access.hpp"

namespace zelmarik::pybind {

namespace {

using DiffType = std::ptrdiff_t;

// Position of index i in a list of n elements (negative counts from the end).
std::size_t wrap_index(DiffType i, std::size_t n) {
    if (i < 0) i += static_cast<DiffType>(n);
    if (i < 0 || static_cast<std::size_t>(i) >= n) throw py::index_error();
    return static_cast<std::size_t>(i);
}

// Iterates a list by position, so that the list may change length meanwhile:
// each step reads the element at the next position of the list as it is then.
template <class T>
struct ListIterator {
    py::object list;
    std::size_t next = 0;
};

// The positions a slice selects in a list, computed against the list's
// length after the slice's bounds ran their __index__ (which may change it).
struct SliceRange {
    py::ssize_t start = 0, step = 0, length = 0;
    std::size_t at(py::ssize_t k) const { return static_cast<std::size_t>(start + k * step); }
};

template <class Vector>
std::pair<Vector*, SliceRange> slice_of(const ViewArg<Vector>& self, const py::slice& slice) {
    py::ssize_t start = 0, stop = 0, step = 0;
    if (PySlice_Unpack(slice.ptr(), &start, &stop, &step) < 0) throw_python_failure();
    Vector& v = self.now();
    SliceRange range{start, step, 0};
    range.length = PySlice_AdjustIndices(static_cast<py::ssize_t>(v.size()), &range.start, &stop, step);
    return {&v, range};
}

// Appends the items of a Python iterable to `out` as records. Its
// __length_hint__, __iter__ and __next__ are Python code, run the parking way
// (module/thread_state.hpp). An error of the iteration raises
// error_already_set with the items before it in `out`; an item that is not a
// T raises the cast error.
template <class T>
void gather(py::handle iterable, std::vector<T>& out) {
    Py_ssize_t hint = c_call_parking([&] { return PyObject_LengthHint(iterable.ptr(), 0); });
    if (hint < 0) {
        PyErr_Clear();  // a hint that fails is no hint
        hint = 0;
    }
    out.reserve(out.size() + static_cast<std::size_t>(hint));
    each_item_parking(iterable, [&](const py::object& item) { out.push_back(item.cast<T>()); });
}

// Every member reads its list through ViewArg::now() after its arguments
// converted (a view list moves with the record it lives in; see
// module/view_access.hpp), and runs no Python code after that.
template <class T>
void register_record_list(py::module_& m, const char* name, const char* doc) {
    using Vector = std::vector<T>;
    using Edit = RecordList<T>;
    using Self = ViewArg<Vector>;

    py::class_<ListIterator<T>>(py::handle(), "iterator", py::module_local())
        .def("__iter__", [](ListIterator<T>& it) -> ListIterator<T>& { return it; })
        .def("__next__", [](ListIterator<T>& it) -> py::object {
            auto& v = it.list.template cast<Vector&>();
            if (it.next >= v.size()) throw py::stop_iteration();
            return py::cast(&v[it.next++], py::return_value_policy::reference_internal, it.list);
        });

    py::class_<Vector, std::unique_ptr<Vector>> cl(m, name, doc, py::module_local(true));

    cl.def(py::init<>());
    cl.def(py::init<const Vector&>(), "Copy constructor");
    cl.def(
        "append", [](Self self, const T& x) { Edit::push_back(self.now(), T(x)); }, py::arg("x"),
        "Add an item to the end of the list");
    cl.def(py::init([](const py::iterable& it) {
        auto v = std::make_unique<Vector>();
        gather(it, *v);
        return v;
    }));
    cl.def("clear", [](Self self) { Edit::clear(self.now()); }, "Clear the contents");
    cl.def(
        "extend",
        [](Self self, const Vector& src) {
            Vector copy(src);  // src may be the list itself
            Vector& v = self.now();
            Edit::reserve(v, v.size() + copy.size());
            for (auto& x : copy) Edit::push_back(v, std::move(x));
        },
        py::arg("L"), "Extend the list by appending all the items in the given list");
    cl.def(
        "extend",
        [](Self self, const py::iterable& it) {
            // The items are gathered before the list is touched: the
            // iteration is Python code. An item that does not convert adds
            // nothing; an error of the iteration itself keeps what came.
            Vector items;
            auto append_items = [&] {
                Vector& v = self.now();
                Edit::reserve(v, v.size() + items.size());
                for (auto& x : items) Edit::push_back(v, std::move(x));
            };
            try {
                gather(it, items);
            } catch (const py::error_already_set&) {
                append_items();
                throw;
            }
            append_items();
        },
        py::arg("L"), "Extend the list by appending all the items in the given list");
    cl.def(
        "insert",
        [](Self self, DiffType i, const T& x) {
            Vector& v = self.now();
            if (i < 0) i += static_cast<DiffType>(v.size());
            if (i < 0 || static_cast<std::size_t>(i) > v.size()) throw py::index_error();
            Edit::insert(v, static_cast<std::size_t>(i), T(x));
        },
        py::arg("i"), py::arg("x"), "Insert an item at a given position.");
    cl.def(
        "pop",
        [](Self self) {
            Vector& v = self.now();
            if (v.empty()) throw py::index_error();
            return Edit::take(v, v.size() - 1);
        },
        "Remove and return the last item");
    cl.def(
        "pop",
        [](Self self, DiffType i) {
            Vector& v = self.now();
            return Edit::take(v, wrap_index(i, v.size()));
        },
        py::arg("i"), "Remove and return the item at index ``i``");
    cl.def("__setitem__", [](Self self, DiffType i, const T& x) {
        Vector& v = self.now();
        Edit::assign(v, wrap_index(i, v.size()), T(x));
    });
    cl.def(
        "__getitem__",
        [](Self self, const py::slice& slice) {
            auto [v, range] = slice_of(self, slice);
            Vector out;
            out.reserve(static_cast<std::size_t>(range.length));
            for (py::ssize_t k = 0; k < range.length; ++k) out.push_back((*v)[range.at(k)]);
            return out;
        },
        py::arg("s"), "Retrieve list elements using a slice object");
    cl.def(
        "__setitem__",
        [](Self self, const py::slice& slice, const Vector& value) {
            Vector copy(value);  // value may be the list itself, or move when the slice runs Python code
            auto [v, range] = slice_of(self, slice);
            if (static_cast<std::size_t>(range.length) != copy.size()) {
                throw std::runtime_error("Left and right hand size of slice assignment have different sizes!");
            }
            for (py::ssize_t k = 0; k < range.length; ++k) Edit::assign(*v, range.at(k), std::move(copy[k]));
        },
        "Assign list elements using a slice object");
    cl.def(
        "__delitem__",
        [](Self self, DiffType i) {
            Vector& v = self.now();
            Edit::erase(v, {wrap_index(i, v.size())});
        },
        "Delete the list elements at index ``i``");
    cl.def(
        "__delitem__",
        [](Self self, const py::slice& slice) {
            auto [v, range] = slice_of(self, slice);
            std::vector<std::size_t> positions;
            positions.reserve(static_cast<std::size_t>(range.length));
            for (py::ssize_t k = 0; k < range.length; ++k) positions.push_back(range.at(k));
            if (range.step < 0) std::reverse(positions.begin(), positions.end());
            Edit::erase(*v, positions);
        },
        "Delete list elements using a slice object");
    cl.def(
        "__getitem__",
        [](Self self, DiffType i) -> T& {
            Vector& v = self.now();
            return v[wrap_index(i, v.size())];
        },
        py::return_value_policy::reference_internal);
    cl.def("__iter__", [](py::object self) { return ListIterator<T>{std::move(self), 0}; });
    cl.def("__bool__", [](const Vector& v) { return !v.empty(); }, "Check whether the list is nonempty");
    cl.def("__len__", [](const Vector& v) { return v.size(); });

    py::implicitly_convertible<py::list, Vector>();
}

constexpr const char* kChatMessageListDoc =
    "List of ChatMessage. Behaves like a Python list (append / extend / __getitem__ / "
    "__setitem__ / __iter__ / __len__) but writes pass through to the underlying "
    "std::vector<ChatMessage> live \u2014 so ``params.messages.append(msg)`` mutates ``params``.";

}  // namespace

void init_lists(py::module_& m) {
    register_record_list<ChatMessage>(m, "ChatMessageList", kChatMessageListDoc);
    register_record_list<ChatTool>(m, "ChatToolList",
                                   "List of ChatTool. Same live-mutation semantics as ChatMessageList.");
    register_record_list<ToolCall>(m, "ToolCallList",
                                   "List of ToolCall. Same live-mutation semantics as ChatMessageList.");
    register_record_list<graph::ChannelWrite>(
        m, "ChannelWriteList", "List of ChannelWrite. Same live-mutation semantics as ChatMessageList.");
    register_record_list<graph::Send>(m, "SendList", "List of Send. Same live-mutation semantics as ChatMessageList.");
}

}  // namespace zelmarik::pybind
