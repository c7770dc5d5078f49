// MCPClientConfig: the HTTP transport's time limit and static headers.
#include <cmath>
#include <cstdint>

#include <pybind11/chrono.h>
#include <pybind11/stl.h>

#include <zelmarik/mcp/client.hpp>

#include "module/view_access.hpp"
#include "protocols/mcp.hpp"

namespace zelmarik::pybind {
// A request timeout as Python gives it: a datetime.timedelta (or a subclass),
// or seconds as a float (or a subclass). An int (and so a bool) is refused.
struct TimeoutValue {
    bool is_delta = false;
    std::int64_t days = 0, seconds = 0, microseconds = 0;  // the timedelta's parts
    double float_seconds = 0;
};
}  // namespace zelmarik::pybind

namespace pybind11::detail {
template <>
struct type_caster<zelmarik::pybind::TimeoutValue> {
    PYBIND11_TYPE_CASTER(zelmarik::pybind::TimeoutValue, const_name("datetime.timedelta | float"));

    bool load(handle src, bool) {
        if (!src) return false;
        if (!PyDateTimeAPI) {
            PyDateTime_IMPORT;
            if (!PyDateTimeAPI) ::zelmarik::pybind::throw_python_failure();
        }
        if (PyDelta_Check(src.ptr())) {
            value.is_delta = true;
            value.days = PyDateTime_DELTA_GET_DAYS(src.ptr());
            value.seconds = PyDateTime_DELTA_GET_SECONDS(src.ptr());
            value.microseconds = PyDateTime_DELTA_GET_MICROSECONDS(src.ptr());
            return true;
        }
        value.is_delta = false;
        if (!PyFloat_Check(src.ptr())) return false;
        value.float_seconds = PyFloat_AS_DOUBLE(src.ptr());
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

// A timedelta's sub-millisecond parts are dropped toward zero. Every
// timedelta fits: the largest is 999999999 days, far below the range of the
// count.
void set_timeout(mcp::MCPClientConfig& c, TimeoutValue v) {
    if (!v.is_delta) {
        c.request_timeout = millis_from_seconds(v.float_seconds);
        return;
    }
    const __int128 micros = (static_cast<__int128>(v.days) * 86400 + v.seconds) * 1000000 + v.microseconds;
    c.request_timeout = Millis(static_cast<std::int64_t>(micros / 1000));
}

}  // namespace

void register_mcp_config(py::module_& m) {
    using mcp::MCPClientConfig;
    py::class_<MCPClientConfig> cls(m, "MCPClientConfig",
        "Settings of an MCP client over HTTP: the request timeout and static headers.");
    cls.def(py::init<>());
    // A timedelta or seconds as a float; an int, a bool or anything else is
    // the binding library's TypeError, and the stored value stays.
    py::cpp_function setter(&set_timeout, py::is_method(cls), py::arg("value"));
    cls.def_property("request_timeout",
                     py::cpp_function([](const MCPClientConfig& c) { return c.request_timeout; }, py::is_method(cls)),
                     setter, "");
    cls.def_property("headers", copied_getter(&MCPClientConfig::headers), member_setter(&MCPClientConfig::headers),
                      "Static HTTP headers as (name, value) pairs. Use this for bearer tokens that do not need "
                      "per-request refresh.");
}

}  // namespace zelmarik::pybind
