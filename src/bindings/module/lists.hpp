#pragma once
// The record lists that Python sees as opaque list classes (ChatMessageList
// and its siblings), and the upkeep of the Python views into them.
//
// Python reads list elements as views: `params.messages[0]` is a ChatMessage
// object that refers to the element inside the vector. Vectors move their
// elements (growth, insertion, removal), so every edit of a vector that
// Python can see goes through the functions below, which keep those views
// sound:
//
//   - an element that stays in the list is followed: its views are pointed at
//     its new place, so they keep working on the live element;
//   - an element that leaves the list (removed, overwritten, or the whole
//     list replaced) is moved into an owner of its own, and its views go with
//     it: they keep their last value as an independent object, like the
//     object `pop` returns.
//
// The views of an element include the views of its list members (the
// `tool_calls` view of a message), which move with it. Views of record
// members that are not list elements (`params.messages`, `completion.message`)
// refer to storage that never moves and always show its current content.
//
// Binding code that changes a vector Python may hold views into must use
// replace_list / replace_record (or the list class's own methods), never a
// plain assignment. All of this runs with the interpreter lock held.
//
// Because views follow their element, a C++ reference taken from a view is
// good only until Python code runs: the rule for bindings that read records
// through Python objects (re-find the record after any Python code, copy out
// what Python code is given, move only from an object nobody else reaches)
// is in module/view_access.hpp, with the argument type that implements it.
#include <algorithm>
#include <cstddef>
#include <memory>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "module/pybind11_checked.hpp"
#include <pybind11/stl.h>

#include <zelmarik/core/chat.hpp>
#include <zelmarik/core/graph/values.hpp>

#include "module/record_casters.hpp"  // the lists are opaque: bound classes, read late
#include "module/sequence_casters.hpp"
#include "module/view_access.hpp"

