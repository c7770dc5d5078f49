#pragma once
// One sandboxed QuickJS-ng evaluation environment (internal): a fresh runtime
// and context with a memory limit, a stack limit, a deadline and a count of
// the engine's operations, the
// intrinsics that carry no clock, randomness or host access, and a module
// loader that refuses every name. See docs/programs.md §4.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <quickjs.h>

#include "watchdog.hpp"

namespace zelmarik::program::detail {

// The memory that all sandboxes of one run (or one compile) draw from: the
// run, its children and its promise jobs share one limit.
class MemoryPool {
public:
    explicit MemoryPool(std::int64_t limit) : limit_(limit) {}
    // A pool for `bytes` of engine memory, with room for the engine's
    // arenas and block headers on top.
    static std::int64_t for_limit(std::int64_t bytes) noexcept { return bytes + bytes / 4; }
    std::int64_t slack() const noexcept { return limit_ / 5; }
    MemoryPool(const MemoryPool&) = delete;
    MemoryPool& operator=(const MemoryPool&) = delete;
    std::int64_t limit() const noexcept { return limit_; }
    std::int64_t used() const noexcept { return used_.load(std::memory_order_relaxed); }
    // Takes `bytes` from the pool; false (nothing taken) past the limit.
    bool take(std::int64_t bytes) noexcept;
    void give(std::int64_t bytes) noexcept { used_.fetch_sub(bytes, std::memory_order_relaxed); }
    // Adds `bytes` whatever the limit (an allocator's rounding).
    void charge(std::int64_t bytes) noexcept { used_.fetch_add(bytes, std::memory_order_relaxed); }
    // Counts the bytes the engine asks for (each allocation's and each
    // reallocation's size, whatever is freed): the work of a native step
    // that makes few interrupt checks (a long text, a large number's
    // product, a normalization). Past the most set by bound_requests, the
    // context given there checks at its next operation.
    void requested(std::size_t bytes) noexcept;
    std::uint64_t requested_bytes() const noexcept { return requested_.load(std::memory_order_relaxed); }
    bool over_requests() const noexcept { return max_requested_ != 0 && requested_bytes() > max_requested_; }
    void bound_requests(std::uint64_t most, JSContext* ctx) noexcept {
        max_requested_ = most;
        wake_ = ctx;
    }

private:
    std::int64_t limit_;
    std::atomic<std::int64_t> used_{0};
    std::atomic<std::uint64_t> requested_{0};
    std::uint64_t max_requested_ = 0;
    JSContext* wake_ = nullptr;
};

// The engine's operations between two calls of the interrupt handler
// (QuickJS's JS_INTERRUPT_COUNTER_INIT).
inline constexpr std::uint64_t kOperationsPerCheck = 10000;

// Less than this left in the pool and no sandbox starts.
inline constexpr std::int64_t kMinSandboxBytes = 256 * 1024;

struct SandboxLimits {
    std::int64_t memory_limit_bytes = 0;
    std::int64_t stack_limit_bytes = 0;
    std::chrono::steady_clock::time_point deadline;
    // The most interrupt checks the engine may make (it makes one every
    // kOperationsPerCheck of its operations: loop iterations, calls, parsed
    // tokens, elements of a native loop) before the evaluation stops, as at
    // its deadline; 0 for none. The count depends on the program alone, so
    // the same program always passes or always fails it.
    std::uint64_t max_checks = 0;
    // The most bytes the engine may ask for (MemoryPool::requested) before
    // the evaluation stops the same way; 0 for none. Only for a sandbox
    // with its own pool.
    std::uint64_t max_requested_bytes = 0;
    // Polled with the deadline; a set flag stops the evaluation.
    const std::atomic<bool>* stop = nullptr;
    const std::atomic<bool>* halt = nullptr;
    // Shared with other sandboxes; the sandbox makes its own when null.
    MemoryPool* pool = nullptr;
};

// What a failed evaluation threw, classified by what the engine recorded
// (its out-of-memory flag, the mark on its stack limit errors, the stop the
// interrupt handler gave, the phase that failed), never by the text.
struct JsFailure {
    enum class Kind { Syntax, Exception, Timeout, OutOfMemory, StackOverflow, Rejection, Stopped } kind = Kind::Exception;
    std::string message;   // "TypeError: ..."; a name and a message of at most kMaxFailureText bytes each
    std::string location;  // "line:col" in the program, or "0:0"
};

// Longest text (a name, a message, a value) of a thrown or rejected value
// that a failure keeps.
inline constexpr std::size_t kMaxFailureText = 4096;
// Unhandled rejections kept with their text; later ones are only counted.
inline constexpr std::size_t kMaxRejectionsKept = 16;

class Sandbox {
public:
    explicit Sandbox(const SandboxLimits& limits);  // throws std::bad_alloc / std::runtime_error
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    JSContext* ctx() const noexcept { return ctx_; }
    JSRuntime* rt() const noexcept { return rt_; }

