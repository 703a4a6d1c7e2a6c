#include "Platform/HTTPClient.hpp"

#include "Base/URLStandard.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <string_view>

namespace vesk {

HTTPError HTTPError::failed(const std::string& reason) {
  return HTTPError("HTTP request failed: " + reason, reason);
}

HTTPBodyTooLarge::HTTPBodyTooLarge(uint64_t limit)
    : HTTPError(HTTPError::failed("the answer is larger than " + std::to_string(limit) + " bytes")) {}

namespace {

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
  ~CurlGlobal() { curl_global_cleanup(); }
};

struct EasyCleanup {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool sameName(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return asciiLower(x) == asciiLower(y); });
}

bool hasHeader(const HTTPRequest& request, std::string_view name) {
  return std::any_of(request.headers.begin(), request.headers.end(),
                     [name](const auto& header) { return sameName(header.first, name); });
}

bool isCredential(std::string_view name) { return sameName(name, "Authorization") || sameName(name, "Cookie"); }

// The answer's body, up to the request's limit.
struct Sink {
  std::string& body;
  std::optional<uint64_t> limit;
  bool tooLarge = false;
};

size_t receive(char* data, size_t size, size_t count, void* context) {
  auto* sink = static_cast<Sink*>(context);
  const size_t n = size * count;
  if (sink->limit && sink->body.size() + n > *sink->limit) {
    sink->tooLarge = true;
    return 0;  // ends the transfer
  }
  sink->body.append(data, n);
  return n;
}

// A body source as curl reads it: exactly the size announced when the request started.
struct Source {
  const HTTPBodySource& source;
  uint64_t left;
  std::exception_ptr error;
};

size_t readSource(char* buffer, size_t size, size_t count, void* context) {
  auto* body = static_cast<Source*>(context);
  const size_t wanted = static_cast<size_t>(std::min<uint64_t>(size * count, body->left));
  if (wanted == 0) return 0;
  try {
    const size_t n = body->source.read(buffer, wanted);
    if (n == 0) throw std::runtime_error("the body got shorter while it was being sent");
    body->left -= n;
    return n;
  } catch (...) {
    body->error = std::current_exception();
    return CURL_READFUNC_ABORT;
  }
}

// "scheme://host:port" of an address as the URL Standard reads it, the port always written;
// empty when it cannot be read.
std::string origin(const std::string& text) {
  const std::optional<url::Record> address = url::parseWHATWG(text);
  if (!address || !address->host || address->host->empty()) return "";
  const uint16_t port = address->port          ? *address->port
                        : address->scheme == "https" ? 443
                        : address->scheme == "http"  ? 80
                                                     : 0;
  return address->scheme + "://" + *address->host + ":" + std::to_string(port);
}

// Where a redirect points: its Location read by the URL Standard against the address that
// answered, as a browser reads it, and written as the standard writes it, which libcurl reads
// the same way. None when it cannot be read.
std::optional<std::string> redirectTarget(const std::string& location, const std::string& answered) {
  const std::optional<url::Record> base = url::parseWHATWG(answered);
  if (!base) return std::nullopt;
  const std::optional<url::Record> target = url::parseWHATWG(location, &*base);
  if (!target) return std::nullopt;
  return target->href();
}

// One exchange, redirects not followed.
struct Hop {
  std::string method;
  std::string url;
  bool withBody = true;         // false once a redirect turned the request into a GET
  bool withCredentials = true;  // false once a redirect left the first origin
  // What is left of the request's time-out for this hop and those after it; zero for no limit.
  std::chrono::milliseconds timeLeft{0};
};

// The time left until the deadline of the whole exchange, redirects included; at least 1 ms, or
// HTTPError when it has passed.
std::chrono::milliseconds timeLeft(std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds limit) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) {
    throw HTTPError::failed("the exchange and its redirects took longer than " + std::to_string(limit.count()) + " ms");
  }
  return left;
}

// The header lines of a hop, as curl takes them.
class HeaderList {
 public:
  void add(const std::string& line) {
    curl_slist* next = curl_slist_append(list_.get(), line.c_str());
    if (!next) throw HTTPError("out of memory");
    (void)list_.release();
    list_.reset(next);
  }
  curl_slist* get() const { return list_.get(); }

 private:
  std::unique_ptr<curl_slist, ListFree> list_;
};

// The request's headers, refusing any that holds a line break and leaving out the credentials
// once a redirect left the first origin.
void addHeaders(HeaderList& headers, const HTTPRequest& request, const Hop& hop) {
  for (const auto& [key, value] : request.headers) {
    // A line break would end the header and start another one of the sender's choosing.
    if ((key + value).find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      throw HTTPError("the header \"" + key.substr(0, key.find_first_of("\r\n")) + "\" holds a line break");
    }
    if (!hop.withCredentials && isCredential(key)) continue;
    headers.add(value.empty() ? key + ":" : key + ": " + value);
  }
  headers.add("Expect:");  // send the body at once, without waiting for a 100 Continue
}

