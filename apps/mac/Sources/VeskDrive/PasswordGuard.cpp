#include "VeskDrive/PasswordGuard.hpp"

#include <stdexcept>

namespace vesk {

namespace PasswordGuard {

Rect eyeZone(const Rect&) { throw std::logic_error("not built yet"); }
bool namesPassword(std::string_view) { throw std::logic_error("not built yet"); }
std::vector<Element> passwordFields(const std::vector<Element>&, const ElementIDs&) {
  throw std::logic_error("not built yet");
}
std::vector<Element> showing(const std::vector<Element>&, const ElementIDs&) {
  throw std::logic_error("not built yet");
}
void apply(Screen&, const ElementIDs&) { throw std::logic_error("not built yet"); }
bool reveals(const Element*, std::optional<Point>, const std::vector<Element>&, const ElementIDs&) {
  throw std::logic_error("not built yet");
}

}  // namespace PasswordGuard

namespace NeverList {

bool refuses(std::optional<std::string_view>, std::optional<std::string_view>, const std::vector<std::string>&) {
  throw std::logic_error("not built yet");
}

}  // namespace NeverList

}  // namespace vesk
