#pragma once
// The error text a dispatch outcome keeps: "Type: message", the type named
// as a Python caller sees it, without traceback or host paths, every
// configured secret masked, well-formed UTF-8 and bounded. An outcome is
// durable and may be compared across machines, so the text carries only what
// the error says, never where it happened.
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include <zelmarik/core/export.hpp>

namespace zelmarik {

// The longest error text an outcome keeps; a longer one is cut on a
// character boundary and ends in "...".
inline constexpr std::size_t kMaxOutcomeErrorBytes = 4096;

// A dispatch refused because its id is journaled already ("zelmarik:
// dispatch '<id>' is already journaled ..."): the call is not made again,
// and the node that asked for it fails there. A stop: no retry of the node
// asks again (a RuntimeError to a Python caller).
class ZK_API DispatchRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A host's description of an exception of its own that crossed the engine
// (a Python error): sets `text` to "Type: message" and returns true, or
// returns false to leave the exception to the engine's own naming. Must not
// throw.
using ForeignErrorDescriber = bool (*)(const std::exception& error, std::string& text) noexcept;

// Installs the host's describer; meant to be called once, at start-up.
ZK_API void set_foreign_error_describer(ForeignErrorDescriber describer) noexcept;

// A host's masking of an exception of its own (a Python error) in place:
// what it will show (its text, the exceptions it was raised from or during)
// masked as zelmarik::mask_secrets() does; with `text`, also sets it to
// "Type: message" as the masked exception shows it, from the one look at
// its message that the masking takes (with no secret, only that look).
// An exception that cannot be masked in place is replaced: `replaced` is
// then set to the masked exception to raise instead (and `text` describes
// that one). Returns true when it took the exception. Must not throw.
using ForeignErrorMasker = bool (*)(const std::exception& error, const std::vector<std::string>& secrets,
                                    std::string* text, std::exception_ptr* replaced) noexcept;
ZK_API void set_foreign_error_masker(ForeignErrorMasker masker) noexcept;

// A host's chaining of an exception of its own: records that `error` was
// raised while `cause` was being handled (a Python error's __context__,
// when it has none). Returns true when it took the exception. Must not throw.
using ForeignErrorChainer = bool (*)(const std::exception& error, std::exception_ptr cause) noexcept;
ZK_API void set_foreign_error_chainer(ForeignErrorChainer chainer) noexcept;

// Rethrows `error` with its text masked (zelmarik::mask_secrets): an engine
// exception as a new one of the same kind (with the exception it nests, as
// std::nested_exception, masked too), a host's own through its masker.
// Unchanged when no secret shows.
[[noreturn]] ZK_API void rethrow_masked(std::exception_ptr error, const std::vector<std::string>& secrets);

// `error` (a failure while handling `cause`, as a store's that could not
// record a failed call) rethrown masked with `cause` kept: a host's own
// through its chainer, an engine exception as one of the same kind nesting
// `cause` (the module raises it with `cause` as its __cause__). `cause` is
// not masked again: it is one that show_error() gave.
[[noreturn]] ZK_API void rethrow_with_cause(std::exception_ptr error, std::exception_ptr cause,
                                            const std::vector<std::string>& secrets);

// An exception as its caller is to see it (`error`, masked: a host's own in
// place, an engine's as a new one of its kind) and the outcome text of it.
// A host's exception is asked for its message once for both: its text may
// be slow to make, or call back into the engine.
struct ShownError {
    std::exception_ptr error;
    std::string text;
};
ZK_API ShownError show_error(std::exception_ptr error, const std::vector<std::string>& secrets);

// The outcome text of `error`, or of the exception in flight for an
// exception that is no std::exception ("unknown error").
ZK_API std::string outcome_error_text(const std::exception& error, const std::vector<std::string>& secrets);
ZK_API std::string outcome_error_text(std::exception_ptr error, const std::vector<std::string>& secrets);

}  // namespace zelmarik
