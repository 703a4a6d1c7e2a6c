// Local stream sockets shared between threads: a listening socket and its accepted connections.
// Each is held by a counted pointer, and its descriptor is closed only when the last holder lets
// go, so that no thread ever reads, writes or accepts on a number that was closed and reused.
// `shutdown` is how one thread wakes the others blocked on the socket. The Linux form is in
// Platform/linux/LocalSocket.cpp.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "Platform/Clock.hpp"

namespace vesk::platform {

// A listening stream socket at `path`, replacing a socket file left there by an earlier run; the
// file gets mode 0600. The folder above must exist. Gives the descriptor, which the caller owns.
// Throws std::system_error (EINVAL for a path longer than the address holds); leaves no
// descriptor open on failure.
int listenLocal(const std::string& path);
// A stream socket connected to the listener at `path`, owned by the caller; -1 when there is none.
int connectLocal(const std::string& path) noexcept;

// One connected stream socket.
class LocalConnection {
 public:
  // Takes over `fd`.
  explicit LocalConnection(int fd);
  ~LocalConnection();  // closes the descriptor
  LocalConnection(const LocalConnection&) = delete;
  LocalConnection& operator=(const LocalConnection&) = delete;

  // The descriptor, for reads and for asking who the peer is; valid while the object lives.
  int fd() const { return fd_; }

  // Writes all of `bytes` before `deadline` (steady clock). Writes of concurrent callers never
  // interleave: a later one waits for an earlier one, within its own deadline. False when the
  // peer is gone, the connection was shut down, or the time ran out; a write that ran out after
  // some bytes leaves the stream torn, so it shuts the connection down. Never raises SIGPIPE.
  // Blocks; any thread.
  bool writeAll(std::string_view bytes, MonoTime deadline);

  // Ends both directions: blocked reads see the end of the stream, blocked writes fail.
  // Never blocks, never fails; any thread, any number of times.
  void shutdown() noexcept;

 private:
  // Sends what it can of `bytes` before `deadline`; gives the count sent.
  size_t send(std::string_view bytes, MonoTime deadline);

  const int fd_;
  // One write at a time, each whole: `writing_` is set for the length of one.
  std::mutex mutex_;
  std::condition_variable free_;
  bool writing_ = false;
};

// One listening stream socket.
class LocalListener {
 public:
  // Takes over the listening descriptor `fd`.
  explicit LocalListener(int fd);
  ~LocalListener();  // closes the descriptor
  LocalListener(const LocalListener&) = delete;
  LocalListener& operator=(const LocalListener&) = delete;

  // Blocks for the next connection, retrying interrupted calls. Null once the listener has been
  // shut down, or when accepting fails otherwise. One thread accepts.
  std::shared_ptr<LocalConnection> accept();

  // Wakes a blocked `accept` and makes every later one give null. Never blocks, never fails.
  void shutdown() noexcept;

 private:
  const int fd_;
};

}  // namespace vesk::platform
