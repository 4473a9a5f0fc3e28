// Syntax of DNS names as the origin rules accept them.
//
// Pure functions, safe for concurrent use.
#pragma once

#include <string_view>

namespace tarvix::rules {

// One whole label: 1 to 63 characters from [a-z0-9-] that begin and end with a
// letter or digit. Upper-case letters and all non-ASCII bytes are refused;
// all-digit labels are allowed.
bool validDnsLabel(std::string_view label);

// At most 253 bytes, and every label between the dots (empty ones included,
// so a leading, doubled or trailing "." refuses the name) a valid label.
bool validDNS(std::string_view name);

}  // namespace tarvix::rules
