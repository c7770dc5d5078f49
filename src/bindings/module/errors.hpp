#pragma once
#include <exception>
#include <string>
#include <string_view>

namespace zelmarik::pybind {

// Copies printable ASCII (0x20..0x7E) and writes every other byte as \xNN.
std::string escape_non_printable(std::string_view text);
inline std::string escape_non_printable(const char* text) {
    return escape_non_printable(text ? std::string_view(text) : std::string_view());
}

// The translator that turns std::system_error into RuntimeError.
void translate_system_error(std::exception_ptr p);

// The text the system-error translator raises for a given error.
std::string system_error_text(const char* category, int code, const char* message);

}  // namespace zelmarik::pybind
