#pragma once
// The error text a dispatch outcome keeps: "Type: message", the type named
// as a Python caller sees it, without traceback or host paths, every
// configured secret masked, well-formed UTF-8 and bounded. An outcome is
// durable and may be compared across machines, so the text carries only what
// the error says, never where it happened.
#include <exception>
#include <string>
#include <vector>

#include <zelmarik/core/export.hpp>

namespace zelmarik {

// The longest error text an outcome keeps; a longer one is cut on a
// character boundary and ends in "...".
inline constexpr std::size_t kMaxOutcomeErrorBytes = 4096;

// A host's description of an exception of its own that crossed the engine
// (a Python error): sets `text` to "Type: message" and returns true, or
// returns false to leave the exception to the engine's own naming. Must not
// throw.
using ForeignErrorDescriber = bool (*)(const std::exception& error, std::string& text) noexcept;

// Installs the host's describer; meant to be called once, at start-up.
ZK_API void set_foreign_error_describer(ForeignErrorDescriber describer) noexcept;

// A host's masking of an exception of its own (a Python error) in place:
// every occurrence of each secret in what it will show becomes "***".
// Returns true when it took the exception. Must not throw.
using ForeignErrorMasker = bool (*)(const std::exception& error, const std::vector<std::string>& secrets) noexcept;
ZK_API void set_foreign_error_masker(ForeignErrorMasker masker) noexcept;

// Rethrows `error` with every occurrence of each secret in its text written
// "***" (zelmarik::redact): an engine exception as a new one of the same
// kind, a host's own through its masker. Unchanged when no secret occurs.
[[noreturn]] ZK_API void rethrow_masked(std::exception_ptr error, const std::vector<std::string>& secrets);

// The outcome text of `error`, or of the exception in flight for an
// exception that is no std::exception ("unknown error").
ZK_API std::string outcome_error_text(const std::exception& error, const std::vector<std::string>& secrets);
ZK_API std::string outcome_error_text(std::exception_ptr error, const std::vector<std::string>& secrets);

}  // namespace zelmarik
