// JSON text writing for replies.
#pragma once

#include <string>
#include <string_view>

namespace tarvix::json {

// Appends `s` as a JSON string: "<", ">" and "&" as \u003c \u003e \u0026,
// U+2028 and U+2029 escaped, invalid UTF-8 as \ufffd, quotation marks,
// backslashes and control characters escaped.
void appendQuoted(std::string& out, std::string_view s);

}  // namespace tarvix::json