namespace zelmarik::pybind {

namespace py = ::pybind11;

namespace list_views {

// A Python object that refers to a C++ object it does not own.
struct LiveView {
    py::detail::instance* inst;
    const py::detail::type_info* type;
    void* at;
};

// Appends the non-owning Python views of the C++ object at `at` whose Python
// class is the one registered for `cpp_type`.
void find(void* at, const std::type_info& cpp_type, std::vector<LiveView>& out);
// True when `view` (found by find_in_range) is a non-owning view whose Python
// class is the one registered for `cpp_type`; then also sets its type.
bool claim(LiveView& view, const std::type_info& cpp_type);
// How many Python objects refer to C++ objects at all (the most a size_t
// holds when that is not cheap to tell).
std::size_t registered_count();
// Appends every Python object that refers to a C++ object in [begin, end),
// in no particular order, with its type unset; see claim.
void find_in_range(char* begin, char* end, std::vector<LiveView>& out);
// Points a view at another object of the same type.
void repoint(const LiveView& view, void* to);
// Makes `owner` a keep-alive of the view.
void add_owner(const LiveView& view, py::handle owner);

// The members of a record that Python reads as list views; they move with the
// record. Records without such members need no specialisation.
template <class T>
struct ViewMembers {
    template <class F>
    static void each(T&, F&&) {}
};

template <>
struct ViewMembers<ChatMessage> {
    template <class F>
    static void each(ChatMessage& m, F&& f) {
        f(m.tool_calls);
    }
};

// One view rooted in element `index` of a vector, `offset` bytes into it.
struct Captured {
    std::size_t index;
    std::ptrdiff_t offset;
    LiveView view;
};

template <class T>
void capture_each(std::vector<T>& v, std::size_t first, std::size_t last, std::vector<Captured>& out) {
    std::vector<LiveView> found;
    for (std::size_t i = first; i < last; ++i) {
        char* base = reinterpret_cast<char*>(std::addressof(v[i]));
        found.clear();
        find(base, typeid(T), found);
        for (const auto& lv : found) out.push_back({i, 0, lv});
        ViewMembers<T>::each(v[i], [&](auto& member) {
            char* p = reinterpret_cast<char*>(std::addressof(member));
            found.clear();
            find(p, typeid(member), found);
            for (const auto& lv : found) out.push_back({i, p - base, lv});
        });
    }
}

// The same by one pass over all Python objects that refer to C++ objects:
// cheaper when there are fewer of those than positions to look up.
template <class T>
void capture_by_scan(std::vector<T>& v, std::size_t first, std::size_t last, std::vector<Captured>& out) {
    char* begin = reinterpret_cast<char*>(v.data() + first);
    char* end = reinterpret_cast<char*>(v.data() + last);
    std::vector<LiveView> found;
    find_in_range(begin, end, found);
    const std::size_t mark = out.size();
    for (auto& lv : found) {
        const auto rel = static_cast<std::size_t>(static_cast<char*>(lv.at) - begin);
        const std::size_t index = first + rel / sizeof(T);
        const auto offset = static_cast<std::ptrdiff_t>(rel % sizeof(T));
        if (offset == 0 && claim(lv, typeid(T))) {
            out.push_back({index, 0, lv});
            continue;
        }
        char* base = reinterpret_cast<char*>(std::addressof(v[index]));
        ViewMembers<T>::each(v[index], [&](auto& member) {
            if (reinterpret_cast<char*>(std::addressof(member)) - base == offset && claim(lv, typeid(member))) {
                out.push_back({index, offset, lv});
            }
        });
    }
    std::sort(out.begin() + static_cast<std::ptrdiff_t>(mark), out.end(),
              [](const Captured& a, const Captured& b) { return a.index < b.index; });
}

// Appends the views rooted in elements [first, last) of v, by element.
template <class T>
void capture(std::vector<T>& v, std::size_t first, std::size_t last, std::vector<Captured>& out) {
    if (first >= last) return;
    constexpr std::size_t kScanFrom = 64;  // below this, looking up each position is cheap enough
    if (last - first >= kScanFrom && registered_count() < 2 * (last - first)) {
        capture_by_scan(v, first, last, out);
    } else {
        capture_each(v, first, last, out);
    }
}

template <class T>
void delete_orphan(void* p) {
    delete static_cast<T*>(p);
}

// Moves every captured element out of `v` into an owner of its own and
// hands its views over to it. The elements' slots are left moved-from.
template <class T>
void detach(std::vector<T>& v, const std::vector<Captured>& captured) {
    std::size_t k = 0;
    while (k < captured.size()) {
        const std::size_t index = captured[k].index;
        std::size_t end = k;
        while (end < captured.size() && captured[end].index == index) ++end;
        auto orphan = std::make_unique<T>(std::move(v[index]));
        py::capsule owner;
        try {
            owner = py::capsule(orphan.get(), &delete_orphan<T>);
        } catch (...) {
            v[index] = std::move(*orphan);
            throw;
        }
        char* base = reinterpret_cast<char*>(orphan.release());
        for (std::size_t j = k; j < end; ++j) {
            repoint(captured[j].view, base + captured[j].offset);
            add_owner(captured[j].view, owner);
        }
        k = end;
    }
}

// Points every captured view at the element that now holds its element's
// value, `new_index(old_index)`.
template <class T, class F>
void follow(std::vector<T>& v, const std::vector<Captured>& captured, F&& new_index) {
    for (const auto& c : captured) {
        char* base = reinterpret_cast<char*>(std::addressof(v[new_index(c.index)]));
        repoint(c.view, base + c.offset);
    }
}

}  // namespace list_views

// Edits of a vector that Python may hold views into. Each keeps the views
// sound as described at the top of this file.
template <class T>
struct RecordList {
    static_assert(std::is_nothrow_move_constructible_v<T> && std::is_nothrow_move_assignable_v<T>,
                  "list elements must move without throwing so that views can follow them");
    using Vector = std::vector<T>;

    // Makes room for n elements; the elements move only when it reallocates.
    static void reserve(Vector& v, std::size_t n) {
        if (n <= v.capacity()) return;
        std::vector<list_views::Captured> views;
        list_views::capture(v, 0, v.size(), views);
        v.reserve(n);
        list_views::follow(v, views, [](std::size_t i) { return i; });
    }

    static void push_back(Vector& v, T&& x) {
        if (v.size() == v.capacity()) reserve(v, std::max<std::size_t>(2 * v.capacity(), v.size() + 1));
        v.push_back(std::move(x));
    }

