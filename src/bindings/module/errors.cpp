#include "module/errors.hpp"

#include <system_error>

#include <pybind11/pybind11.h>

namespace zelmarik::pybind {

std::string escape_non_printable(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (c >= 0x20 && c <= 0x7E) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('\\');
            out.push_back('x');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0x0F]);
        }
    }
    return out;
}

std::string system_error_text(const char* category, int code, const char* message) {
    std::string text = "system error [category=";
    text += escape_non_printable(category);
    text += ", code=";
    text += std::to_string(code);
    text += "]: ";
    text += escape_non_printable(message);
    return text;
}

void translate_system_error(std::exception_ptr p) {
    if (!p) return;
    try {
        std::rethrow_exception(p);
    } catch (const std::system_error& e) {
        const std::string text =
            system_error_text(e.code().category().name(), e.code().value(), e.what());
        PyErr_SetString(PyExc_RuntimeError, text.c_str());
    }
}

}  // namespace zelmarik::pybind
