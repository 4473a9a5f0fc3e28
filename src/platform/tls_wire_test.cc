#include "platform/tls_wire.h"

#include <gtest/gtest.h>

namespace tarvix::platform {
namespace {

std::string be(size_t v, int n) {
  std::string out;
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<char>(v >> (8 * i) & 0xff));
  return out;
}

std::string message(int type, const std::string& body) {
  return std::string(1, static_cast<char>(type)) + be(body.size(), 3) + body;
}

std::string certificateMessage(const std::vector<std::string>& certs) {
  std::string list;
  for (const std::string& c : certs) list += be(c.size(), 3) + c;
  return message(11, be(list.size(), 3) + list);
}

std::string record(int type, const std::string& payload) {
  return std::string(1, static_cast<char>(type)) + "\x03\x03" + be(payload.size(), 2) + payload;
}

const std::vector<std::string> kSent = {"leaf-der", "unrelated", "intermediate"};

TEST(ServerCertificateSnifferTest, FindsTheCertificatesInTheOrderSent) {
  const std::string hello = message(2, std::string(70, 'h'));
  const std::string certs = certificateMessage(kSent);
  const std::string done = message(14, "");
  struct Case {
    const char* name;
    std::string stream;
    size_t piece;  // fed in pieces of this size
  } cases[] = {
      {"one record per message", record(22, hello) + record(22, certs) + record(22, done), 4096},
      {"messages sharing a record", record(22, hello + certs + done), 4096},
      {"byte by byte", record(22, hello) + record(22, certs) + record(22, done), 1},
      {"message split across records",
       record(22, hello + certs.substr(0, 10)) + record(22, certs.substr(10) + done), 7},
  };
  for (const Case& c : cases) {
    ServerCertificateSniffer sniffer;
    for (size_t at = 0; at < c.stream.size(); at += c.piece) {
      sniffer.feed(std::string_view(c.stream).substr(at, c.piece));
    }
    ASSERT_TRUE(sniffer.certificates().has_value()) << c.name;
    EXPECT_EQ(*sniffer.certificates(), kSent) << c.name;
  }
}

TEST(ServerCertificateSnifferTest, FindsNothingOutsideTheClearHandshake) {
  const std::string hello = message(2, std::string(70, 'h'));
  const std::string certs = certificateMessage(kSent);
  struct Case {
    const char* name;
    std::string stream;
  } cases[] = {
      // TLS 1.3: after the ServerHello everything is encrypted.
      {"encrypted after the hello", record(22, hello) + record(20, "\x01") + record(23, certs)},
      {"alert first", record(21, "\x02\x28") + record(22, certs)},
      {"incomplete message", record(22, hello + certs.substr(0, certs.size() - 1))},
      {"list length wrong", record(22, message(11, be(99, 3) + be(3, 3) + "abc"))},
      {"entry longer than the list", record(22, message(11, be(6, 3) + be(9, 3) + "abc"))},
      {"empty entry", record(22, message(11, be(3, 3) + be(0, 3)))},
  };
  for (const Case& c : cases) {
    ServerCertificateSniffer sniffer;
    sniffer.feed(c.stream);
    EXPECT_FALSE(sniffer.certificates().has_value()) << c.name;
  }
}

}  // namespace
}  // namespace tarvix::platform
