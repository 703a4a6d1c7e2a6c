#include "VeskReach/Files/FileUploader.hpp"

#include <curl/curl.h>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "VeskReach/Pairing.hpp"
#include "VeskReach/Protocol.hpp"

namespace vesk {

namespace {

struct EasyCleanup {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct ListFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// The file as the request body: exactly the size announced when the request started.
struct Body {
  platform::RegularFile& file;
  uint64_t left;
  std::exception_ptr error;
};

size_t readBody(char* buffer, size_t size, size_t count, void* context) {
  auto* body = static_cast<Body*>(context);
  size_t wanted = static_cast<size_t>(std::min<uint64_t>(size * count, body->left));
  if (wanted == 0) return 0;
  try {
    size_t n = body->file.read(buffer, wanted);
    if (n == 0) throw std::runtime_error("the file got shorter while it was being sent");
    body->left -= n;
    return n;
  } catch (...) {
    body->error = std::current_exception();
    return CURL_READFUNC_ABORT;
  }
}

size_t discardResponse(char*, size_t size, size_t count, void*) { return size * count; }

// A token that would end its header line early cannot be sent.
bool isHeaderSafe(const std::string& value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

std::string percentEncodedPath(const std::string& path) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 0x0f];
    }
  }
  return out;
}

void check(CURLcode code) {
  if (code != CURLE_OK) throw std::runtime_error(curl_easy_strerror(code));
}

}  // namespace

HTTPFileUploader::HTTPFileUploader(std::string baseURL, std::function<std::optional<std::string>()> token,
                                   URLSession session)
    : baseURL_(std::move(baseURL)), token_(std::move(token)), session_(session) {}

void HTTPFileUploader::upload(const platform::ConfinedPath& file, const std::string& sha256, uint64_t size) {
  std::optional<std::string> token = token_();
  if (!token || !isHeaderSafe(*token)) throw VerbError(Why::failed, "not connected");

  static std::once_flag initialised;
  std::call_once(initialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  platform::RegularFile input = file.folder->openFile(file.relative);
  if (input.size() != size) throw std::runtime_error("the file changed before it was sent");
  Body body{input, size, nullptr};

  const std::string url = joinURL(baseURL_, "v1/mac/file/" + percentEncodedPath(sha256));

  std::unique_ptr<curl_slist, ListFree> headers;
  for (const std::string& line : {"Authorization: Bearer " + *token, std::string("Content-Type: application/octet-stream"),
                                  // Headers curl would add on its own, which the service is not sent.
                                  std::string("Expect:"), std::string("Accept:")}) {
    curl_slist* longer = curl_slist_append(headers.get(), line.c_str());
    if (!longer) throw std::bad_alloc();
    headers.release();
    headers.reset(longer);
  }

  std::unique_ptr<CURL, EasyCleanup> curl(curl_easy_init());
  if (!curl) throw std::runtime_error("cannot start an HTTP transfer");
  char message[CURL_ERROR_SIZE] = "";
  const long timeout = static_cast<long>(session_.timeout.count());
  CURL* c = curl.get();
  check(curl_easy_setopt(c, CURLOPT_URL, url.c_str()));
  check(curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https"));
  check(curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L));
  check(curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L));
  check(curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L));
  check(curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L));
  check(curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, timeout));
  check(curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L));
  check(curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, timeout));
  check(curl_easy_setopt(c, CURLOPT_UPLOAD, 1L));
  check(curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size)));
  check(curl_easy_setopt(c, CURLOPT_READFUNCTION, readBody));
  check(curl_easy_setopt(c, CURLOPT_READDATA, &body));
  check(curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get()));
  check(curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discardResponse));
  check(curl_easy_setopt(c, CURLOPT_ERRORBUFFER, message));

  CURLcode result = curl_easy_perform(c);
  if (body.error) std::rethrow_exception(body.error);
  if (result != CURLE_OK) throw std::runtime_error(message[0] ? message : curl_easy_strerror(result));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) throw VerbError(Why::failed, "upload refused");
}

}  // namespace vesk
