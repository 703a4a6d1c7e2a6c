/*
 * Turns script source into a callable object by scanning its lines; the statements inside a
 * handler are not evaluated. compile runs outline once over the source and either returns the
 * first syntax error or moves the resulting handler table into a LocalScript together with the
 * engine's list of apps. execute then finds the event's handler in that table and passes the
 * arguments to the app named by the handler's first tell line. Handler names are lower-cased when
 * stored and when looked up, while app names must match exactly.
 */
#include "Platform/linux/LocalAppleScript.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>

#include "Base/Text.hpp"

namespace vesk::platform {
namespace {

std::string_view trim(std::string_view line) {
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  return line;
}

bool isIdentifierChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// A handler without a tell line still compiles; app stays empty and execute refuses the call.
struct Handler {
  size_t parameterCount = 0;
  std::optional<std::string> app;  // the application its body tells first
};

ScriptError syntaxError(std::string message) {
  return ScriptError{errors::syntax, std::move(message)};
}

// The handlers of a script by lower-case name, or the syntax error that stops compiling.
std::variant<std::map<std::string, Handler>, ScriptError> outline(const std::string& source) {
  std::map<std::string, Handler> handlers;
  std::optional<std::string> open;  // the handler being read
  size_t start = 0;
  // The bound is inclusive so that the end of the source closes the last line: there stop is
  // size() and start becomes size() + 1, which ends the loop. A "\r\n" pair yields an extra empty
  // line, which matches no branch.
  while (start <= source.size()) {
    size_t stop = source.find_first_of("\r\n", start);
    if (stop == std::string::npos) stop = source.size();
    const std::string_view line = trim(std::string_view(source).substr(start, stop - start));
    start = stop + 1;
    const std::string lowered = text::asciiLowercase(line);

    if (lowered.starts_with("on ")) {
      if (open) return syntaxError("Expected “end” but found “on”.");
      std::string_view rest = trim(line.substr(3));
      size_t nameEnd = 0;
      while (nameEnd < rest.size() && isIdentifierChar(rest[nameEnd])) ++nameEnd;
      if (nameEnd == 0) return syntaxError("Expected identifier but found “" + std::string(rest) + "”.");
      const std::string name = text::asciiLowercase(rest.substr(0, nameEnd));
      rest = trim(rest.substr(nameEnd));
      Handler handler;
      // A name with nothing after it is a handler without parameters, the same as "name()".
      if (!rest.empty()) {
        if (rest.front() != '(') return syntaxError("Expected “(” or end of line.");
        if (rest.back() != ')') return syntaxError("Expected “)” but found end of line.");
        const std::string_view parameters = trim(rest.substr(1, rest.size() - 2));
        if (!parameters.empty()) {
          // Parameters are counted by commas: "(a, b)" holds one, so the count is 2.
          handler.parameterCount = static_cast<size_t>(std::count(parameters.begin(), parameters.end(), ',')) + 1;
        }
      }
      // The name is already lower-case here, so "on Foo" and "on foo" collide.
      if (!handlers.emplace(name, handler).second) {
        return syntaxError("The " + name + " handler is specified more than once.");
      }
      open = name;
    } else if (lowered.starts_with("end ")) {
      const std::string word = std::string(trim(std::string_view(lowered).substr(4)));
      // Inside a handler, an "end" with another word, such as "end tell", closes an inner block
      // and is passed over.
      if (open && word == *open) {
        open.reset();
      } else if (!open) {
        return syntaxError("Expected end of line but found “end”.");
      }
    } else if (open) {
      const std::string_view tell = "tell application \"";
      const size_t at = lowered.find(tell);
      // Only the first tell counts; later ones in the same handler leave app as it is.
      if (at != std::string::npos && !handlers[*open].app) {
        const size_t nameStart = at + tell.size();
        const size_t nameStop = line.find('"', nameStart);
        if (nameStop == std::string_view::npos) return syntaxError("Expected “\"” but found end of line.");
        // The position was found in the lower-cased copy but the name is cut from the original
        // line, because execute compares it with name() case by case.
        handlers[*open].app = std::string(line.substr(nameStart, nameStop - nameStart));
      }
    }
  }
  if (open) return syntaxError("Expected “end” but found end of script.");
  return handlers;
}

class LocalScript final : public CompiledScript {
 public:
  LocalScript(std::map<std::string, Handler> handlers,
              std::vector<std::shared_ptr<ScriptableApp>> apps)
      : handlers_(std::move(handlers)), apps_(std::move(apps)) {}

