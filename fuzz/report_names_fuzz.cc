// validReportDirectory, the report file-name rule and the rotated-name
// matcher, against properties of an accepted text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "report/append.h"
#include "report/report_directory.h"
#include "report/report_names.h"
#include "rules_fuzz.h"
#include "unicode/utf8.h"

using tarvix::fuzz::require;
using namespace tarvix::report;

namespace {

void checkDirectory(const std::string& dir) {
  if (!validReportDirectory(dir)) return;
  require(tarvix::unicode::codePointCount(dir) < 256, "directory of 256 characters", dir);
  require(dir.find(':') == std::string::npos, "directory with a colon", dir);
  std::string slashes = dir, backslashes = dir;
  for (char& c : slashes) c = c == '\\' ? '/' : c;
  for (char& c : backslashes) c = c == '/' ? '\\' : c;
  require(validReportDirectory(slashes) && validReportDirectory(backslashes),
          "the two separators differ", dir);
  size_t start = 0;
  for (;;) {
    const size_t end = slashes.find('/', start);
    const std::string part = slashes.substr(start, end - start);
    require(!part.empty() && part.back() != '.' && part.back() != ' ', "bad component", dir);
    require(!isReservedDeviceName(part), "device name accepted", dir);
    for (char c : part) {
      require(static_cast<unsigned char>(c) >= 0x20, "control character accepted", dir);
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
}

void checkFilename(const std::string& name) {
  if (!validReportFilename(name)) return;
  const size_t chars = tarvix::unicode::codePointCount(name);
  require(chars >= 7 && chars <= 70, "file name length", name);
  require(name.find("..") == std::string::npos, "file name with two dots", name);
  const std::string stamp = rotationStamp(tarvix::platform::FileTime{});
  require(rotatedBase(std::string(reportBase(name)) + "." + stamp + ".jsonl") == reportBase(name),
          "a rotated name of the report does not give its base", name);
  require(!rotatedBase(name), "the active report has rotated form", name);
  require(!rotatedBase(name + ".lock"), "the lock file has rotated form", name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > tarvix::fuzz::kMaxInput) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  checkDirectory(text);
  checkFilename(text);
  return 0;
}
