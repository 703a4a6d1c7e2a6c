#include "Platform/URL.hpp"

#include <stdexcept>

namespace vesk::url {

std::optional<Parts> parse(std::string_view) { throw std::logic_error("not built yet"); }

std::optional<std::string> percentDecode(std::string_view) { throw std::logic_error("not built yet"); }

}  // namespace vesk::url
