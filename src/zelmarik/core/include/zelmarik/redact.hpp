#pragma once
// Masking of secrets in texts that leave the engine (error messages, the
// error texts of dispatch outcomes).
#include <string>
#include <string_view>

#include <zelmarik/export.hpp>

namespace zelmarik {

// Replaces every occurrence of secret in text with "***" (nothing when
// secret is empty).
ZK_API std::string redact(std::string text, std::string_view secret);

}  // namespace zelmarik
