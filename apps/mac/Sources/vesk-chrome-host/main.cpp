// vesk-chrome-host: Chrome starts it for the browser extension, with the extension's origin as
// the first argument, and it relays frames between its standard input and output and the
// library's socket. It prints nothing but frames.
#include <unistd.h>

#include <csignal>
#include <string>
#include <string_view>

#include "VeskDrive/Browser/NativeMessaging.hpp"

int main(int argc, char** argv) {
  const std::string_view origin = argc > 1 ? argv[1] : "";
  if (!origin.starts_with("chrome-extension://")) return 2;
  // A write to a closed pipe or socket must fail and end its direction, not end the program.
  std::signal(SIGPIPE, SIG_IGN);
  std::string socketPath;
  try {
    socketPath = vesk::NativeHost::socketPath();
  } catch (const std::runtime_error&) {
    return 1;  // no home folder, so no socket to reach
  }
  return vesk::HostPump::run(STDIN_FILENO, STDOUT_FILENO, socketPath);
}