    // Evaluates a strict-mode script; on failure returns false and fills
    // `failure` (Syntax when the text does not compile). On success `result`
    // owns the completion value.
    bool eval_script(const std::string& text, const char* filename, JSValue& result, JsFailure& failure);
    // Compiles a strict-mode script to the engine's bytecode, without
    // running it. The bytes are ours: they are only ever read back by
    // eval_bytecode in this process, never taken from outside input.
    bool compile_script(const std::string& text, const char* filename, std::vector<std::uint8_t>& bytecode,
                        JsFailure& failure);
    // Runs a script that compile_script made; like eval_script.
    bool eval_bytecode(const std::vector<std::uint8_t>& bytecode, JSValue& result, JsFailure& failure);
    // Runs pending promise jobs under the same limits; false on failure.
    bool run_jobs(JsFailure& failure);
    // Rejections that no handler took, as failures (after run_jobs): the
    // first kMaxRejectionsKept, then one that counts the rest.
    std::vector<JsFailure> unhandled_rejections();

    // Classifies the pending exception (and clears it).
    JsFailure take_exception();
    // Classifies a thrown or rejected value. Its text is read without
    // running any of the program's code (no toString, getter or proxy trap):
    // an Error's name and message where they are data properties, a
    // primitive's text, "[object]" for anything else.
    JsFailure classify(JSValueConst value);
    // The stack text the engine recorded when `error` was made (an Error's
    // own slot, read with the getter the sandbox started with: an own
    // "stack", a replaced accessor or a prepareStackTrace of the program
    // never reach it), or "" for anything else.
    std::string engine_stack(JSValueConst error);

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
    JSValue stack_getter_ = JS_UNDEFINED;

public:
    bool timed_out() const noexcept { return timed_out_; }
    // True when what stopped it was its count of checks or of bytes asked
    // for (not its deadline); out_of_requests() tells the second.
    bool out_of_checks() const noexcept { return out_of_checks_; }
    bool out_of_requests() const noexcept { return out_of_requests_; }
    // The interrupt checks the engine has made so far.
    std::uint64_t checks() const noexcept { return checks_; }
    // The bytes the engine has asked its pool for so far.
    std::uint64_t requested_bytes() const noexcept { return pool_->requested_bytes(); }
    // True once an allocation was refused: the evaluation is then stopped
    // (a program cannot catch running out of memory and go on, so where it
    // ran out can never make a replay differ).
    bool out_of_memory() const noexcept;
    // Once the interrupt has fired it fires at every later check, so nothing
    // in the program (a promise executor, a getter, a job) outlives it.
    bool stopped() const noexcept { return stopped_; }
    // Asks the evaluation to stop at its next check (same thread).
    void stop() noexcept { stopped_ = true; }
    // Polls the stop conditions as the interrupt does; true once stopped.
    bool should_stop() noexcept;

private:
    // The engine's call of the handler: one check counted, then the stops.
    static int on_check(JSRuntime* rt, void* opaque);
    bool timed_out_ = false;
    bool out_of_checks_ = false;
    bool out_of_requests_ = false;
    std::uint64_t checks_ = 0;
    std::uint64_t max_checks_ = 0;
    bool stopped_ = false;
    std::unique_ptr<MemoryPool> own_pool_;
    MemoryPool* pool_ = nullptr;
    const std::atomic<bool>* halt_ = nullptr;
    std::string describe(JSValueConst value);
    std::string text_of(JSValueConst string);
    bool data_text(JSValueConst object, const char* name, std::string& out);
    struct Rejection {
        void* promise;
        JsFailure failure;
    };
    // The first unhandled rejections, and how many are unhandled in all
    // (the engine reports a promise as handled only after reporting it
    // unhandled, so the count stays exact without keeping every promise).
    std::vector<Rejection> rejections_;
    std::uint64_t unhandled_ = 0;
    WatchedSandbox watched_;
};

// The builder prelude: evaluated before the program, it defines the graph
// builder and entry() and returns {collect, entry, stringify}.
const char* prelude_text() noexcept;

// "line:col" of the innermost program frame of a stack text, or "0:0".
std::string program_location(const std::string& stack);

}  // namespace zelmarik::program::detail
