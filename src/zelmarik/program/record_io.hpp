#pragma once
// Strict reading of program records (internal).
#include <span>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>

#include <zelmarik/core/json.hpp>
#include <zelmarik/program/types.hpp>

namespace zelmarik::program::detail {

[[noreturn]] void refuse(std::string_view what, const std::string& message);

// `obj` must be an object with exactly `keys`.
void expect_members(const json& obj, std::span<const char* const> keys, std::string_view what);
inline void expect_members(const json& obj, std::initializer_list<const char*> keys, std::string_view what) {
    expect_members(obj, std::span<const char* const>(keys.begin(), keys.size()), what);
}
const std::string& text_member(const json& obj, const char* key, std::string_view what);
bool bool_member(const json& obj, const char* key, std::string_view what);
std::uint64_t unsigned_member(const json& obj, const char* key, std::string_view what, std::uint64_t max);
const json& array_member(const json& obj, const char* key, std::string_view what);

bool valid_utf8(std::string_view text);
std::string text_hash(std::string_view text);  // "sha256:" + hex

SourceKind source_kind_from(const std::string& text, std::string_view what);
ExecutionGuarantee guarantee_from(const std::string& text, std::string_view what);

// A count or limit as a record keeps it: canonical text holds signed 64-bit
// integers, and a figure of 2^63 or more (a limit no run can reach) is kept
// as 2^63 - 1. What the run enforces is the figure it was given.
constexpr std::uint64_t recorded(std::uint64_t figure) noexcept {
    return figure > static_cast<std::uint64_t>(INT64_MAX) ? static_cast<std::uint64_t>(INT64_MAX) : figure;
}

json budget_to_json(const RunBudget& budget);
RunBudget budget_from_json(const json& value, std::string_view what);
json diagnostic_to_json(const ProgramDiagnostic& d);
ProgramDiagnostic diagnostic_from_json(const json& value, std::string_view what);

}  // namespace zelmarik::program::detail
