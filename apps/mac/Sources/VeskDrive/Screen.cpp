#include "VeskDrive/Screen.hpp"

#include <stdexcept>

namespace vesk {

Point Rect::center() const { return {x + w * 0.5, y + h * 0.5}; }
bool Rect::contains(Point p) const { return x <= p.x && p.x <= x + w && y <= p.y && p.y <= y + h; }
bool Rect::intersects(const Rect& b) const {
  return x < b.x + b.w && b.x < x + w && y < b.y + b.h && b.y < y + h;
}
double Rect::area() const { return w * h; }

const std::set<std::string, std::less<>>& Element::fieldRoles() { throw std::logic_error("not built yet"); }
bool Element::isFieldRole(std::string_view) { throw std::logic_error("not built yet"); }
bool Element::isField() const { throw std::logic_error("not built yet"); }
JSONValue Element::json() const { throw std::logic_error("not built yet"); }

JSONValue Screen::json() const { throw std::logic_error("not built yet"); }
std::string Screen::lookID() const { throw std::logic_error("not built yet"); }
std::string Screen::text() const { throw std::logic_error("not built yet"); }
const Element* Screen::focused() const { throw std::logic_error("not built yet"); }

int64_t lookCoordinate(double) { throw std::logic_error("not built yet"); }
double jsonCoordinate(double) { throw std::logic_error("not built yet"); }

}  // namespace vesk
