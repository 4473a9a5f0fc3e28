/*
 * Validates a DNS name in one pass: validDNS limits the total length and cuts at each dot, leaving
 * the rules for each piece to validDnsLabel.
 */
#include "rules/dns_name.h"

namespace tarvix::rules {
namespace {

constexpr size_t kMaxName = 253;
constexpr size_t kMaxLabel = 63;

bool isLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

bool validDnsLabel(std::string_view label) {
  if (label.empty() || label.size() > kMaxLabel) return false;
  if (!isLowerAlnum(label.front()) || !isLowerAlnum(label.back())) return false;
  for (char c : label) {
    if (!isLowerAlnum(c) && c != '-') return false;
  }
  return true;
}

bool validDNS(std::string_view name) {
  if (name.size() > kMaxName) return false;
  while (true) {
    const size_t dot = name.find('.');
    // At the last label dot is npos and substr takes the whole remainder.
    if (!validDnsLabel(name.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    name.remove_prefix(dot + 1);
  }
}

}  // namespace tarvix::rules
