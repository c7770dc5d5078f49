// The error texts of dispatch outcomes.
#include <zelmarik/core/runtime_context/dispatch_errors.hpp>

#include <atomic>
#include <new>
#include <stdexcept>
#include <system_error>

#include <zelmarik/core/canonical.hpp>
#include <zelmarik/core/errors.hpp>
#include <zelmarik/core/hooks/definitions.hpp>
#include <zelmarik/core/redact.hpp>
#include <zelmarik/core/runtime_context/assembly.hpp>

namespace zelmarik {

namespace {

std::atomic<ForeignErrorDescriber> g_describer{nullptr};
std::atomic<ForeignErrorMasker> g_masker{nullptr};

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
// (a byte that is not becomes \xNN) and bounds it: the excerpt every text
// from outside goes through.
std::string finish(const std::string& text, const std::vector<std::string>& secrets) {
    return server_excerpt(text, secrets, kMaxOutcomeErrorBytes - 3, ExcerptStyle::as_kept);
}

}  // namespace

void set_foreign_error_describer(ForeignErrorDescriber describer) noexcept { g_describer.store(describer); }
void set_foreign_error_masker(ForeignErrorMasker masker) noexcept { g_masker.store(masker); }

void rethrow_masked(std::exception_ptr error, const std::vector<std::string>& secrets) {
    bool any = false;
    for (const auto& s : secrets) any = any || !s.empty();
    if (!any) std::rethrow_exception(error);
    auto masked = [&](const char* what) {
        std::string text = what;
        for (const auto& s : secrets) text = redact(std::move(text), s);
        return text;
    };
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        if (const ForeignErrorMasker masker = g_masker.load(); masker != nullptr && masker(e, secrets)) throw;
        std::string text = masked(e.what());
        if (text == e.what()) throw;
        // The same kind, most derived first.
        if (dynamic_cast<const HookBoundaryBlocked*>(&e)) throw HookBoundaryBlocked(text);
        if (dynamic_cast<const ContextBudgetBlocked*>(&e)) throw ContextBudgetBlocked(text);
        if (const auto* r = dynamic_cast<const RateLimitError*>(&e)) throw RateLimitError(text, r->retry_after_seconds());
        if (dynamic_cast<const graph::CancelledException*>(&e)) throw graph::CancelledException(text);
        if (dynamic_cast<const std::invalid_argument*>(&e)) throw std::invalid_argument(text);
        if (dynamic_cast<const std::out_of_range*>(&e)) throw std::out_of_range(text);
        if (dynamic_cast<const std::domain_error*>(&e)) throw std::domain_error(text);
        if (dynamic_cast<const std::length_error*>(&e)) throw std::length_error(text);
        if (dynamic_cast<const std::range_error*>(&e)) throw std::range_error(text);
        if (dynamic_cast<const std::overflow_error*>(&e)) throw std::overflow_error(text);
        throw std::runtime_error(text);
    }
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