  ScriptOutcome execute(const AppleEvent& event) override {
    if (event.eventClass != ae::appleScriptSuite || event.eventID != ae::subroutineEvent) {
      return ScriptError{errors::notHandled, "The script doesn't understand this event."};
    }
    const AEDesc* nameDesc = event.parameter(ae::subroutineName);
    const auto name = nameDesc ? nameDesc->stringValue() : std::nullopt;
    if (!name) return ScriptError{errors::notHandled, "The event names no handler."};

    // An event without a direct object calls the handler with no arguments.
    std::vector<AEDesc> arguments;
    if (const AEDesc* direct = event.parameter(ae::directObject)) {
      if (direct->type() != AEDesc::Type::list) {
        return ScriptError{errors::coercionFailed, "The handler's arguments are not a list."};
      }
      // Apple event lists count from 1, so the last index is numberOfItems() itself.
      for (size_t i = 1; i <= direct->numberOfItems(); ++i) arguments.push_back(*direct->item(i));
    }

    const std::string key = text::asciiLowercase(*name);
    auto found = handlers_.find(key);
    if (found == handlers_.end()) {
      return ScriptError{errors::notHandled, "«script» doesn't understand the “" + *name + "” message."};
    }
    const Handler& handler = found->second;
    // Checked before the app is called, so the app receives as many arguments as the script's
    // handler declares.
    if (arguments.size() != handler.parameterCount) {
      return ScriptError{errors::wrongArgumentCount,
                         "The " + *name + " handler takes " + std::to_string(handler.parameterCount) +
                             " parameters, not " + std::to_string(arguments.size()) + "."};
    }
    if (!handler.app) {
      return ScriptError{errors::notHandled, "The " + *name + " handler tells no application."};
    }
    auto app = std::find_if(apps_.begin(), apps_.end(),
                            [&](const auto& candidate) { return candidate->name() == *handler.app; });
    if (app == apps_.end()) return ScriptError{errors::appNotRunning, "Application isn't running."};

    try {
      // The app gets the lower-case key, not the spelling used in the event, and has to compare
      // against lower-case names.
      return (*app)->handle(key, arguments);
    } catch (const ScriptFailure& failure) {
      // A ScriptFailure keeps its own number; other standard exceptions are reported as
      // handlerFailed, so neither kind leaves execute.
      return ScriptError{failure.number(), failure.what()};
    } catch (const std::exception& other) {
      return ScriptError{errors::handlerFailed, other.what()};
    }
  }

 private:
  // The script owns its table and shares the apps, so it can still run after the engine that
  // compiled it is gone.
  const std::map<std::string, Handler> handlers_;
  const std::vector<std::shared_ptr<ScriptableApp>> apps_;
};

}  // namespace

LocalAppleScriptEngine::LocalAppleScriptEngine(std::vector<std::shared_ptr<ScriptableApp>> apps)
    : apps_(std::move(apps)) {}

std::variant<std::shared_ptr<CompiledScript>, ScriptError> LocalAppleScriptEngine::compile(
    const std::string& source) {
  auto handlers = outline(source);
  if (auto* error = std::get_if<ScriptError>(&handlers)) return *error;
  return std::make_shared<LocalScript>(std::get<0>(std::move(handlers)), apps_);
}

}  // namespace vesk::platform
