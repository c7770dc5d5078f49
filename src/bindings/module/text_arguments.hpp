#pragma once
// Arguments that name things the engine stores and hands back as str (thread
// ids, Store keys and namespaces): UTF-8 text, refused where they enter.
//
// The rule: such an argument is a str, or bytes holding UTF-8 text. A str
// that cannot be UTF-8 (a lone surrogate) and bytes that are not UTF-8 raise
// ValueError naming the argument ("thread_id must be UTF-8 text; got bytes
// that are not UTF-8"), before anything is run or stored; any other type is
// the binding library's TypeError, as for any str argument. A parameter
// declared Utf8Arg<"thread_id"> (a namespace: Utf8ListArg<"ns">) gets the
// check from its caster, so every call taking one checks it the same way.
#include <Python.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "module/pybind11_checked.hpp"

#include "module/sequence_casters.hpp"

namespace zelmarik::pybind {

namespace py = ::pybind11;

// A string literal as a template argument: the argument's name.
template <std::size_t N>
struct ArgName {
    char text[N];
    constexpr ArgName(const char (&s)[N]) { std::copy_n(s, N, text); }  // NOLINT: implicit on purpose
};

template <ArgName Name>
struct Utf8Arg {
    std::string value;
    operator const std::string&() const& noexcept { return value; }  // NOLINT: implicit on purpose
    operator std::string() && noexcept { return std::move(value); }    // NOLINT
};

template <ArgName Name>
struct Utf8ListArg {
    std::vector<std::string> value;
    operator const std::vector<std::string>&() const& noexcept { return value; }  // NOLINT
    operator std::vector<std::string>() && noexcept { return std::move(value); }  // NOLINT
};

// A thread id, wherever one enters (runs, state calls, checkpoint stores).
using ThreadIdArg = Utf8Arg<"thread_id">;

// The text of a str or bytes argument `name`, by the rule above; false when
// `value` is neither (it is left to the binding library's TypeError). Raises
// ValueError for text that is not UTF-8. Lock held.
bool load_utf8_argument(py::handle value, const char* name, std::string& out);

}  // namespace zelmarik::pybind

PYBIND11_NAMESPACE_BEGIN(PYBIND11_NAMESPACE)
namespace detail {

template <zelmarik::pybind::ArgName Name>
struct type_caster<zelmarik::pybind::Utf8Arg<Name>> {
    PYBIND11_TYPE_CASTER(zelmarik::pybind::Utf8Arg<Name>, const_name("str"));

    bool load(handle src, bool /*convert*/) {
        return src && zelmarik::pybind::load_utf8_argument(src, Name.text, value.value);
    }
    static handle cast(const zelmarik::pybind::Utf8Arg<Name>& src, return_value_policy policy, handle parent) {
        return make_caster<std::string>::cast(src.value, policy, parent);
    }
};

template <zelmarik::pybind::ArgName Name>
struct type_caster<zelmarik::pybind::Utf8ListArg<Name>> {
    using Part = zelmarik::pybind::Utf8Arg<Name>;
    PYBIND11_TYPE_CASTER(zelmarik::pybind::Utf8ListArg<Name>,
                         io_name("collections.abc.Sequence", "list") + const_name("[str]"));

    bool load(handle src, bool convert) {
        make_caster<std::vector<Part>> parts;  // the parking list conversion, each part checked
        if (!parts.load(src, convert)) return false;
        std::vector<Part>& loaded = parts;
        value.value.clear();
        value.value.reserve(loaded.size());
        for (Part& part : loaded) value.value.push_back(std::move(part.value));
        return true;
    }
    static handle cast(const zelmarik::pybind::Utf8ListArg<Name>& src, return_value_policy policy, handle parent) {
        return make_caster<std::vector<std::string>>::cast(src.value, policy, parent);
    }
};

}  // namespace detail
PYBIND11_NAMESPACE_END(PYBIND11_NAMESPACE)
