#pragma once
// A Python error in C++: the one type every binding raises a Python error as
// (the parking calls, conversions, callbacks of every kind), which the
// engine may then hold, format and drop on any thread.
//
// It is the binding library's error_already_set (caught as one, raised back
// to Python as the error itself), with the two things the library's own
// does with the interpreter lock taken its own way (a forced exit of the
// thread in either would unwind through a noexcept frame and end the
// process) done the parking way instead:
// - its text is made once, where the error is fetched (the lock is held
//   there), by Python calls made through c_call_parking; what() only reads
//   it, on any thread, without the lock;
// - its Python objects are dropped through PythonLock (which parks the
//   thread once the interpreter is finalising) and drop_parking (their
//   finalizers, and the frames of the traceback, run Python code); one let
//   go of while another exception is thrown or handled on its thread (where
//   a forced exit cannot be parked) is dropped later instead: before the
//   next call into Python a thread makes through the engine
//   (drop_deferred_failures), or on the interpreter's main thread as a
//   pending call, whichever comes first.
// The text is "Type: message" (the type's qualified name and str() of the
// error, its own __str__ included), the notes, and the frames; the message
// and the notes are bounded (kMaxShownBytes), and a str() that fails gives
// a fixed text instead.
#include <cstddef>
#include <string>

#include "module/pybind11_checked.hpp"

namespace zelmarik::pybind {

// The most of an error's message, and of its notes together, a failure's
// text keeps; a longer one is cut on a character boundary.
inline constexpr std::size_t kMaxShownBytes = 16 * 1024;

// What a failure's message is when str() of the error raised or gave no str.
inline constexpr const char* kUnreadableMessage = "<exception str() failed>";

class PythonFailure : public pybind11::error_already_set {
public:
    // Fetches the Python error set now (lock held; one must be set).
    PythonFailure();
    // The same for an error whose message was read already (str() of it
    // showed `message`): str() is not asked again.
    explicit PythonFailure(std::string message);
    // The error `e` holds, shared with it (lock held).
    explicit PythonFailure(const pybind11::error_already_set& e);
    // Copies share the error; each lets go of it the parking way.
    PythonFailure(const PythonFailure&) = default;
    PythonFailure(PythonFailure&& other) noexcept;
    PythonFailure& operator=(const PythonFailure&) = delete;
    PythonFailure& operator=(PythonFailure&&) = delete;
    ~PythonFailure() override;

    const char* what() const noexcept override { return text_.c_str(); }
    // Whether it is no Exception (KeyboardInterrupt, SystemExit, ...): told
    // where it is fetched, so that it is read without the lock.
    bool stops_run() const noexcept { return stops_run_; }
    // The error's type as `type.__name__` says it, and its message (str()
    // of it, bounded): read without the lock.
    const std::string& type_name() const noexcept { return name_; }
    const std::string& message() const noexcept { return message_; }
    // The message when it is all that str() gave (neither cut nor the text
    // of a str() that failed), else null.
    const std::string* whole_message() const noexcept { return whole_ ? &message_ : nullptr; }

private:
    // Makes the texts above (lock held), str() of the error included unless
    // `read` (the message already read) is given.
    void describe(const std::string* read = nullptr);

    std::string text_;
    std::string name_;
    std::string message_;
    bool whole_ = false;
    bool stops_run_ = false;
    bool holds_ = true;  // false once moved from
};

// Raises the Python error set now as a PythonFailure.
[[noreturn]] void throw_python_failure();

// Drops the failures let go of while an exception was thrown or handled (on
// any thread) that are still waiting, on the calling thread, which is about
// to call into Python anyway. Lock held; nothing while an exception is
// thrown or handled here.
void drop_deferred_failures() noexcept;

// Where a callback the engine calls hands its failure to the engine, so that
// one the binding library raised itself (an attribute lookup, a conversion)
// is held the same way. Inside a catch of error_already_set, with the lock
// held: rethrows a PythonFailure as it is; any other is set as the Python
// error again, for the caller to raise with throw_python_failure() once out
// of its catch block (where its text is made: Python code run while an
// exception is handled cannot be parked).
void rethrow_failure_or_restore(pybind11::error_already_set& e);

}  // namespace zelmarik::pybind
