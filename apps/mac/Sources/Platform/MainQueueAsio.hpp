// The main queue's event loop as Boost.Asio sees it; include only in .cpp files that do
// asynchronous network work on the main queue.
#pragma once

#include <boost/asio/io_context.hpp>

#include "Platform/Queues.hpp"

namespace vesk {

inline boost::asio::io_context& mainContext() {
  return *static_cast<boost::asio::io_context*>(MainQueue::shared().nativeContext());
}

}  // namespace vesk
