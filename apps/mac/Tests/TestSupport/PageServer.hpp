// Web pages for browser tests, served from 127.0.0.1 as UTF-8 HTML by the loopback HTTP server.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "TestSupport/LoopbackHTTPServer.hpp"

namespace vesk::testing {

class PageServer {
 public:
  PageServer();  // answers 404 for every path until pages are added

  // Serves `html` at `path` ("/form"), answering after `delay`; a page of that path is replaced.
  // The query is ignored when matching, so a form that submits to its own path gets the same page.
  void add(const std::string& path, std::string html, std::chrono::milliseconds delay = {});
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(std::string_view path) const;
  // Every request received so far, in order.
  std::vector<HTTPRecord> requests() const { return server_.requests(); }

 private:
  HTTPReply answer(const HTTPRecord& request) const;

  mutable std::mutex mutex_;
  std::map<std::string, std::pair<std::string, std::chrono::milliseconds>, std::less<>> pages_;
  // Last: its thread answers from the pages, so it stops before they go.
  LoopbackHTTPServer server_;
};

// A whole page: the doctype, a UTF-8 meta tag, the title, and `body` inside the body element.
std::string htmlPage(std::string_view title, std::string_view body);

}  // namespace vesk::testing
