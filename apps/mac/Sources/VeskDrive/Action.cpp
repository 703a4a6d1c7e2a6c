#include "VeskDrive/Action.hpp"

#include <stdexcept>

namespace vesk {

std::string_view Action::kind() const { throw std::logic_error("not built yet"); }
Action Action::parse(const JSONValue*) { throw std::logic_error("not built yet"); }
std::string_view Target::kind() const { throw std::logic_error("not built yet"); }
std::optional<Target> Target::parse(const JSONValue*) { throw std::logic_error("not built yet"); }
std::string arg(const JSONValue&, std::string_view) { throw std::logic_error("not built yet"); }

namespace Keys {
const std::map<std::string, Named, std::less<>>& named() { throw std::logic_error("not built yet"); }
const std::map<std::string, uint16_t, std::less<>>& letters() { throw std::logic_error("not built yet"); }
bool isModifier(std::string_view) { throw std::logic_error("not built yet"); }
std::optional<Chord> split(std::string_view) { throw std::logic_error("not built yet"); }
bool valid(std::string_view text) { return split(text).has_value(); }
}  // namespace Keys

namespace WebURL {
bool allowed(std::string_view) { throw std::logic_error("not built yet"); }
}  // namespace WebURL

}  // namespace vesk
