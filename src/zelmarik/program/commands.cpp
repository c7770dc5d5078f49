// The cmd.* functions a program's entry calls: each one is a journaled
// operation, replayed from the journal when the run resumes.
#include "attempt.hpp"
#include "command_table.hpp"

#include <atomic>
#include <exception>
#include <thread>

#include <zelmarik/core/engine_thread.hpp>
#include <zelmarik/core/canonical.hpp>
#include <zelmarik/core/json_read.hpp>
#include <zelmarik/core/engine/thread_hooks.hpp>

namespace zelmarik::program::detail {

Frame& frame_of(JSContext* ctx) { return *static_cast<Frame*>(JS_GetContextOpaque(ctx)); }

namespace {

// JSON.stringify of the value, in the sandbox. A failure leaves the
// program's exception pending (the caller decides what the program sees).
std::string stringify(Frame& f, JSValueConst v) {
    JSValue s = JS_Call(f.box->ctx(), f.stringify, JS_UNDEFINED, 1, &v);
    if (JS_IsException(s)) throw std::runtime_error("is not JSON");
    if (JS_IsUndefined(s)) return "null";
    size_t len = 0;
    const char* c = JS_ToCStringLen(f.box->ctx(), &len, s);
    JS_FreeValue(f.box->ctx(), s);
    if (!c) throw std::runtime_error("is not JSON");
    std::string out(c, len);
    JS_FreeCString(f.box->ctx(), c);
    return out;
}

// JSON.stringify writes a lone surrogate (half of a pair, alone) as its
// escape, which no JSON reader takes as text: each becomes the escape of
// U+FFFD. False when the text has none.
bool replace_lone_surrogates(std::string& text) {
    const auto unit = [&](std::size_t at) -> int {
        if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
        int v = 0;
        for (std::size_t k = at + 2; k < at + 6; ++k) {
            const char c = text[k];
            const int d = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                     : -1;
            if (d < 0) return -1;
            v = v * 16 + d;
        }
        return v;
    };
    std::string out;
    bool changed = false;
    std::size_t copied = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] != '\\') {
            ++i;
            continue;
        }
        const int u = unit(i);
        if (u < 0xD800 || u > 0xDFFF) {
            i += 2;  // another escape (\\, \", \n, a \u of no surrogate): its next character is not a start
            continue;
        }
        const int next = u <= 0xDBFF ? unit(i + 6) : -1;
        if (next >= 0xDC00 && next <= 0xDFFF) {
            i += 12;  // a pair
            continue;
        }
        out.append(text, copied, i - copied);
        out += "\\ufffd";
        i += 6;
        copied = i;
        changed = true;
    }
    if (!changed) return false;
    out.append(text, copied, std::string::npos);
    text = std::move(out);
    return true;
}

}  // namespace

json to_json(Frame& f, JSValueConst v, LoneSurrogates lone) {
    std::string text = stringify(f, v);
    // A getter or toJSON may have been stopped inside and answered anyway.
    if (f.job->stopping() || f.box->should_stop()) throw std::runtime_error("is not JSON");
    const auto too_large = [] {
        return ValueTooLarge("is larger than a program may hand to the host (more than " +
                             std::to_string(kMaxConvertedBytes) + " bytes once converted)");
    };
    if (text.size() > kMaxConvertedBytes) throw too_large();
    // The converted size is the text plus kConvertedValueBytes per value:
    // the reader's value bound keeps it within kMaxConvertedBytes.
    const std::size_t max_values = (kMaxConvertedBytes - text.size()) / kConvertedValueBytes;
    // Numbers are the script's doubles: an integer beyond the signed 64-bit
    // range is read as the double it is, which every record can hold.
    const auto read = [&] { return read_json(text, kMaxValueDepth, {}, JsonForm::script, max_values); };
    try {
        try {
            return read();
        } catch (const JsonReadError& e) {
            if (e.kind() != JsonReadError::Kind::invalid || lone != LoneSurrogates::replace ||
                !replace_lone_surrogates(text)) {
                throw;
            }
        }
        return read();
    } catch (const JsonReadError& e) {
        switch (e.kind()) {
            case JsonReadError::Kind::too_many: throw too_large();
            case JsonReadError::Kind::too_deep:
                throw std::runtime_error("is nested deeper than " + std::to_string(kMaxValueDepth) + " levels");
            case JsonReadError::Kind::invalid: break;
        }
        // JSON.stringify keeps a lone surrogate as its escape, which no JSON
        // reader takes as text.
        throw std::runtime_error("is not valid JSON (at byte " + std::to_string(e.byte()) + ")");
    }
}

