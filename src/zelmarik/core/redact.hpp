#pragma once
// Masking of configured secrets in texts that leave the engine (error
// messages, the error texts of dispatch outcomes, excerpts of what a server
// sent). mask_secrets() is the one masking: every other way of showing a
// text with secrets goes through it.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <zelmarik/core/export.hpp>

namespace zelmarik {

// Every occurrence of each secret, and every piece of one that could give
// part of it away, becomes "***": a piece is 8 bytes or more of a secret
// anywhere in the text (the whole secret when it is shorter), or 3 bytes or
// more of its end at the text's start or of its start at the text's end (as a
// text that was cut may show). A run of masked bytes, however long, shows as
// one "***"; masking widens to whole UTF-8 characters, so well-formed text
// stays well-formed. The text is read as it will be read: a secret written
// with JSON string escapes (\/, \uXXXX) or percent-encoding (%2F), or both
// nested, is found in the text with those escapes undone, and the bytes it
// was written as are masked. Empty secrets are ignored. Linear in the text:
// one pass over it (and over each decoded layer) for the secrets of 8 bytes
// or more together and one for each other length, plus the secrets' own
// length.
ZK_API std::string mask_secrets(std::string_view text, const std::vector<std::string>& secrets);

// mask_secrets() with one secret.
ZK_API std::string redact(std::string_view text, std::string_view secret);

// The same masking with the secrets prepared once, for a caller that masks
// many texts with them (the strings of an error, one by one).
class ZK_API SecretMask {
public:
    explicit SecretMask(const std::vector<std::string>& secrets);
    ~SecretMask();
    SecretMask(const SecretMask&) = delete;
    SecretMask& operator=(const SecretMask&) = delete;

    // No secret to mask (none given, or only empty ones).
    bool empty() const noexcept;
    // mask_secrets(text, secrets).
    std::string apply(std::string_view text) const;
    // Which bytes of text apply() masks (1: masked).
    std::vector<unsigned char> hidden(std::string_view text) const;
    std::size_t longest() const noexcept;

private:
    // Marks the bytes of text that show a secret as written.
    void mark(std::string_view text, std::vector<unsigned char>& hide) const;
    struct Prepared;
    std::unique_ptr<const Prepared> prepared_;
};

// How an excerpt treats what it keeps. one_line: control characters become
// blanks and a cut is marked "..." (error messages); as_sent: line breaks and
// control characters stay and a cut is marked with an ellipsis (texts a
// protocol hands on as they came); as_kept: as sent, a cut marked "..." (the
// error texts of durable records).
enum class ExcerptStyle { one_line, as_sent, as_kept };

// A text from outside made fit to show or keep: masked as mask_secrets()
// does, bytes that are not UTF-8 written \xNN, and cut at max_bytes on a
// character boundary. Only the start of the text that can be kept is read
// (a few times max_bytes, the secrets' length more): its end counts as a
// cut, where a piece of a secret may begin. Masking comes first, so a cut
// never leaves part of a secret behind.
ZK_API std::string server_excerpt(std::string_view text, const std::vector<std::string>& secrets,
                                  std::size_t max_bytes, ExcerptStyle style);

}  // namespace zelmarik
