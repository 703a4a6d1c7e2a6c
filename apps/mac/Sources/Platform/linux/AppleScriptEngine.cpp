// The script engine of this system: the local engine, serving the local Notes app of the
// current $HOME.
#include "Platform/AppleScript.hpp"
#include "Platform/linux/LocalAppleScript.hpp"
#include "Platform/linux/LocalNotesApp.hpp"

namespace vesk::platform {

std::shared_ptr<AppleScriptEngine> AppleScriptEngine::system() {
  return std::make_shared<LocalAppleScriptEngine>(std::vector<std::shared_ptr<ScriptableApp>>{
      std::make_shared<LocalNotesApp>(LocalNotesApp::defaultPath())});
}

}  // namespace vesk::platform
