// The facade's side of the user's own Chrome. Until the bridge to the browser extension is
// built, no Chrome of the user's is ever connected: their tabs are never listed or opened, and
// a verb naming one gets the bridge's answer for a Chrome that is not there.
#include "VeskDrive/CDPPage.hpp"
#include "VeskDrive/Drive.hpp"

namespace vesk {
namespace {

[[noreturn]] void notConnected() { throw VerbError(Why::failed, "chrome_not_connected"); }

}  // namespace

bool Drive::theirsAllowed() const { return parts_.settings->useTheirChrome(); }

bool Drive::theirsConnected() const { return false; }

void Drive::requireTheirs() const {
  if (!theirsAllowed()) throw VerbError(Why::locked, "their_chrome_off");
}

int64_t Drive::theirOpen(const std::string&, const std::optional<std::string>&, bool) { notConnected(); }

JSONValue Drive::theirList() { notConnected(); }

std::shared_ptr<CDPPage> Drive::theirPage(int64_t) { notConnected(); }

bool Drive::theirWait(int64_t, const std::string&, double) { notConnected(); }

void Drive::theirClose(int64_t) { notConnected(); }

bool Drive::listen() { return false; }

}  // namespace vesk
