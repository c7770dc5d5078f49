#pragma once
// One sandboxed QuickJS-ng evaluation environment (internal): a fresh runtime
// and context with a memory limit, a stack limit and a deadline, the
// intrinsics that carry no clock, randomness or host access, and a module
// loader that refuses every name. See docs/programs.md §4.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <quickjs.h>

namespace zelmarik::program::detail {

struct SandboxLimits {
    std::int64_t memory_limit_bytes = 0;
    std::int64_t stack_limit_bytes = 0;
    std::chrono::steady_clock::time_point deadline;
    // Polled with the deadline; a set flag stops the evaluation.
    const std::atomic<bool>* stop = nullptr;
};

// What a failed evaluation threw, classified.
struct JsFailure {
    enum class Kind { Syntax, Exception, Timeout, OutOfMemory, StackOverflow, Rejection } kind = Kind::Exception;
    std::string message;   // "TypeError: ..." etc.
    std::string location;  // "line:col" in the program, or "0:0"
};

class Sandbox {
public:
    explicit Sandbox(const SandboxLimits& limits);  // throws std::bad_alloc / std::runtime_error
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    JSContext* ctx() const noexcept { return ctx_; }
    JSRuntime* rt() const noexcept { return rt_; }

    // Evaluates a strict-mode script; on failure returns false and fills
    // `failure`. On success `result` owns the completion value.
    bool eval_script(const std::string& text, const char* filename, JSValue& result, JsFailure& failure);
    // Runs pending promise jobs under the same limits; false on failure.
    bool run_jobs(JsFailure& failure);
    // Rejections that no handler took, as failures (after run_jobs).
    std::vector<JsFailure> unhandled_rejections();

    // Classifies the pending exception (and clears it).
    JsFailure take_exception();
    std::string to_std_string(JSValueConst value);

    static const char* program_filename() noexcept { return "program.js"; }

private:
    static int on_interrupt(JSRuntime* rt, void* opaque);
    static void on_rejection(JSContext* ctx, JSValueConst promise, JSValueConst reason, bool is_handled,
                             void* opaque);
    static JSModuleDef* refuse_module(JSContext* ctx, const char* name, void* opaque);

    JSRuntime* rt_ = nullptr;
    JSContext* ctx_ = nullptr;
    std::chrono::steady_clock::time_point deadline_;
    std::int64_t memory_limit_ = 0;
    const std::atomic<bool>* stop_ = nullptr;

public:
    bool timed_out() const noexcept { return timed_out_; }

private:
    bool timed_out_ = false;
    struct Rejection {
        void* promise;
        JsFailure failure;
    };
    std::vector<Rejection> rejections_;
};

// The builder prelude: evaluated before the program, it defines the graph
// builder and entry() and returns {collect, entry, stringify}.
const char* prelude_text() noexcept;

// "line:col" of the innermost program frame of a stack text, or "0:0".
std::string program_location(const std::string& stack);

}  // namespace zelmarik::program::detail