    static void insert(Vector& v, std::size_t pos, T&& x) {
        if (v.size() == v.capacity()) reserve(v, std::max<std::size_t>(2 * v.capacity(), v.size() + 1));
        std::vector<list_views::Captured> views;
        list_views::capture(v, pos, v.size(), views);
        v.insert(v.begin() + static_cast<std::ptrdiff_t>(pos), std::move(x));
        list_views::follow(v, views, [](std::size_t i) { return i + 1; });
    }

    // Removes the elements at the given positions (ascending, distinct).
    static void erase(Vector& v, const std::vector<std::size_t>& positions) {
        if (positions.empty()) return;
        auto removed = [&](std::size_t i) { return std::binary_search(positions.begin(), positions.end(), i); };
        std::vector<list_views::Captured> views, leaving, staying;
        list_views::capture(v, positions.front(), v.size(), views);
        for (auto& c : views) (removed(c.index) ? leaving : staying).push_back(c);
        list_views::detach(v, leaving);
        std::size_t write = positions.front();
        std::size_t next = 0;
        for (std::size_t read = positions.front(); read < v.size(); ++read) {
            if (next < positions.size() && positions[next] == read) {
                ++next;
                continue;
            }
            if (write != read) v[write] = std::move(v[read]);
            ++write;
        }
        v.erase(v.begin() + static_cast<std::ptrdiff_t>(write), v.end());
        // An element moves down by the number of removed positions before it.
        list_views::follow(v, staying, [&](std::size_t i) {
            return i - static_cast<std::size_t>(std::lower_bound(positions.begin(), positions.end(), i) -
                                                positions.begin());
        });
    }

    static void erase_range(Vector& v, std::size_t first, std::size_t last) {
        std::vector<std::size_t> positions;
        positions.reserve(last - first);
        for (std::size_t i = first; i < last; ++i) positions.push_back(i);
        erase(v, positions);
    }

    // Takes the element at pos out of the list and returns its value.
    static T take(Vector& v, std::size_t pos) {
        std::vector<list_views::Captured> views;
        list_views::capture(v, pos, pos + 1, views);
        T value = views.empty() ? std::move(v[pos]) : T(v[pos]);
        erase(v, {pos});
        return value;
    }

    // Puts x in place of the element at pos; that element leaves the list.
    static void assign(Vector& v, std::size_t pos, T&& x) {
        std::vector<list_views::Captured> views;
        list_views::capture(v, pos, pos + 1, views);
        list_views::detach(v, views);
        v[pos] = std::move(x);
    }

    static void clear(Vector& v) { erase_range(v, 0, v.size()); }

    // Replaces the whole content; every current element leaves the list. The
    // vector object itself stays, so views of the list show the new content.
    static void replace(Vector& v, Vector&& content) {
        std::vector<list_views::Captured> views;
        list_views::capture(v, 0, v.size(), views);
        list_views::detach(v, views);
        v = std::move(content);
    }
};

// `dst = src` for a list member of a record; src may be dst or live inside it.
template <class T>
void replace_list(std::vector<T>& dst, const std::vector<T>& src) {
    if (&dst == &src) return;
    std::vector<T> copy(src);
    RecordList<T>::replace(dst, std::move(copy));
}

// The setter of a list member of R: the value converts first (a Python list
// is converted through Python code), then replaces the member of the record
// as it is by then.
template <class R, class T>
auto list_setter(std::vector<T> R::*member) {
    return [member](ViewArg<R> self, const std::vector<T>& value) { replace_list(self.now().*member, value); };
}

// `dst = src` for a record stored where Python may have views (a record
// member such as `ChatCompletion.message`): views of dst itself stay and show
// the new values, elements of its lists leave them.
template <class T>
void replace_record(T& dst, const T& src) {
    if (&dst == &src) return;
    T copy(src);
    list_views::ViewMembers<T>::each(dst, [](auto& member) {
        std::vector<list_views::Captured> views;
        list_views::capture(member, 0, member.size(), views);
        list_views::detach(member, views);
    });
    dst = std::move(copy);
}

}  // namespace zelmarik::pybind
