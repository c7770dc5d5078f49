// MCPClientConfig: the HTTP transport's time limit and static headers.
#include <cmath>
#include <cstdint>

#include <pybind11/chrono.h>
#include <pybind11/stl.h>

#include <zelmarik/mcp/client.hpp>

#include "protocols/mcp.hpp"

namespace zelmarik::pybind {
// The parts of a datetime.timedelta, as the interpreter keeps them.
struct TimeDelta {
    std::int64_t days = 0, seconds = 0, microseconds = 0;
};
// A Python float (or a subclass) of seconds; an int or a bool is not one.
struct FloatSeconds {
    double value = 0;
};
}  // namespace zelmarik::pybind

namespace pybind11::detail {
// Accepts a datetime.timedelta (or a subclass) and nothing else.
template <>
struct type_caster<zelmarik::pybind::TimeDelta> {
    PYBIND11_TYPE_CASTER(zelmarik::pybind::TimeDelta, const_name("datetime.timedelta"));

    bool load(handle src, bool) {
        if (!PyDateTimeAPI) {
            PyDateTime_IMPORT;
            if (!PyDateTimeAPI) throw error_already_set();
        }
        if (!src || !PyDelta_Check(src.ptr())) return false;
        value.days = PyDateTime_DELTA_GET_DAYS(src.ptr());
        value.seconds = PyDateTime_DELTA_GET_SECONDS(src.ptr());
        value.microseconds = PyDateTime_DELTA_GET_MICROSECONDS(src.ptr());
        return true;
    }
};

template <>
struct type_caster<zelmarik::pybind::FloatSeconds> {
    PYBIND11_TYPE_CASTER(zelmarik::pybind::FloatSeconds, const_name("float"));

    // A float, or an int (not a bool) as the same number of seconds.
    bool load(handle src, bool) {
        if (!src) return false;
        if (PyFloat_Check(src.ptr())) {
            value.value = PyFloat_AS_DOUBLE(src.ptr());
            return true;
        }
        if (!PyLong_Check(src.ptr()) || PyBool_Check(src.ptr())) return false;
        value.value = PyLong_AsDouble(src.ptr());
        if (value.value == -1.0 && PyErr_Occurred()) throw error_already_set();
        return true;
    }
};
}  // namespace pybind11::detail

namespace zelmarik::pybind {

namespace {

using Millis = std::chrono::milliseconds;

// The longest duration a datetime.timedelta holds, in milliseconds: every
// stored limit reads back.
constexpr std::int64_t kMaxDays = 999999999;
constexpr std::int64_t kMaxMillis = kMaxDays * 86400000LL + 86399999LL;

// A float of seconds as milliseconds, truncated toward zero. NaN, the
// infinities and counts that no timedelta holds are refused: they would
// otherwise become an arbitrary limit.
Millis millis_from_seconds(double seconds) {
    if (!std::isfinite(seconds))
        throw py::value_error("MCPClientConfig.request_timeout must be a finite number of seconds");
    const double ms = std::trunc(seconds * 1000.0);
    if (!(std::fabs(ms) <= static_cast<double>(kMaxMillis)))
        throw py::value_error("MCPClientConfig.request_timeout is out of range (at most 999999999 days either way)");
    return Millis(static_cast<std::int64_t>(ms));
}

// Sub-millisecond parts are dropped toward zero. Every timedelta fits: the
// largest is 999999999 days, far below the range of the count.
void set_timeout_from_delta(mcp::MCPClientConfig& c, TimeDelta d) {
    const __int128 micros = (static_cast<__int128>(d.days) * 86400 + d.seconds) * 1000000 + d.microseconds;
    c.request_timeout = Millis(static_cast<std::int64_t>(micros / 1000));
}

void set_timeout_from_float(mcp::MCPClientConfig& c, FloatSeconds seconds) {
    c.request_timeout = millis_from_seconds(seconds.value);
}

}  // namespace

void register_mcp_config(py::module_& m) {
    using mcp::MCPClientConfig;
    py::class_<MCPClientConfig> cls(m, "MCPClientConfig");
    cls.def(py::init<>());
    // One setter with two overloads, a timedelta or seconds (a float or an
    // int); a bool or anything else is the binding library's TypeError.
    py::cpp_function setter(&set_timeout_from_delta, py::is_method(cls), py::arg("value"));
    setter = py::cpp_function(&set_timeout_from_float, py::is_method(cls), py::arg("value"),
                              py::sibling(setter));
    cls.def_property("request_timeout",
                     py::cpp_function([](const MCPClientConfig& c) { return c.request_timeout; }, py::is_method(cls)),
                     setter, "");
    cls.def_readwrite("headers", &MCPClientConfig::headers,
                      "Static HTTP headers as (name, value) pairs. Use this for bearer tokens that do not need "
                      "per-request refresh.");
}

}  // namespace zelmarik::pybind
