#pragma once
// A provider Config's keyword constructor from one list of its fields: each
// field names its keyword and its member once, and the list gives the
// constructor's parameters (in order, typed as the member is), their
// defaults (the Config's own) and the assignments.
//
//   init_from_fields<Config>(make, field("api_key", &Config::api_key), ...)
//
// A field made with `required` has no default; one made with `routing` takes
// any Python object (None: no routing) for a JSON member.
#include <tuple>
#include <utility>

#include "module/pybind11_checked.hpp"

#include "module/convert.hpp"

namespace zelmarik::pybind {

template <class Config, class Member, bool Required = false, bool Routing = false>
struct ConfigField {
    static constexpr bool required_flag = Required;
    const char* name;
    Member Config::*member;
    // The type the Python argument is taken as.
    using Arg = std::conditional_t<Routing, pybind11::object, Member>;

    void assign(Config& config, Arg value) const {
        if constexpr (Routing) {
            config.*member = value.is_none() ? json() : python_to_json(value);
        } else {
            config.*member = std::move(value);
        }
    }
    pybind11::arg_v arg(const Config& defaults) const {
        if constexpr (Routing) return pybind11::arg(name) = pybind11::none();
        else return pybind11::arg(name) = defaults.*member;
    }
};

template <class Config, class Member>
constexpr ConfigField<Config, Member> field(const char* name, Member Config::*member) {
    return {name, member};
}
template <class Config, class Member>
constexpr ConfigField<Config, Member, true> required(const char* name, Member Config::*member) {
    return {name, member};
}
template <class Config>
constexpr ConfigField<Config, json, false, true> routing(const char* name, json Config::*member) {
    return {name, member};
}

// Defines `cls.__init__` over the fields. The constructor takes the `Lead`
// parameters first (described by `lead`: their py::arg and any other
// annotations, such as a keep_alive or the docstring), then the fields;
// `make(lead..., config)` builds the object.
template <class Config, class... Lead, class Class, class Make, class... LeadExtras, class... Fields>
void def_init_from_fields(Class& cls, Make make, std::tuple<LeadExtras...> lead, Fields... fields) {
    const Config defaults;
    auto init = [make, fields...](Lead... leading, typename Fields::Arg... values) {
        Config config;
        (fields.assign(config, std::move(values)), ...);
        return make(std::move(leading)..., config);
    };
    auto arg_of = [&defaults](const auto& f) {
        if constexpr (std::remove_cvref_t<decltype(f)>::required_flag) return pybind11::arg(f.name);
        else return f.arg(defaults);
    };
    std::apply([&](auto&&... extra) { cls.def(pybind11::init(std::move(init)), extra..., arg_of(fields)...); },
               std::move(lead));
}

}  // namespace zelmarik::pybind