JSValue from_json(JSContext* ctx, const json& v) {
    const std::string text = v.dump(-1, ' ', false, json::error_handler_t::replace);
    return JS_ParseJSON(ctx, text.c_str(), text.size(), "<result>");
}

namespace {

// Ends the evaluation: the error cannot be caught by the program, and every
// sandbox of the attempt stops at its next check, so neither can a promise
// executor or a job that turns it into a rejection go on. The first stop is
// the attempt's end; a later one only throws again.
JSValue throw_stop(JSContext* ctx, Job& job, Stop stop) {
    if (!job.stop) job.stop = std::move(stop);
    job.halted.store(true, std::memory_order_release);
    JS_FreeValue(ctx, JS_GetException(ctx));
    JSValue err = JS_NewError(ctx);
    if (JS_IsException(err)) return JS_EXCEPTION;
    JS_SetPropertyStr(ctx, err, "message", JS_NewString(ctx, "interrupted"));
    JS_SetUncatchableError(ctx, err);
    return JS_Throw(ctx, err);
}

// The stop that ends an attempt that was stopped from outside (a cancel, the
// deadline, the evaluation's time limit) or by running out of memory.
Stop outside_stop(Frame& f) {
    Job& job = *f.job;
    if (f.box->out_of_memory()) {
        return Stop{ProgramTerminalStatus::Failed,
                    ProgramFailure{"program_error", "InternalError: out of memory", "", "", 0, nullptr}};
    }
    try {
        job.check_alive();
    } catch (const Stop& s) {
        return s;
    }
    return Stop{ProgramTerminalStatus::TimedOut,
                ProgramFailure{"timed_out", "the program ran past its evaluation time limit", "", "", 0, nullptr}};
}

// A command refuses its arguments: a TypeError at the program's call, unless
// the attempt is stopped (then the stop, which the program cannot catch).
JSValue refuse(JSContext* ctx, Frame& f, const std::string& message) {
    Job& job = *f.job;
    if (job.stop) return throw_stop(ctx, job, *job.stop);
    if (job.stopping() || f.box->should_stop()) return throw_stop(ctx, job, outside_stop(f));
    JS_FreeValue(ctx, JS_GetException(ctx));
    return JS_ThrowTypeError(ctx, "%s", message.c_str());
}

// The JSON of argument `i`, or a refusal naming the command and argument.
bool json_arg(JSContext* ctx, Frame& f, JSValueConst v, json& out, const char* what, JSValue& refusal) {
    try {
        out = to_json(f, v);
        return true;
    } catch (const ValueTooLarge& e) {
        refusal = throw_stop(ctx, *f.job,
                             Stop{ProgramTerminalStatus::Failed,
                                  ProgramFailure{"program_error", std::string(what) + " " + e.what(), "", "", 0,
                                                 nullptr}});
        return false;
    } catch (const std::exception& e) {
        refusal = refuse(ctx, f, std::string(what) + " " + e.what());
        return false;
    }
}

// Hands an operation's result to the program. A value the sandbox cannot
// hold where the program called (out of memory, or nested too deep for the
// stack left at the call) ends the run: the program must never get an error
// it could catch in place of a result the journal holds or a resume gave.
JSValue deliver(JSContext* ctx, const json& result, const std::string& op) {
    JSValue out = from_json(ctx, result);
    if (!JS_IsException(out)) return out;
    JS_FreeValue(ctx, JS_GetException(ctx));
    throw Stop{ProgramTerminalStatus::Failed,
               ProgramFailure{"program_error",
                              "the result of " + op +
                                  " could not be handed to the program where it called (it does not fit in the "
                                  "program's memory or the stack left at the call)",
                              op, "", 0, nullptr}};
}

// Journals an operation's result. What a run keeps is bounded while it runs,
// not only where it pauses: an entry that would take the run past its memory
// limit ends the run (after the operation's effects, which the failure
// names).
void keep_result(Frame& f, Command kind, const json& result, const std::string& op) {
    Job& job = *f.job;
    if (journal_append(*job.rec, kind, f.op_key, result)) return;
    job.halt(ProgramTerminalStatus::Failed, "program_error",
             "the run cannot keep the result of " + op + ": " + job.rec->memory->over_text(journal_bytes(result), 0),
             op);
}

// A journaled operation: replayed from the journal when it is there. The
// operation's key (the digest of its canonical arguments) is computed here,
// once, and kept in the frame for the journal entry (or the pause) the
// operation ends with.
template <class Execute>
JSValue operation(JSContext* ctx, Command kind, const json& args, Execute&& execute) {
    Frame& f = frame_of(ctx);
    Job& job = *f.job;
    // No command runs once the attempt is stopped.
    if (job.stop) return throw_stop(ctx, job, *job.stop);
    if (job.stopping() || f.box->should_stop()) return throw_stop(ctx, job, outside_stop(f));
    try {
        job.check_alive();
        const std::size_t idx = job.next_op++;
        const std::string op = "op" + std::to_string(idx + 1);
        const char* name = command_name(kind);
        f.op_key = journal_key(args);
        const std::string& key = f.op_key;
        RunRecord& rec = *job.rec;
        std::unique_lock lock(rec.m);
        if (idx < rec.journal.size()) {
            const JournalEntry& e = rec.journal[idx];
            if (e.kind != kind || e.key != key) {
                job.halt(ProgramTerminalStatus::CheckpointIncompatible, "checkpoint_incompatible",
                         std::string("replay reached ") + name + " where the journal has " + command_name(e.kind) +
                             " at " + op,
                         op);
            }
            json result = e.result;
            lock.unlock();
            job.note(op + " " + name);
            return kind == Command::child ? execute(op, idx, std::optional<json>()) : deliver(ctx, result, op);
        }
        std::optional<json> resume_with;
        if (rec.paused) {
            if (rec.pending_kind != kind || rec.pending_key != key) {
                job.halt(ProgramTerminalStatus::CheckpointIncompatible, "checkpoint_incompatible",
                         std::string("replay reached ") + name + " where the run paused at " +
                             command_name(rec.pending_kind),
                         op);
            }
            resume_with = job.resume_value;
            rec.paused = false;
        }
        lock.unlock();
        const RunBudget& b = rec.budget;
        if (!resume_with && b.max_program_operations &&
            rec.usage.program_operations + job.ops.load() >= b.max_program_operations) {
            job.budget_exhausted("max_program_operations", b.max_program_operations, op);
        }
        if (!resume_with) job.ops += 1;
        job.note(op + " " + name);
        if (kind == Command::child) keep_result(f, kind, nullptr, op);
        return execute(op, idx, resume_with);
    } catch (const Stop& s) {
        return throw_stop(ctx, job, s);
    } catch (...) {
        // Nothing may unwind through the JavaScript engine's frames.
        return throw_stop(ctx, job, Stop{ProgramTerminalStatus::Failed,
                                         ProgramFailure{"failed", job.error_text(std::current_exception()), "", "", 0,
                                                        nullptr}});
    }
}

// Pauses the run at operation `idx` (numbered from 0) for outside input: the
// run ends Interrupted, with the pending id and `witness` in its failure, and
// a resume answers the operation (whose key the frame holds).
[[noreturn]] void pause(Frame& f, Command kind, std::size_t idx, const std::string& op, const std::string& message,
                        std::string thread, std::string core_node, json witness) {
    Job& job = *f.job;
    RunRecord& rec = *job.rec;
    // A paused run is kept until it is resumed or the host goes: what it
    // keeps (its journal and its core graphs' checkpoints) was held within
    // its memory limit while it ran.
    std::lock_guard lock(rec.m);
    rec.paused = true;
    rec.pending_kind = kind;
    rec.pending_key = f.op_key;
    // "pending_<run>_<op>" for the first pause at an operation (the form
    // runs paused before have), "pending_<run>_<op>_<n>" for its n-th: an
    // answer meant for an earlier pause never answers a later one.
    if (rec.pause_op == idx) {
        ++rec.pauses_at_op;
    } else {
        rec.pause_op = idx;
        rec.pauses_at_op = 1;
    }
    rec.pending_id = "pending_" + rec.run_id.substr(4) + "_" + std::to_string(idx + 1);
    if (rec.pauses_at_op > 1) rec.pending_id += "_" + std::to_string(rec.pauses_at_op);
    rec.pending_thread = std::move(thread);
    witness["pending_id"] = rec.pending_id;
    job.halt(ProgramTerminalStatus::Interrupted, "interrupted", message, op, std::move(core_node), 0,
             std::move(witness));
}

// The UTF-8 text of a string argument; false when it is not well-formed
// Unicode (a lone surrogate, which no record can hold) or cannot be read.
bool text_arg(JSContext* ctx, JSValueConst v, std::string& out) {
    size_t len = 0;
    const char* c = JS_ToCStringLen(ctx, &len, v);
    if (!c) return false;
    out.assign(c, len);
    JS_FreeCString(ctx, c);
    return canonical::utf8_error_at(out) == std::string::npos;
}

JSValue cmd_run(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
    Frame& f = frame_of(ctx);
    if (argc < 1 || argc > 2 || !JS_IsString(argv[0])) {
        return refuse(ctx, f, "cmd.run(graph, input): graph must be the name of a graph, input optional");
    }
    std::string name;
    if (!text_arg(ctx, argv[0], name)) {
        return refuse(ctx, f, "cmd.run(graph, input): graph is not well-formed Unicode text (a lone surrogate)");
    }
    json input = json::object();
    JSValue refusal = JS_UNDEFINED;
    if (argc > 1 && !json_arg(ctx, f, argv[1], input, "cmd.run(graph, input): input", refusal)) return refusal;
    json args{{"graph", name}, {"input", input}};
    return operation(ctx, Command::run, args,
                     [&](const std::string& op, std::size_t idx, std::optional<json> resume_with) {
        Job& job = *f.job;
        const std::string thread = job.rec->run_id + ":" + op;
        graph::RunResult paused;
        json out = job.run_graph(name, input, op, thread, resume_with, &paused);
        if (paused.interrupted) {
            pause(f, Command::run, idx, op,
                  "core graph '" + name + "' paused for input at node '" + paused.interrupt_node + "'", thread,
                  paused.interrupt_node, json{{"payload", paused.interrupt_value}, {"graph", name}});
        }
        keep_result(f, Command::run, out, op);
        return deliver(ctx, out, op);
    });
}

JSValue cmd_ask(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
    Frame& f = frame_of(ctx);
    if (argc > 1) return refuse(ctx, f, "cmd.ask(payload): takes one argument");
    json payload;
    JSValue refusal = JS_UNDEFINED;
    if (argc > 0 && !json_arg(ctx, f, argv[0], payload, "cmd.ask(payload): payload", refusal)) return refusal;
    json args{{"payload", payload}};
    return operation(ctx, Command::ask, args,
                     [&](const std::string& op, std::size_t idx, std::optional<json> resume_with) {
        if (resume_with) {
            // Answered only once the program has the value.
            JSValue answer = deliver(ctx, *resume_with, op);
            try {
                keep_result(f, Command::ask, *resume_with, op);
            } catch (...) {
                JS_FreeValue(ctx, answer);
                throw;
            }
            return answer;
        }
        pause(f, Command::ask, idx, op, "the program asks for input", "", "", json{{"payload", payload}});
    });
}

JSValue cmd_parallel(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
    Frame& f = frame_of(ctx);
    static const char* shape = "cmd.parallel(items): items must be a list of [graph, input] pairs";
    if (argc != 1 || !JS_IsArray(argv[0])) return refuse(ctx, f, shape);
    json items;
    JSValue refusal = JS_UNDEFINED;
    if (!json_arg(ctx, f, argv[0], items, "cmd.parallel(items): items", refusal)) return refusal;
    bool ok = items.is_array();
    for (const auto& it : items) ok = ok && it.is_array() && !it.empty() && it.size() <= 2 && it[0].is_string();
    if (!ok) return refuse(ctx, f, shape);
    json args{{"parallel", items}};
    return operation(ctx, Command::parallel, args, [&](const std::string& op, std::size_t, std::optional<json>) {
        Job& job = *f.job;
        const std::size_t n = items.size();
        // A fixed pool, whatever the budget allows: items beyond it wait for
        // a thread of the pool.
        std::size_t width = kParallelPool;
        if (job.rec->budget.max_concurrency) width = std::min<std::size_t>(width, job.rec->budget.max_concurrency);
        width = std::max<std::size_t>(1, std::min(width, n));
        if (n == 0) width = 0;
        std::vector<json> outs(n);
        std::vector<std::exception_ptr> errors(n);
        std::atomic<std::size_t> next{0};
        std::atomic<bool> failed{false};
        // Items running side by side share what is left of the run's steps
        // and tokens while they run (one at a time, each gets what is left
        // when it starts).
        const RunBudget& b = job.rec->budget;
        std::optional<SharedBudget> share;
        if (width > 1 && (b.max_core_steps || b.model_tokens)) share.emplace();
        // The items' shared usage is the attempt's while they run.
        struct Flight {
            Job& job;
            const SharedBudget* b;
            ~Flight() {
                if (b) job.land(*b);
            }
        } flight{job, share ? &*share : nullptr};
        if (share) job.fly(*share);
        auto work = [&] {
            for (;;) {
                if (failed.load() || job.state->stop.load(std::memory_order_acquire)) return;
                const std::size_t i = next.fetch_add(1);
                if (i >= n) return;
                try {
                    const json& it = items[i];
                    outs[i] = job.run_graph(it[0].get<std::string>(), it.size() > 1 ? it[1] : json::object(), op,
                                            job.rec->run_id + ":" + op + ":" + std::to_string(i), std::nullopt,
                                            nullptr, share ? &*share : nullptr);
                } catch (...) {
                    errors[i] = std::current_exception();
                    failed.store(true);
                }
            }
        };
        // The calling thread is one of the pool: one item (or none) starts no
        // thread at all.
        std::vector<std::thread> threads;
        threads.reserve(width);
        // A thread that cannot be started fails the operation once the
        // started ones have finished.
        std::exception_ptr spawn_error;
        for (std::size_t t = 1; t < width && !spawn_error; ++t) {
            try {
                threads.push_back(engine_thread([&work] {
                    EngineThreadScope scope;
                    work();
                }));
            } catch (...) {
                spawn_error = std::current_exception();
                failed.store(true);
            }
        }
        if (width > 0) work();
        {
            BlockingRegion region;
            for (auto& t : threads) t.join();
        }
        if (share) job.land(*share);
        std::uint32_t used = static_cast<std::uint32_t>(threads.size() + (width > 0 ? 1 : 0));
        std::uint32_t prev = job.peak.load();
        while (used > prev && !job.peak.compare_exchange_weak(prev, used)) {
        }
        job.check_alive();
        if (spawn_error) std::rethrow_exception(spawn_error);
        for (auto& e : errors) {
            if (e) std::rethrow_exception(e);
        }
        // Items side by side may pass a shared limit with the model calls
        // and nodes they had in flight when it was reached: the run ends
        // there, as a cmd.run past its limit does.
        if (b.model_tokens && job.rec->usage.model_tokens + job.tokens.load() > b.model_tokens) {
            job.budget_exhausted("model_tokens", b.model_tokens, op);
        }
        if (b.max_core_steps && job.rec->usage.core_steps + job.steps.load() > b.max_core_steps) {
            job.budget_exhausted("max_core_steps", b.max_core_steps, op);
        }
        json result = json::array();
        for (auto& o : outs) result.push_back(std::move(o));
        keep_result(f, Command::parallel, result, op);
        return deliver(ctx, result, op);
    });
}

JSValue cmd_child(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
    Frame& f = frame_of(ctx);
    if (argc > 1) {
        return refuse(ctx, f, "cmd.child(input): takes one argument, the input of this program's own entry");
    }
    json input;
    JSValue refusal = JS_UNDEFINED;
    if (argc > 0 && !json_arg(ctx, f, argv[0], input, "cmd.child(input): input", refusal)) return refusal;
    json args{{"input", input}};
    return operation(ctx, Command::child, args, [&](const std::string& op, std::size_t, std::optional<json>) {
        Job& job = *f.job;
        const RunBudget& b = job.rec->budget;
        if (b.max_child_depth && f.depth + 1 > b.max_child_depth) {
            job.budget_exhausted("max_child_depth", b.max_child_depth, op);
        }
        if (b.max_total_children && job.children.load() + 1 > b.max_total_children) {
            job.budget_exhausted("max_total_children", b.max_total_children, op);
        }
        job.children += 1;
        json out = evaluate(job, input, f.depth + 1);
        return deliver(ctx, out, op);
    });
}

JSValue cmd_compile(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
    Frame& f = frame_of(ctx);
    if (argc != 1 || !JS_IsString(argv[0])) return refuse(ctx, f, "cmd.compile(text): text must be a string");
    std::string text;
    if (!text_arg(ctx, argv[0], text)) {
        return refuse(ctx, f, "cmd.compile(text): text is not well-formed Unicode text (a lone surrogate)");
    }
    json args{{"text", text}};
    return operation(ctx, Command::compile, args, [&](const std::string& op, std::size_t, std::optional<json>) {
        Job& job = *f.job;
        const RunBudget& b = job.rec->budget;
        if (b.max_dynamic_compiles && job.dynamic_compiles() >= b.max_dynamic_compiles) {
            job.budget_exhausted("max_dynamic_compiles", b.max_dynamic_compiles, op);
        }
        job.compiles += 1;
        json result;
        try {
            // Stops with the run (a cancel, the run's deadline).
            auto bundle = job.rt->config.compiler->compile(
                ProgramSource::from_javascript(job.rec->run_id + ":" + op, text, {}, {}, {}), job.state->stop);
            json names = json::array();
            for (const auto& d : bundle.sealed_core_definitions()) names.push_back(d.name);
            result = json{{"ok", true}, {"bundle_id", bundle.id()}, {"graphs", names}};
        } catch (const ProgramCompileError& e) {
            // A compile the run's stop ended is the run's stop, not a result.
            job.check_alive();
            result = json{{"ok", false}, {"error", e.what()}};
        }
        keep_result(f, Command::compile, result, op);
        return deliver(ctx, result, op);
    });
}

constexpr CommandSpec kCommands[] = {
    {Command::run, "run", 2, cmd_run, "run(graph, input = {})", "object",
     "run a sealed core graph of this program by name; returns its output channels"},
    {Command::ask, "ask", 1, cmd_ask, "ask(payload = null)", "any",
     "pause the run for outside input; returns the answer on resume"},
    {Command::parallel, "parallel", 1, cmd_parallel, "parallel([[graph, input], ...])", "array",
     "run several sealed core graphs concurrently (at most 8 at once); returns their outputs in order"},
    {Command::child, "child", 1, cmd_child, "child(input = null)", "any",
     "run this program's own entry as a child program with `input`; returns its result"},
    {Command::compile, "compile", 1, cmd_compile, "compile(text)", "object",
     "compile a program; returns {ok, bundle_id, graphs} or {ok: false, error}"},
};

constexpr bool rows_in_order() {
    for (std::size_t i = 0; i < std::size(kCommands); ++i) {
        if (static_cast<std::size_t>(kCommands[i].command) != i) return false;
    }
    return true;
}
static_assert(rows_in_order(), "each command's row is at its enumerator");

}  // namespace

std::span<const CommandSpec> command_table() noexcept { return kCommands; }

void install_commands(JSContext* ctx, JSValue cmd) {
    for (const CommandSpec& c : command_table()) {
        JS_SetPropertyStr(ctx, cmd, c.name, JS_NewCFunction(ctx, c.function, c.name, c.arity));
    }
}

}  // namespace zelmarik::program::detail
