#pragma once
// Masking of secrets in texts that leave the engine (error messages, the
// error texts of dispatch outcomes).
#include <string>
#include <string_view>
#include <vector>

#include <zelmarik/core/export.hpp>

namespace zelmarik {

// Replaces every occurrence of secret in text with "***" (nothing when
// secret is empty).
ZK_API std::string redact(std::string text, std::string_view secret);

// How an excerpt treats what it keeps. one_line: control characters become
// blanks and a cut is marked "..." (error messages); as_sent: line breaks and
// control characters stay and a cut is marked with an ellipsis (texts a
// protocol hands on as they came); as_kept: as sent, a cut marked "..." (the
// error texts of durable records).
enum class ExcerptStyle { one_line, as_sent, as_kept };

// A text from outside made fit to show or keep: every occurrence of each
// secret, and every piece of one that could give part of it away (8
// characters or more anywhere, 3 or more where the text starts or ends, as in
// a body that was cut), becomes "***"; bytes that are not UTF-8 become \xNN,
// and the result is cut at max_bytes on a character boundary. Masking comes
// first, so a cut never leaves part of a secret behind.
ZK_API std::string server_excerpt(std::string_view text, const std::vector<std::string>& secrets,
                                  std::size_t max_bytes, ExcerptStyle style);

}  // namespace zelmarik
