#pragma once
// Masking of configured secrets in a Python error, in place: everything that
// str(), repr() and a printed traceback show of it, and of the exceptions it
// was raised from or during, masked as zelmarik::mask_secrets() does.
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

namespace zelmarik::pybind {

namespace py = ::pybind11;

// With the interpreter lock held, which is let go while a long text is
// masked. Python errors raised on the way (a __str__ that fails, a read-only
// attribute) are cleared and leave that part as it was. With `shown`, sets
// it to what str() of the exception shows once masked (UTF-8), from the one
// call of str() that the masking makes (the only one without secrets);
// left as it was when str() fails.
void mask_python_exception(py::handle exception, const std::vector<std::string>& secrets,
                           std::string* shown = nullptr);

}  // namespace zelmarik::pybind
