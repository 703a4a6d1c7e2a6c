// The script engine on Linux, which has no Apple events: it serves each handler of a script from
// a local model of the application the handler talks to.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Platform/AppleScript.hpp"

namespace vesk::platform {

// An application as the local engine sees it: it answers a script's handlers by name, doing to
// its data what the handler's body does in the real application. Throws ScriptFailure.
class ScriptableApp {
 public:
  virtual ~ScriptableApp() = default;
  virtual std::string name() const = 0;  // as in `tell application "Notes"`
  virtual std::optional<AEDesc> handle(std::string_view handler,
                                       const std::vector<AEDesc>& arguments) = 0;
};

// The Linux engine. Compiling reads the script's outline: its handlers (`on name(a, b)` ...
// `end name`) and the application each one tells; an unclosed or stray handler block is a
// syntax error. Running a subroutine event checks the handler and its argument count and hands
// the call to the model of the handler's application.
class LocalAppleScriptEngine final : public AppleScriptEngine {
 public:
  explicit LocalAppleScriptEngine(std::vector<std::shared_ptr<ScriptableApp>> apps);
  std::variant<std::shared_ptr<CompiledScript>, ScriptError> compile(
      const std::string& source) override;

 private:
  std::vector<std::shared_ptr<ScriptableApp>> apps_;
};

}  // namespace vesk::platform