// Where the hop goes and how it may travel: http(s) only, redirects left to the caller, TLS
// verified (against `caPem` alone when given), and the request's time and size limits.
void setTransport(CURL* c, const HTTPRequest& request, const Hop& hop, const std::optional<std::string>& caPem) {
  curl_easy_setopt(c, CURLOPT_URL, hop.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  if (caPem) {
    curl_blob authorities{const_cast<char*>(caPem->data()), caPem->size(), CURL_BLOB_COPY};
    curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &authorities);
    curl_easy_setopt(c, CURLOPT_CAPATH, static_cast<char*>(nullptr));  // nor the system's folder
  }
  if (hop.timeLeft.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(hop.timeLeft.count()));
  if (request.stallTimeout.count() > 0) {
    const long seconds = static_cast<long>((request.stallTimeout.count() + 999) / 1000);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.stallTimeout.count()));
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, seconds);
  }
  if (request.maxBodyBytes) {
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(*request.maxBodyBytes));
  }
}

// The method and the body: streamed from the request's source, sent from its text, or none.
// `source` is where a streamed body is read from; it must outlive the transfer.
void setBody(CURL* c, const HTTPRequest& request, const Hop& hop, HeaderList& headers, std::optional<Source>& source) {
  if (hop.withBody && request.bodySource) {
    source.emplace(Source{*request.bodySource, request.bodySource->size, nullptr});
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.bodySource->size));
    curl_easy_setopt(c, CURLOPT_READFUNCTION, readSource);
    curl_easy_setopt(c, CURLOPT_READDATA, &*source);
    if (hop.method != "PUT") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  } else if (hop.method == "GET" && (!hop.withBody || request.body.empty())) {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    const std::string_view body = hop.withBody ? std::string_view(request.body) : std::string_view();
    if (!body.empty() || hop.method == "POST" || hop.method == "PUT") {
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
      // curl would otherwise label the body as a form.
      if (!hasHeader(request, "Content-Type")) headers.add("Content-Type:");
    }
  }
}

// One exchange, redirects not followed: the answer, and in `location` the answer's Location
// header as it was sent.
HTTPResponse perform(const HTTPRequest& request, const Hop& hop, const std::optional<std::string>& caPem,
                     std::string& location) {
  static CurlGlobal global;
  std::unique_ptr<CURL, EasyCleanup> curl(curl_easy_init());
  if (!curl) throw HTTPError("cannot start an HTTP request");
  CURL* c = curl.get();

  HeaderList headers;
  addHeaders(headers, request, hop);
  setTransport(c, request, hop, caPem);
  HTTPResponse response;
  response.url = hop.url;
  Sink sink{response.body, request.maxBodyBytes};
  char error[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, receive);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  std::optional<Source> source;
  setBody(c, request, hop, headers, source);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  const CURLcode result = curl_easy_perform(c);
  if (source && source->error) std::rethrow_exception(source->error);
  if (request.maxBodyBytes && (sink.tooLarge || result == CURLE_FILESIZE_EXCEEDED)) {
    throw HTTPBodyTooLarge(*request.maxBodyBytes);
  }
  if (result != CURLE_OK) throw HTTPError::failed(error[0] ? error : curl_easy_strerror(result));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  response.status = static_cast<int>(status);
  curl_header* header = nullptr;
  if (curl_easy_header(c, "Location", 0, CURLH_HEADER, -1, &header) == CURLHE_OK && header && header->value) {
    location = header->value;
  }
  return response;
}

}  // namespace

HTTPResponse HTTPClient::send(const HTTPRequest& request) {
  Hop hop{.method = request.method, .url = request.url};
  const std::string firstOrigin = request.onRedirect ? origin(request.url) : "";
  const bool limited = request.timeout.count() > 0;
  const auto deadline = std::chrono::steady_clock::now() + request.timeout;
  for (int followed = 0;; ++followed) {
    if (limited) hop.timeLeft = timeLeft(deadline, request.timeout);
    std::string location;
    HTTPResponse response = perform(request, hop, caPem_, location);
    const bool redirect = response.status >= 300 && response.status <= 399 && !location.empty();
    if (!request.onRedirect || !redirect) return response;
    std::optional<std::string> target = redirectTarget(location, hop.url);
    if (!target || request.onRedirect(*target) == RedirectDecision::stop) return response;
    if (followed >= request.maxRedirects) throw HTTPError::failed("too many redirects");
    const int status = response.status;
    if (status == 303 || ((status == 301 || status == 302) && hop.method == "POST")) {
      if (hop.method != "HEAD") hop.method = "GET";
      hop.withBody = false;
    } else if (hop.withBody && request.bodySource) {
      throw HTTPError::failed("a streamed body cannot be sent again to a redirect's target");
    }
    hop.url = std::move(*target);
    const std::string nextOrigin = origin(hop.url);
    if (nextOrigin.empty() || nextOrigin != firstOrigin) hop.withCredentials = false;
  }
}

}  // namespace vesk
