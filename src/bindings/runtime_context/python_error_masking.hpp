#pragma once
// Masking of configured secrets in a Python error, in place: everything that
// str(), repr() and a printed traceback show of it, of the exceptions it was
// raised from or during and of an exception group's members, masked as
// zelmarik::mask_secrets() does.
#include <string>
#include <vector>

#include "module/pybind11_checked.hpp"

namespace zelmarik::pybind {

namespace py = ::pybind11;

// With the interpreter lock held, which is let go while a long text is
// masked. Python errors raised on the way (a __str__ that fails, an
// attribute that cannot be written) are cleared and leave that part as it
// was. With `shown`, sets it to what str() of the exception shows once
// masked (UTF-8), from the one call of str() that the masking makes (the
// only one without secrets); left as it was when str() fails. Returns the
// exception to raise in place of `exception` when that one could not be
// changed to hide a secret (a masked copy of a class built into Python),
// else null: `exception` itself is masked. With `read`, what str() of the
// exception showed when it was caught: str() is asked again only when that
// shows a secret.
py::object mask_python_exception(py::handle exception, const std::vector<std::string>& secrets,
                                 std::string* shown = nullptr, const std::string* read = nullptr);

}  // namespace zelmarik::pybind
