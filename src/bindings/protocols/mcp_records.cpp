// The read-only MCP records: handshake result, tool definition, tool page and
// call result.
#include <pybind11/stl.h>

#include <zelmarik/mcp/types.hpp>

#include "module/convert.hpp"
#include "protocols/mcp.hpp"

namespace zelmarik::pybind {

namespace {

// A read-only property converting a JSON member on every read.
template <class Record>
auto json_member(json Record::*member) {
    // The lambda captures the member pointer. Each read converts the JSON again, so the cost is
    // paid on every access and nothing is cached.
    return [member](const Record& r) { return json_to_python(r.*member); };
}

}  // namespace

// None of these classes defines py::init, so Python code cannot construct them, and every field is
// read-only.
void register_mcp_records(py::module_& m) {
    using namespace mcp;
    // protocol_version and instructions bind directly. capabilities, server_info and raw are JSON,
    // converted on each read.
    py::class_<InitializeResult>(m, "InitializeResult",
        "The MCP server's answer to initialize: protocol version, capabilities and server info.")
        .def_readonly("protocol_version", &InitializeResult::protocol_version)
        .def_readonly("instructions", &InitializeResult::instructions)
        .def_property_readonly("capabilities", json_member(&InitializeResult::capabilities))
        .def_property_readonly("server_info", json_member(&InitializeResult::server_info))
        .def_property_readonly("raw", json_member(&InitializeResult::raw));

    // Three fields bind directly and seven are JSON members, each converted on every read.
    py::class_<ToolDefinition>(m, "ToolDefinition",
        "An MCP tool as its server describes it: name, description and input schema.")
        .def_readonly("name", &ToolDefinition::name)
        .def_readonly("title", &ToolDefinition::title)
        .def_readonly("description", &ToolDefinition::description)
        .def_property_readonly("icons", json_member(&ToolDefinition::icons))
        .def_property_readonly("input_schema", json_member(&ToolDefinition::input_schema))
        .def_property_readonly("output_schema", json_member(&ToolDefinition::output_schema))
        .def_property_readonly("annotations", json_member(&ToolDefinition::annotations))
        .def_property_readonly("execution", json_member(&ToolDefinition::execution))
        .def_property_readonly("meta", json_member(&ToolDefinition::meta))
        .def_property_readonly("raw", json_member(&ToolDefinition::raw));

    // tools is built by hand instead of through the stl caster, so that its items are views of the
    // page's records rather than copies.
    py::class_<ListToolsPage>(m, "ListToolsPage",
        "One page of an MCP server's tool list, with the cursor of the next page.")
        .def_property_readonly("tools",
                               [](py::object self) {
                                   // Views of the page's own records; each keeps the page alive.
                                   const auto& page = self.cast<const ListToolsPage&>();
                                   // The list is sized up front and filled by index, so an empty
                                   // page gives an empty list.
                                   py::list out(page.tools.size());
                                   // Pointers into page.tools stay valid because every field of
                                   // ListToolsPage is read-only from Python, so the vector cannot
                                   // be reallocated while the views exist.
                                   for (std::size_t i = 0; i < page.tools.size(); ++i)
                                       out[i] = py::cast(&page.tools[i], py::return_value_policy::reference_internal,
                                                         self);
                                   return out;
                               })
        .def_readonly("next_cursor", &ListToolsPage::next_cursor)
        .def_property_readonly("meta", json_member(&ListToolsPage::meta))
        .def_property_readonly("raw", json_member(&ListToolsPage::raw));

    // is_error is returned as a plain bool. content, structured_content, meta and raw are
    // converted on each read.
    py::class_<CallToolResult>(m, "CallToolResult",
        "What an MCP tool call returned: its content and whether the server reported an error.")
        .def_readonly("is_error", &CallToolResult::is_error)
        .def_property_readonly("content", json_member(&CallToolResult::content))
        .def_property_readonly("structured_content", json_member(&CallToolResult::structured_content))
        .def_property_readonly("meta", json_member(&CallToolResult::meta))
        .def_property_readonly("raw", json_member(&CallToolResult::raw));
}

}  // namespace zelmarik::pybind
