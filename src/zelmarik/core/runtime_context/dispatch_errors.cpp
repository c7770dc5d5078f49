// The error texts of dispatch outcomes.
#include <zelmarik/core/runtime_context/dispatch_errors.hpp>

#include <atomic>
#include <new>
#include <stdexcept>
#include <system_error>

#include <zelmarik/core/canonical.hpp>
#include <zelmarik/core/engine/engine.hpp>
#include <zelmarik/core/errors.hpp>
#include <zelmarik/core/hooks/definitions.hpp>
#include <zelmarik/core/redact.hpp>
#include <zelmarik/core/runtime_context/assembly.hpp>

namespace zelmarik {

namespace {

std::atomic<ForeignErrorDescriber> g_describer{nullptr};
std::atomic<ForeignErrorMasker> g_masker{nullptr};
std::atomic<ForeignErrorChainer> g_chainer{nullptr};

// The Python exception a caller sees for an engine exception (the module's
// standard translation).
const char* python_type_of(const std::exception& e) {
    if (dynamic_cast<const RateLimitError*>(&e)) return "RateLimitError";
    if (dynamic_cast<const std::out_of_range*>(&e)) return "IndexError";
    if (dynamic_cast<const std::invalid_argument*>(&e) || dynamic_cast<const std::domain_error*>(&e) ||
        dynamic_cast<const std::length_error*>(&e) || dynamic_cast<const std::range_error*>(&e))
        return "ValueError";
    if (dynamic_cast<const std::overflow_error*>(&e)) return "OverflowError";
    if (dynamic_cast<const std::bad_alloc*>(&e)) return "MemoryError";
    return "RuntimeError";
}

// Masks the secrets and every piece of them, makes the text well-formed UTF-8
// (a byte that is not becomes \xNN) and bounds it, reading only the start
// of the text it keeps: the excerpt every text from outside goes through.
std::string finish(const std::string& text, const std::vector<std::string>& secrets) {
    return server_excerpt(text, secrets, kMaxOutcomeErrorBytes - 3, ExcerptStyle::as_kept);
}

}  // namespace

void set_foreign_error_describer(ForeignErrorDescriber describer) noexcept { g_describer.store(describer); }
void set_foreign_error_masker(ForeignErrorMasker masker) noexcept { g_masker.store(masker); }
void set_foreign_error_chainer(ForeignErrorChainer chainer) noexcept { g_chainer.store(chainer); }

namespace {

bool any_secret(const std::vector<std::string>& secrets) {
    for (const auto& s : secrets) {
        if (!s.empty()) return true;
    }
    return false;
}

// Throws an engine exception of e's kind (most derived first) with `text`;
// with `nest`, as std::throw_with_nested does, over the exception being
// handled.
[[noreturn]] void throw_like(const std::exception& e, std::string text, bool nest) {
    auto raise = [nest](auto&& error) {
        if (nest) std::throw_with_nested(std::move(error));
        throw std::move(error);
    };
    if (dynamic_cast<const HookBoundaryBlocked*>(&e)) raise(HookBoundaryBlocked(text));
    if (dynamic_cast<const ContextBudgetBlocked*>(&e)) raise(ContextBudgetBlocked(text));
    if (const auto* r = dynamic_cast<const RateLimitError*>(&e)) raise(RateLimitError(text, r->retry_after_seconds()));
    if (dynamic_cast<const graph::CancelledException*>(&e)) raise(graph::CancelledException(text));
    if (dynamic_cast<const DispatchRefused*>(&e)) raise(DispatchRefused(text));
    if (dynamic_cast<const std::invalid_argument*>(&e)) raise(std::invalid_argument(text));
    if (dynamic_cast<const std::out_of_range*>(&e)) raise(std::out_of_range(text));
    if (dynamic_cast<const std::domain_error*>(&e)) raise(std::domain_error(text));
    if (dynamic_cast<const std::length_error*>(&e)) raise(std::length_error(text));
    if (dynamic_cast<const std::range_error*>(&e)) raise(std::range_error(text));
    if (dynamic_cast<const std::overflow_error*>(&e)) raise(std::overflow_error(text));
    raise(std::runtime_error(text));
    std::terminate();  // not reached
}

}  // namespace

void rethrow_masked(std::exception_ptr error, const std::vector<std::string>& secrets) {
    if (!any_secret(secrets)) std::rethrow_exception(error);
    try {
        std::rethrow_exception(error);
    } catch (const graph::CallbackError& e) {
        // A host callback's own exception with where the engine called it:
        // the exception masked as itself (a host's stop stays a stop).
        std::exception_ptr cause;
        try {
            rethrow_masked(e.cause(), secrets);
        } catch (...) {
            cause = std::current_exception();
        }
        throw graph::CallbackError(mask_secrets(e.where(), secrets), std::move(cause));
    } catch (const std::exception& e) {
        std::exception_ptr replaced;
        if (const ForeignErrorMasker masker = g_masker.load();
            masker != nullptr && masker(e, secrets, nullptr, &replaced)) {
            if (replaced) std::rethrow_exception(replaced);
            throw;
        }
        std::string text = mask_secrets(e.what(), secrets);
        // An exception carrying the one it was raised over: both masked.
        if (const auto* n = dynamic_cast<const std::nested_exception*>(&e); n != nullptr && n->nested_ptr()) {
            try {
                rethrow_masked(n->nested_ptr(), secrets);
            } catch (...) {
                throw_like(e, std::move(text), true);
            }
        }
        if (text == e.what()) throw;
        throw_like(e, std::move(text), false);
    }
}

void rethrow_with_cause(std::exception_ptr error, std::exception_ptr cause, const std::vector<std::string>& secrets) {
    // Masked first, alone: the cause was masked already, and a host's text
    // (which may call back into the engine) is not asked for again.
    try {
        rethrow_masked(error, secrets);
    } catch (...) {
        error = std::current_exception();
    }
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        if (const ForeignErrorChainer chainer = g_chainer.load(); chainer == nullptr || !chainer(e, cause)) {
            std::string text = e.what();
            try {
                std::rethrow_exception(cause);
            } catch (...) {
                throw_like(e, std::move(text), true);
            }
        }
    } catch (...) {
    }
    std::rethrow_exception(error);
}

ShownError show_error(std::exception_ptr error, const std::vector<std::string>& secrets) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        std::string text;
        std::exception_ptr replaced;
        if (const ForeignErrorMasker masker = g_masker.load();
            masker != nullptr && masker(e, secrets, &text, &replaced)) {
            return {replaced ? replaced : error, finish(text, secrets)};
        }
        text = outcome_error_text(e, secrets);
        try {
            rethrow_masked(error, secrets);
        } catch (...) {
            return {std::current_exception(), std::move(text)};
        }
    } catch (...) {
    }
    return {error, "unknown error"};
}

std::string outcome_error_text(const std::exception& error, const std::vector<std::string>& secrets) {
    std::string text;
    const ForeignErrorDescriber describer = g_describer.load();
    if (describer == nullptr || !describer(error, text)) {
        const std::string message = error.what();
        text = message.empty() ? python_type_of(error) : std::string(python_type_of(error)) + ": " + message;
    }
    return finish(text, secrets);
}

std::string outcome_error_text(std::exception_ptr error, const std::vector<std::string>& secrets) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return outcome_error_text(e, secrets);
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace zelmarik
