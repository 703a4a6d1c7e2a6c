/*
 * Streams one file to the service as a single PUT, reading it piece by piece instead of loading it
 * whole. The token and the size are checked before anything is sent, and the read callback then
 * guards the promised length during the transfer. A missing token or a refusing status becomes a
 * VerbError, a transport error a runtime_error.
 */
#include "VeskReach/Files/FileUploader.hpp"

#include <stdexcept>

#include "Platform/Encoding.hpp"
#include "Platform/HTTPClient.hpp"
#include "Platform/RegularFile.hpp"
#include "VeskReach/Protocol.hpp"
#include "VeskReach/ServiceAddress.hpp"

namespace vesk {

namespace {

// A token that would end its header line early cannot be sent.
bool isHeaderSafe(const std::string& value) {
  // The explicit length 3 is needed, because a plain literal would end at its NUL and leave that
  // character unchecked.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

}  // namespace

HTTPFileUploader::HTTPFileUploader(std::string baseURL, std::function<std::optional<std::string>()> token,
                                   URLSession session)
    : baseURL_(std::move(baseURL)), token_(std::move(token)), session_(session) {}

void HTTPFileUploader::upload(const platform::ConfinedPath& file, const std::string& sha256, uint64_t size) {
  std::optional<std::string> token = token_();
  if (!token || !isHeaderSafe(*token)) throw VerbError(Why::failed, "not connected");

  platform::RegularFile input = file.folder->openFile(file.relative);
  // The hash was taken earlier by the caller, so a different size means that the bytes no longer
  // belong to it.
  if (input.size() != size) throw std::runtime_error("the file changed before it was sent");
  HTTPRequest request{
      .method = "PUT",
      .url = joinURL(baseURL_, "v1/mac/file/" + encoding::percentEncode(sha256, "/-._~")),
      .headers = {{"Authorization", "Bearer " + *token},
                  {"Content-Type", "application/octet-stream"},
                  // A header curl would add on its own, which the service is not sent.
                  {"Accept", ""}},
      .bodySource = HTTPBodySource{.size = size,
                                   .read = [&input](char* buffer, size_t capacity) {
                                     // `input` is captured by reference, which holds because
                                     // send() is called while this function is still running.
                                     const size_t n = input.read(buffer, capacity);
                                     // The request has already announced `size` bytes, so an early
                                     // end has to abort the transfer.
                                     if (n == 0) throw std::runtime_error("the file got shorter while it was being sent");
                                     return n;
                                   }},
      .timeout = std::chrono::milliseconds(0),
      .stallTimeout = session_.timeout,
  };
  HTTPResponse response;
  try {
    response = HTTPClient().send(request);
  } catch (const HTTPError& error) {
    throw std::runtime_error(error.reason());
  }
  // A redirect such as 302 counts as a refusal too.
  if (response.status < 200 || response.status > 299) throw VerbError(Why::failed, "upload refused");
}

}  // namespace vesk
