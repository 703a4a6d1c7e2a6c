// The walk of a chosen folder that stands in for a search index: every item beneath it, found
// through the descriptors of the folders on the way, never through a link.
#pragma once

#include <functional>
#include <string>

#include "Platform/ConfinedFolder.hpp"

namespace vesk::platform {

// Visits every item beneath `folder`, depth first: a folder's items come right after it, each
// folder's in the order the file system lists them. A link is visited, never followed; a folder
// that cannot be opened (or was swapped for a link) is passed over. `visit` gets the item's path
// relative to `folder` and whether it is a regular file, and returns false to end the walk.
void walkFolder(const ConfinedFolder& folder,
                const std::function<bool(const std::string& relative, bool regularFile)>& visit);

}  // namespace vesk::platform
