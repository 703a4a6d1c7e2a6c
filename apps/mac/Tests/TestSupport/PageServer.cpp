/*
 * Serves HTML from a table of paths, each with its page text and delay, guarded by one mutex. The
 * constructor hands the loopback server a callback into answer, which looks the table up afresh at
 * each request, so a page added or replaced while the server runs counts from the next request on.
 */
#include "TestSupport/PageServer.hpp"

namespace vesk::testing {

PageServer::PageServer() {
  server_.onRequest([this](const HTTPRecord& request) { return answer(request); });
}

void PageServer::add(const std::string& path, std::string html, std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  pages_[path] = {std::move(html), delay};
}

std::string PageServer::url(std::string_view path) const {
  std::string base = server_.url();  // ends with "/"
  // The path brings its own leading slash; keeping both would give "//form".
  base.pop_back();
  return base + std::string(path);
}

HTTPReply PageServer::answer(const HTTPRecord& request) const {
  // Without a '?', find gives npos and substr keeps the whole target.
  const std::string path = request.target.substr(0, request.target.find('?'));
  std::lock_guard lock(mutex_);
  auto page = pages_.find(path);
  if (page == pages_.end()) return HTTPReply{.status = 404, .body = "not found"};
  return HTTPReply{.status = 200,
                   .body = page->second.first,
                   .headers = {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}},
                   .delay = page->second.second};
}

std::string htmlPage(std::string_view title, std::string_view body) {
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + std::string(title) +
         "</title></head><body>" + std::string(body) + "</body></html>";
}

}  // namespace vesk::testing
