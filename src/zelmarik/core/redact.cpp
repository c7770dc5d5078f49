// Masking of secrets in texts that leave the engine.
#include <zelmarik/redact.hpp>

namespace zelmarik {

std::string redact(std::string text, std::string_view secret) {
    if (secret.empty()) return text;
    for (std::size_t pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + 3))
        text.replace(pos, secret.size(), "***");
    return text;
}

}  // namespace zelmarik
