// Module core: system errors, value conversion, the version predicate.
#include <string>
#include <system_error>

#include "module/convert.hpp"
#include "module/version.hpp"
#include "testkit/testkit.hpp"

namespace zelmarik::testkit {
namespace {

// A category whose name() is the given text and whose message is always empty, so what() shows
// nothing beyond the text passed to ExactSystemError.
class NamedCategory : public std::error_category {
public:
    explicit NamedCategory(std::string name) : name_(std::move(name)) {}
    const char* name() const noexcept override { return name_.c_str(); }
    std::string message(int) const override { return {}; }

private:
    std::string name_;
};

// A system error whose what() is exactly the given text.
class ExactSystemError : public std::system_error {
public:
    // The text is stored on its own, and what() returns it unchanged instead of the message that
    // system_error builds from the code and category.
    ExactSystemError(int code, const std::error_category& cat, std::string text)
        : std::system_error(code, cat), text_(std::move(text)) {}
    const char* what() const noexcept override { return text_.c_str(); }

private:
    std::string text_;
};

void register_module_core(py::module_& m) {
    m.def("throw_system_error", [](const std::string& category, int code, py::bytes message) {
        // The bytes are copied as they are, embedded nulls included.
        const std::string text = message;
        if (category == "generic") throw ExactSystemError(code, std::generic_category(), text);
        if (category == "system") throw ExactSystemError(code, std::system_category(), text);
        // A thread_local holds the category, so it still exists after the throw while Python reads
        // the error; each later call on the same thread replaces it.
        static thread_local std::unique_ptr<NamedCategory> custom;
        custom = std::make_unique<NamedCategory>(category);
        throw ExactSystemError(code, *custom, text);
    });
    m.def("throw_runtime_error", [](const std::string& message) { throw std::runtime_error(message); });
    m.def("roundtrip", [](py::handle value) {
        return pybind::json_to_python(pybind::python_to_json(value));
    });
    m.def("to_json_text", [](py::handle value) { return pybind::python_to_json(value).dump(); });
    m.def("from_json_text", [](const std::string& text) {
        return pybind::json_to_python(zelmarik::json::parse(text));
    });
    // An engine string holding arbitrary bytes (for decoding tests).
    m.def("string_from_bytes", [](py::bytes raw) {
        // The bytes go into the JSON string without any check, so the conversion to Python meets
        // whatever encoding they have.
        return pybind::json_to_python(zelmarik::json(std::string(raw)));
    });
    m.def("object_with_key_bytes", [](py::bytes raw) {
        zelmarik::json obj = zelmarik::json::object();
        // Makes an object whose only key is the raw bytes, with the value 1.
        obj[std::string(raw)] = 1;
        return pybind::json_to_python(obj);
    });
    m.def("unsigned_value", [](std::uint64_t v) { return pybind::json_to_python(zelmarik::json(v)); });
    m.def("version_compatible", [](const std::string& running) {
        // Checks the running version against "3.11", the version this predicate is built for here.
        return pybind::interpreter_version_compatible(running.c_str(), "3.11");
    });
    m.def("version_error_text", [](const std::string& running) {
        return pybind::version_mismatch_message("3.11", running.c_str());
    });
}

Registrar registrar_module_core(&register_module_core);

}  // namespace
}  // namespace zelmarik::testkit
