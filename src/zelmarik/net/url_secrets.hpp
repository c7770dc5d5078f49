#pragma once
// The credentials a URL carries, as texts an error must not show: the user
// and password of its userinfo (as written and decoded), the Basic
// credentials libcurl sends for them (base64 of "user:password"), every
// segment of its path of 8 bytes or more (hosted servers often take a key
// there) and every value of its query (as written and decoded). Every
// client of a configured URL (MCP, A2A, the model providers) adds them to
// the secrets its peer's words are masked with (server_excerpt).
#include <string>
#include <vector>

#include <zelmarik/core/export.hpp>

namespace zelmarik::net {

// The pieces of `url` to mask; user, password and query values shorter
// than 4 bytes and path segments shorter than 8 are left out (masking them
// would blank ordinary text and protect nothing), except the base64 form,
// which is never shorter. Empty for a URL that does not parse.
ZK_API std::vector<std::string> url_secrets(const std::string& url);

}  // namespace zelmarik::net
