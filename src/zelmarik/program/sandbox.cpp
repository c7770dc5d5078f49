// Sandbox: one JavaScript context with memory, stack and time limits that the
// program cannot lift.
#include "sandbox.hpp"

#include <algorithm>
#include <cstdlib>

#include <malloc.h>
#include <new>
#include <stdexcept>

extern "C" bool JS_ZkOutOfMemory(JSRuntime* rt);
extern "C" bool JS_ZkIsStackError(JSValueConst value);

extern "C" void JS_ZkRequestInterrupt(JSContext* ctx);

namespace zelmarik::program::detail {

const char* prelude_text() noexcept {
    return
#include "prelude.js.inc"
        ;
}

std::string program_location(const std::string& stack) {
    const std::string needle = std::string(Sandbox::program_filename()) + ":";
    std::size_t pos = 0;
    while ((pos = stack.find(needle, pos)) != std::string::npos) {
        // The name must start a frame's place: after "(" or "at ".
        const bool starts = (pos >= 1 && stack[pos - 1] == '(') || (pos >= 3 && stack.compare(pos - 3, 3, "at ") == 0);
        std::size_t p = pos + needle.size();
        std::size_t line_start = p;
        while (p < stack.size() && std::isdigit(static_cast<unsigned char>(stack[p]))) ++p;
        if (starts && p > line_start && p < stack.size() && stack[p] == ':') {
            std::size_t col_start = ++p;
            while (p < stack.size() && std::isdigit(static_cast<unsigned char>(stack[p]))) ++p;
            if (p > col_start) {
                return stack.substr(line_start, col_start - 1 - line_start) + ":" + stack.substr(col_start, p - col_start);
            }
        }
        pos += needle.size();
    }
    return "0:0";
}

namespace {

// Error.prepareStackTrace, installed by the sandbox and out of the program's
// reach: the stack text of every error made in the sandbox is the engine's
// frames as "    at <file>:<line>:<col>" lines. Function names are left out:
// a program names its functions as it likes, and a name could spell a frame.
JSValue prepare_stack(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
    std::string text;
    std::int64_t n = 0;
    if (argc < 2 || !JS_IsArray(argv[1]) || JS_GetLength(ctx, argv[1], &n) < 0) {
        JS_FreeValue(ctx, JS_GetException(ctx));
        return JS_NewString(ctx, "");
    }
    const JSAtom get_file = JS_NewAtom(ctx, "getFileName");
    const JSAtom get_line = JS_NewAtom(ctx, "getLineNumber");
    const JSAtom get_col = JS_NewAtom(ctx, "getColumnNumber");
    bool failed = false;
    for (std::int64_t i = 0; i < n && i < 64 && !failed; ++i) {
        JSValue site = JS_GetPropertyInt64(ctx, argv[1], i);
        if (JS_IsException(site)) {
            failed = true;
            break;
        }
        JSValue file = JS_Invoke(ctx, site, get_file, 0, nullptr);
        JSValue line = JS_Invoke(ctx, site, get_line, 0, nullptr);
        JSValue col = JS_Invoke(ctx, site, get_col, 0, nullptr);
        failed = JS_IsException(file) || JS_IsException(line) || JS_IsException(col);
        std::string name = "<native>";
        if (JS_IsString(file)) {
            const char* c = JS_ToCString(ctx, file);
            if (c) name = c;
            JS_FreeCString(ctx, c);
        }
        std::int32_t l = 0, k = 0;
        text += "    at " + name;
        if (JS_IsNumber(line) && JS_ToInt32(ctx, &l, line) == 0 && l > 0 && JS_IsNumber(col) &&
            JS_ToInt32(ctx, &k, col) == 0) {
            text += ":" + std::to_string(l) + ":" + std::to_string(k);
        }
        text += "\n";
        JS_FreeValue(ctx, file);
        JS_FreeValue(ctx, line);
        JS_FreeValue(ctx, col);
        JS_FreeValue(ctx, site);
    }
    JS_FreeAtom(ctx, get_file);
    JS_FreeAtom(ctx, get_line);
    JS_FreeAtom(ctx, get_col);
    if (failed) return JS_EXCEPTION;
    return JS_NewStringLen(ctx, text.data(), text.size());
}

}  // namespace

bool MemoryPool::take(std::int64_t bytes) noexcept {
    std::int64_t used = used_.load(std::memory_order_relaxed);
    do {
        if (used + bytes > limit_) return false;
    } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
    return true;
}

void MemoryPool::requested(std::size_t bytes) noexcept {
    const std::uint64_t now = requested_.fetch_add(bytes, std::memory_order_relaxed) + bytes;
    if (max_requested_ != 0 && now > max_requested_ && wake_) JS_ZkRequestInterrupt(wake_);
}

namespace {

// The engine's allocations, charged to the sandbox's pool by their real size.
std::int64_t block_size(void* p) noexcept {
    return p ? static_cast<std::int64_t>(malloc_usable_size(p)) : 0;
}

void* pool_malloc(void* opaque, size_t size) {
    auto* pool = static_cast<MemoryPool*>(opaque);
    pool->requested(size);
    void* p = malloc(size);
    if (p == nullptr) return nullptr;
    if (!pool->take(block_size(p))) {
        free(p);
        return nullptr;
    }
    return p;
}

void* pool_calloc(void* opaque, size_t count, size_t size) {
    auto* pool = static_cast<MemoryPool*>(opaque);
    pool->requested(count * size);
    void* p = calloc(count, size);
    if (p == nullptr) return nullptr;
    if (!pool->take(block_size(p))) {
        free(p);
        return nullptr;
    }
    return p;
}

void pool_free(void* opaque, void* p) {
    if (!p) return;
    static_cast<MemoryPool*>(opaque)->give(block_size(p));
    free(p);
}

void* pool_realloc(void* opaque, void* p, size_t size) {
    auto* pool = static_cast<MemoryPool*>(opaque);
    if (!p) return pool_malloc(opaque, size);
    if (size == 0) {
        pool_free(opaque, p);
        return nullptr;
    }
    pool->requested(size);
    const std::int64_t old = block_size(p);
    // The growth is taken first: a refused one leaves the block as it was.
    const std::int64_t grow = std::max<std::int64_t>(0, static_cast<std::int64_t>(size) - old);
    if (grow && !pool->take(grow)) return nullptr;
    void* q = realloc(p, size);
    if (!q) {
        pool->give(grow);
        return nullptr;
    }
    const std::int64_t now = block_size(q);
    if (now > old + grow) {
        pool->charge(now - old - grow);
    } else {
        pool->give(old + grow - now);
    }
    return q;
}

size_t pool_usable_size(const void* p) { return malloc_usable_size(const_cast<void*>(p)); }

const JSMallocFunctions kPoolFunctions = {pool_calloc, pool_malloc, pool_free, pool_realloc, pool_usable_size};

}  // namespace

Sandbox::Sandbox(const SandboxLimits& limits)
    : deadline_(limits.deadline), memory_limit_(limits.memory_limit_bytes), stop_(limits.stop),
      halt_(limits.halt) {
    pool_ = limits.pool;
    if (!pool_) {
        own_pool_ = std::make_unique<MemoryPool>(MemoryPool::for_limit(limits.memory_limit_bytes));
        pool_ = own_pool_.get();
    }
    // The engine's own limit trips first (it fails allocations cleanly); the
    // pool, which also counts the engine's arenas, bounds all sandboxes of a
    // run together: a sandbox gets at most what the pool has left.
    const std::int64_t left = std::max<std::int64_t>(0, pool_->limit() - pool_->slack() - pool_->used());
    memory_limit_ = std::min<std::int64_t>(limits.memory_limit_bytes, left);
    if (memory_limit_ < kMinSandboxBytes) throw std::bad_alloc();
    rt_ = JS_NewRuntime2(&kPoolFunctions, pool_);
    if (!rt_) throw std::bad_alloc();
    JS_SetMemoryLimit(rt_, static_cast<size_t>(memory_limit_));
    JS_SetMaxStackSize(rt_, static_cast<size_t>(limits.stack_limit_bytes));
    JS_UpdateStackTop(rt_);
    JS_SetInterruptHandler(rt_, &Sandbox::on_check, this);
    JS_SetHostPromiseRejectionTracker(rt_, &Sandbox::on_rejection, this);
    JS_SetModuleLoaderFunc(rt_, nullptr, &Sandbox::refuse_module, this);
    JS_SetCanBlock(rt_, false);

    ctx_ = JS_NewContextRaw(rt_);
    if (!ctx_ || JS_AddIntrinsicBaseObjects(ctx_) || JS_AddIntrinsicEval(ctx_) || JS_AddIntrinsicRegExp(ctx_) ||
        JS_AddIntrinsicJSON(ctx_) || JS_AddIntrinsicMapSet(ctx_) || JS_AddIntrinsicPromise(ctx_) ||
        JS_AddIntrinsicBigInt(ctx_)) {
        if (ctx_) JS_FreeContext(ctx_);
        JS_FreeRuntime(rt_);
        throw std::runtime_error("zelmarik: could not create the JavaScript sandbox");
    }
    // Math.random draws from a clock-seeded state: a program must give the
    // same graphs every time it is evaluated.
    JSValue global = JS_GetGlobalObject(ctx_);
    JSValue math = JS_GetPropertyStr(ctx_, global, "Math");
    if (JS_IsObject(math)) {
        JSAtom random = JS_NewAtom(ctx_, "random");
        JS_DeleteProperty(ctx_, math, random, 0);
        JS_FreeAtom(ctx_, random);
    }
    JS_FreeValue(ctx_, math);
    // Stack texts and the locations read from them are the engine's: our
    // prepareStackTrace, fixed (the program can neither replace it nor
    // change how many frames it gets), and the slot's getter kept here.
    JSValue error = JS_GetPropertyStr(ctx_, global, "Error");
    JSValue proto = JS_GetPropertyStr(ctx_, error, "prototype");
    JSPropertyDescriptor desc;
    JSAtom stack_atom = JS_NewAtom(ctx_, "stack");
    if (JS_GetOwnProperty(ctx_, &desc, proto, stack_atom) == 1) {
        stack_getter_ = desc.getter;
        JS_FreeValue(ctx_, desc.setter);
        JS_FreeValue(ctx_, desc.value);
    }
    JS_FreeAtom(ctx_, stack_atom);
    JS_SetPropertyStr(ctx_, error, "prepareStackTrace", JS_NewCFunction(ctx_, &prepare_stack, "prepareStackTrace", 2));
    JS_SetPropertyStr(ctx_, error, "stackTraceLimit", JS_NewInt32(ctx_, 16));
    JS_DefinePropertyValueStr(ctx_, error, "prepareStackTrace", JS_UNDEFINED, 0);
    JS_DefinePropertyValueStr(ctx_, error, "stackTraceLimit", JS_NewInt32(ctx_, 16), 0);
    JS_FreeValue(ctx_, proto);
    JS_FreeValue(ctx_, error);
    JS_FreeValue(ctx_, global);
    if (!JS_IsFunction(ctx_, stack_getter_)) {
        JS_FreeValue(ctx_, stack_getter_);
        JS_FreeContext(ctx_);
        JS_FreeRuntime(rt_);
        throw std::runtime_error("zelmarik: could not set up the JavaScript sandbox's stack texts");
    }
    max_checks_ = limits.max_checks;
    if (own_pool_ && limits.max_requested_bytes) own_pool_->bound_requests(limits.max_requested_bytes, ctx_);
    watched_ = WatchedSandbox{ctx_, deadline_, stop_, halt_};
    watch(&watched_);
}

Sandbox::~Sandbox() {
    if (own_pool_) own_pool_->bound_requests(0, nullptr);
    if (watched_.ctx) unwatch(&watched_);
    if (ctx_) JS_FreeValue(ctx_, stack_getter_);
    if (ctx_) JS_FreeContext(ctx_);
    if (rt_) JS_FreeRuntime(rt_);
}

int Sandbox::on_interrupt(JSRuntime*, void* opaque) {
    auto* self = static_cast<Sandbox*>(opaque);
    if (self->stopped_) return 1;
    if (JS_ZkOutOfMemory(self->rt_)) {
        self->stopped_ = true;
        return 1;
    }
    if ((self->stop_ && self->stop_->load(std::memory_order_acquire)) ||
        (self->halt_ && self->halt_->load(std::memory_order_acquire))) {
        self->stopped_ = true;
        return 1;
    }
    if (std::chrono::steady_clock::now() >= self->deadline_) {
        self->timed_out_ = true;
        self->stopped_ = true;
        return 1;
    }
    return 0;
}

// The engine calls the handler once every kOperationsPerCheck operations,
// and earlier only once it is to stop (the watchdog's request, running out
// of memory, the bytes asked for passing their bound, a stop already
// given): so while it runs, the checks counted here are the program's work.
int Sandbox::on_check(JSRuntime* rt, void* opaque) {
    auto* self = static_cast<Sandbox*>(opaque);
    if (self->stopped_) return 1;
    const bool over_checks = ++self->checks_ > self->max_checks_ && self->max_checks_ != 0;
    if (over_checks || (self->own_pool_ && self->own_pool_->over_requests())) {
        self->timed_out_ = true;
        self->out_of_checks_ = true;
        self->out_of_requests_ = !over_checks;
        self->stopped_ = true;
        return 1;
    }
    return on_interrupt(rt, opaque);
}

bool Sandbox::should_stop() noexcept { return on_interrupt(rt_, this) != 0; }

bool Sandbox::out_of_memory() const noexcept { return !timed_out_ && JS_ZkOutOfMemory(rt_); }

void Sandbox::on_rejection(JSContext*, JSValueConst promise, JSValueConst reason, bool is_handled, void* opaque) {
    // Called by the engine in the middle of its promise machinery: what it
    // keeps is bounded, and it runs none of the program's code.
    auto* self = static_cast<Sandbox*>(opaque);
    void* key = JS_VALUE_GET_PTR(promise);
    auto& list = self->rejections_;
    if (is_handled) {
        if (self->unhandled_ > 0) --self->unhandled_;
        auto it = std::find_if(list.begin(), list.end(), [key](const Rejection& r) { return r.promise == key; });
        if (it != list.end()) list.erase(it);
        return;
    }
    ++self->unhandled_;
    if (list.size() >= kMaxRejectionsKept) return;
    JsFailure f = self->classify(reason);
    if (f.kind != JsFailure::Kind::OutOfMemory) {
        f.kind = JsFailure::Kind::Rejection;
        f.message = "unhandled promise rejection: " + f.message;
    }
    list.push_back({key, std::move(f)});
}

JSModuleDef* Sandbox::refuse_module(JSContext* ctx, const char* name, void*) {
    JS_ThrowReferenceError(ctx, "module loading is disabled (could not load '%s')", name);
    return nullptr;
}

std::string Sandbox::text_of(JSValueConst string) {
    size_t len = 0;
    const char* s = JS_ToCStringLen(ctx_, &len, string);
    if (!s) {
        JS_FreeValue(ctx_, JS_GetException(ctx_));
        return "<unprintable value>";
    }
    // The result's writer makes what is not UTF-8 (a lone surrogate, a cut
    // character) U+FFFD.
    std::string out(s, std::min<size_t>(len, kMaxFailureText));
    JS_FreeCString(ctx_, s);
    return out;
}

bool Sandbox::data_text(JSValueConst object, const char* name, std::string& out) {
    // A proxy's getOwnPropertyDescriptor is the program's code.
    if (!JS_IsObject(object) || JS_IsProxy(object)) return false;
    JSPropertyDescriptor desc;
    const JSAtom atom = JS_NewAtom(ctx_, name);
    const int found = JS_GetOwnProperty(ctx_, &desc, object, atom);
    JS_FreeAtom(ctx_, atom);
    if (found < 0) JS_FreeValue(ctx_, JS_GetException(ctx_));
    if (found <= 0) return false;
    const bool text = !(desc.flags & JS_PROP_GETSET) && JS_IsString(desc.value);
    if (text) out = text_of(desc.value);
    JS_FreeValue(ctx_, desc.value);
    JS_FreeValue(ctx_, desc.getter);
    JS_FreeValue(ctx_, desc.setter);
    return text;
}

std::string Sandbox::describe(JSValueConst value) {
    if (JS_IsError(value)) {
        // The nearest data property "name" on the error or its prototypes;
        // an accessor or a proxy on the way is passed over.
        std::string name = "Error";
        JSValue at = JS_DupValue(ctx_, value);
        for (int i = 0; i < 32 && JS_IsObject(at) && !JS_IsProxy(at); ++i) {
            if (data_text(at, "name", name)) break;
            JSValue up = JS_GetPrototype(ctx_, at);
            JS_FreeValue(ctx_, at);
            at = up;
        }
        JS_FreeValue(ctx_, at);
        JS_FreeValue(ctx_, JS_GetException(ctx_));
        std::string message;
        data_text(value, "message", message);
        return name + ": " + message;
    }
    if (JS_IsObject(value)) return "[object]";
    if (JS_IsSymbol(value)) return "a symbol";
    // A primitive's text runs no code.
    return text_of(value);
}

std::string Sandbox::engine_stack(JSValueConst error) {
    if (!JS_IsError(error)) return "";
    JSValue v = JS_Call(ctx_, stack_getter_, error, 0, nullptr);
    std::string out = JS_IsString(v) ? text_of(v) : "";
    JS_FreeValue(ctx_, v);
    JS_FreeValue(ctx_, JS_GetException(ctx_));
    return out;
}

JsFailure Sandbox::classify(JSValueConst value) {
    JsFailure f;
    f.message = describe(value);
    f.location = program_location(engine_stack(value));
    if (out_of_memory()) {
        // Whatever the program threw or caught on the way out.
        f.kind = JsFailure::Kind::OutOfMemory;
        f.message = "InternalError: out of memory";
    } else if (timed_out_) {
        f.kind = JsFailure::Kind::Timeout;
    } else if (stopped_) {
        f.kind = JsFailure::Kind::Stopped;
    } else if (JS_ZkIsStackError(value)) {
        f.kind = JsFailure::Kind::StackOverflow;
    } else {
        f.kind = JsFailure::Kind::Exception;
    }
    return f;
}

JsFailure Sandbox::take_exception() {
    JSValue exc = JS_GetException(ctx_);
    JsFailure f = classify(exc);
    if (f.kind == JsFailure::Kind::Exception && !JS_IsError(exc)) f.message = "uncaught value: " + f.message;
    JS_FreeValue(ctx_, exc);
    return f;
}

bool Sandbox::eval_script(const std::string& text, const char* filename, JSValue& result, JsFailure& failure) {
    // Compiled, then run: a SyntaxError is the text's only while it compiles
    // (JSON.parse or eval throw theirs at run time).
    JSValue fn = JS_Eval(ctx_, text.c_str(), text.size(), filename,
                         JS_EVAL_TYPE_GLOBAL | JS_EVAL_FLAG_STRICT | JS_EVAL_FLAG_COMPILE_ONLY);
    if (JS_IsException(fn)) {
        failure = take_exception();
        if (failure.kind == JsFailure::Kind::Exception) failure.kind = JsFailure::Kind::Syntax;
        result = JS_UNDEFINED;
        return false;
    }
    result = JS_EvalFunction(ctx_, fn);
    if (JS_IsException(result)) {
        failure = take_exception();
        result = JS_UNDEFINED;
        return false;
    }
    return true;
}

bool Sandbox::compile_script(const std::string& text, const char* filename, std::vector<std::uint8_t>& bytecode,
                             JsFailure& failure) {
    JSValue fn = JS_Eval(ctx_, text.c_str(), text.size(), filename,
                         JS_EVAL_TYPE_GLOBAL | JS_EVAL_FLAG_STRICT | JS_EVAL_FLAG_COMPILE_ONLY);
    if (JS_IsException(fn)) {
        failure = take_exception();
        if (failure.kind == JsFailure::Kind::Exception) failure.kind = JsFailure::Kind::Syntax;
        return false;
    }
    size_t size = 0;
    std::uint8_t* bytes = JS_WriteObject(ctx_, &size, fn, JS_WRITE_OBJ_BYTECODE);
    JS_FreeValue(ctx_, fn);
    if (!bytes) {
        failure = take_exception();
        return false;
    }
    bytecode.assign(bytes, bytes + size);
    js_free(ctx_, bytes);
    return true;
}

bool Sandbox::eval_bytecode(const std::vector<std::uint8_t>& bytecode, JSValue& result, JsFailure& failure) {
    JSValue fn = JS_ReadObject(ctx_, bytecode.data(), bytecode.size(), JS_READ_OBJ_BYTECODE);
    if (JS_IsException(fn)) {
        failure = take_exception();
        result = JS_UNDEFINED;
        return false;
    }
    result = JS_EvalFunction(ctx_, fn);
    if (JS_IsException(result)) {
        failure = take_exception();
        result = JS_UNDEFINED;
        return false;
    }
    return true;
}

bool Sandbox::run_jobs(JsFailure& failure) {
    for (;;) {
        // No job runs once the evaluation is stopped.
        if (should_stop()) {
            failure = JsFailure{timed_out_ ? JsFailure::Kind::Timeout : JsFailure::Kind::Stopped,
                                "InternalError: interrupted", "0:0"};
            return false;
        }
        JSContext* job_ctx = nullptr;
        const int rc = JS_ExecutePendingJob(rt_, &job_ctx);
        if (rc == 0) return true;
        if (rc < 0) {
            failure = take_exception();
            return false;
        }
    }
}

std::vector<JsFailure> Sandbox::unhandled_rejections() {
    std::vector<JsFailure> out;
    for (auto& r : rejections_) out.push_back(r.failure);
    if (unhandled_ > out.size()) {
        out.push_back({JsFailure::Kind::Rejection,
                       "unhandled promise rejection: " + std::to_string(unhandled_ - out.size()) + " more", "0:0"});
    }
    return out;
}

}  // namespace zelmarik::program::detail
