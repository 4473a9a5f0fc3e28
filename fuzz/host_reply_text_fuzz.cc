// Reply texts: any bytes written into a reply come back through the reader
// as the same text with invalid UTF-8 replaced by U+FFFD, and the encoded
// reply holds none of < > & and no raw line separators.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "json/reader.h"
#include "unicode/utf8.h"
#include "wire/records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  tarvix::Reply reply;
  reply.ID = "0f8fad5b-d9cb-469f-a165-70867728950e";
  reply.Message = text;
  reply.Peer = {text};
  const std::string encoded = tarvix::encodeReply(reply);
  if (encoded.find_first_of("<>&") != std::string::npos) std::abort();
  if (encoded.find("\xE2\x80\xA8") != std::string::npos) std::abort();
  if (encoded.find("\xE2\x80\xA9") != std::string::npos) std::abort();

  std::string expected;
  for (size_t i = 0; i < text.size();) {
    tarvix::unicode::appendUtf8(expected, tarvix::unicode::decodeUtf8(text, i));
  }
  std::string message;
  std::vector<std::string> peer;
  const bool decoded = tarvix::json::decodeDocument(encoded, [&](tarvix::json::Reader& r) {
    return tarvix::json::decodeRecord(r, {"message", "peer"}, false,
                                      [&](size_t field, tarvix::json::Reader& in) {
                                        return field == 0 ? tarvix::json::decodeText(in, message)
                                                          : tarvix::json::decodeTextList(in, peer);
                                      });
  });
  if (!decoded) std::abort();
  if (!text.empty() && message != expected) std::abort();
  if (!text.empty() && (peer.size() != 1 || peer[0] != expected)) std::abort();
  return 0;
}
