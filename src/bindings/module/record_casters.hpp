#pragma once
// How an argument of a record class that Python may hold as a view is read:
// the record is found when the bound function is called, after every
// argument has converted, never while the arguments load.
//
// pybind11 converts a function's arguments in order and finds a record the
// moment its argument loads. A later argument's conversion runs Python code
// (a sequence's __len__ or __iter__, an __index__, a list subclass converted
// to a list class), and that code can move the record a view refers to (grow
// or clear the list it is an element of): a reference found before it would
// point at freed storage. The casters below load as pybind11's own do (what
// they accept is unchanged), keep the Python object, and find the record
// again when the function receives it (module/view_access.hpp, rule 1). No
// Python code runs between that and the call.
//
// Every record class whose objects can be views (list elements, list
// members, elements of a record's list member) is named here. This header is
// part of every binding file (the targets' precompiled headers, and
// module/lists.hpp): a record class must get the same caster everywhere.
#include <Python.h>

#include <vector>

#include "module/pybind11_checked.hpp"

#include <zelmarik/a2a/types.hpp>
#include <zelmarik/core/artifact.hpp>
#include <zelmarik/core/chat.hpp>
#include <zelmarik/core/graph/values.hpp>
#include <zelmarik/core/hooks/definitions.hpp>

PYBIND11_NAMESPACE_BEGIN(PYBIND11_NAMESPACE)
namespace detail {

template <class T>
class record_caster : public type_caster_base<T> {
    using base = type_caster_base<T>;

public:
    bool load(handle src, bool convert) {
        held_ = handle();
        if (!base::load(src, convert)) return false;
        // An object of the class itself (not one an implicit conversion made,
        // which no Python code can reach): found again when used.
        if (src && this->typeinfo != nullptr &&
            PyObject_TypeCheck(src.ptr(), reinterpret_cast<PyTypeObject*>(this->typeinfo->type))) {
            held_ = src;
        }
        return true;
    }

    template <class U>
    using cast_op_type = detail::cast_op_type<U>;

    // NOLINTNEXTLINE(google-explicit-constructor)
    operator T*() {
        refind();
        return base::operator T*();
    }
    // NOLINTNEXTLINE(google-explicit-constructor)
    operator T&() {
        refind();
        return base::operator T&();
    }

private:
    // The record where the object refers now (none: the reference-cast error
    // when it is read). A plain type check and pointer read: no Python code.
    void refind() {
        if (!held_) return;
        this->value = nullptr;
        (void)base::load(held_, false);
    }

    handle held_;
};

}  // namespace detail
PYBIND11_NAMESPACE_END(PYBIND11_NAMESPACE)

#define ZELMARIK_RECORD_CASTER(...)                                                           \
    PYBIND11_NAMESPACE_BEGIN(PYBIND11_NAMESPACE)                                              \
    namespace detail {                                                                        \
    template <>                                                                               \
    class type_caster<__VA_ARGS__> : public record_caster<__VA_ARGS__> {};                    \
    }                                                                                         \
    PYBIND11_NAMESPACE_END(PYBIND11_NAMESPACE)

// The opaque record lists (module/lists.hpp) and their elements.
ZELMARIK_RECORD_CASTER(std::vector<zelmarik::ChatMessage>)
ZELMARIK_RECORD_CASTER(std::vector<zelmarik::ChatTool>)
ZELMARIK_RECORD_CASTER(std::vector<zelmarik::ToolCall>)
ZELMARIK_RECORD_CASTER(std::vector<zelmarik::graph::ChannelWrite>)
ZELMARIK_RECORD_CASTER(std::vector<zelmarik::graph::Send>)
ZELMARIK_RECORD_CASTER(zelmarik::ChatMessage)
ZELMARIK_RECORD_CASTER(zelmarik::ChatTool)
ZELMARIK_RECORD_CASTER(zelmarik::ToolCall)
ZELMARIK_RECORD_CASTER(zelmarik::graph::ChannelWrite)
ZELMARIK_RECORD_CASTER(zelmarik::graph::Send)
// Elements of a record's list member.
ZELMARIK_RECORD_CASTER(zelmarik::Artifact)
ZELMARIK_RECORD_CASTER(zelmarik::HookPredicate)
ZELMARIK_RECORD_CASTER(zelmarik::a2a::Part)
ZELMARIK_RECORD_CASTER(zelmarik::a2a::Message)
