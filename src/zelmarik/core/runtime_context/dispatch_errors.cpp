// The error texts of dispatch outcomes.
#include <zelmarik/core/runtime_context/dispatch_errors.hpp>

#include <atomic>
#include <new>
#include <stdexcept>
#include <system_error>

#include <zelmarik/core/canonical.hpp>
#include <zelmarik/core/errors.hpp>
#include <zelmarik/core/redact.hpp>

namespace zelmarik {

namespace {

std::atomic<ForeignErrorDescriber> g_describer{nullptr};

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
