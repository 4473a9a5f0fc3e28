#include "pac_helper/fetch.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <memory>

namespace tarvix::pachelper {

namespace {

struct Sink {
  std::string body;
  uint64_t maxBytes = 0;
  bool tooLarge = false;
};

size_t onData(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t n = size * count;
  if (sink->body.size() + n > sink->maxBytes) {
    sink->tooLarge = true;
    return 0;  // ends the transfer
  }
  sink->body.append(data, n);
  return n;
}

CURLcode onSslContext(CURL*, void* sslContext, void*) {
  // The probe's trust store: honours SSL_CERT_FILE and SSL_CERT_DIR.
  SSL_CTX_set_default_verify_paths(static_cast<SSL_CTX*>(sslContext));
  return CURLE_OK;
}

}  // namespace

StatusOr<std::string> fetchScript(const std::string& url, uint64_t maxBytes, uint64_t timeoutMs) {
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return Status::error("curl_easy_init failed");
  Sink sink;
  sink.maxBytes = maxBytes;
  CURL* c = curl.get();
  char detail[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail);
  const auto timeout = static_cast<long>(timeoutMs);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, timeout);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout);
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "Tarvix");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onData);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, onSslContext);
  if (maxBytes < (uint64_t(1) << 62)) {
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxBytes));
  }
  const CURLcode rc = curl_easy_perform(c);
  if (sink.tooLarge || rc == CURLE_FILESIZE_EXCEEDED) {
    return Status::error("PAC script larger than " + std::to_string(maxBytes) + " bytes");
  }
  if (rc != CURLE_OK) {
    // libcurl's detail names the step (the address refused, the status
    // line's code); its generic text for the code is the fallback.
    std::string text = std::string("fetch failed: ") + curl_easy_strerror(rc);
    if (detail[0] != '\0') text += std::string(" (") + detail + ")";
    return Status::error(std::move(text));
  }
  return std::move(sink.body);
}

std::string sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &n, EVP_sha256(), nullptr) != 1) return "";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

}  // namespace tarvix::pachelper
