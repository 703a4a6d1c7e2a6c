#include "VeskDrive/Uploads.hpp"

#include <stdexcept>

namespace vesk::Uploads {

bool allowed(std::string_view, std::string_view) { throw std::logic_error("not built yet"); }

bool allowed(std::string_view url) { return allowed(url, webDomain); }

}  // namespace vesk::Uploads
