// Moving a file or a whole folder from one place beneath a confined folder to another, never
// replacing what is at the target, and losing nothing on the way.
#pragma once

#include <stdexcept>
#include <string>

#include "Platform/ConfinedFolder.hpp"

namespace vesk::platform {

// A move across file systems copied everything, but part of the source changed or was added to
// while it was copied: the copy is complete at the target, and what changed stays at the source.
class MoveLeftovers : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Moves the item at `from` to `to`, whose folder exists. Never replaces an item at `to`
// (std::system_error EEXIST). On one file system this is one rename. Across file systems it
// copies into a private folder beside `to` (files with their bytes, folders with everything in
// them, links as links; each keeps its mode, less the set-user-id and set-group-id bits, and its
// dates), gives the complete copy its name, and then removes from the source only what it copied
// and finds unchanged: anything written into the source meanwhile stays there, and
// MoveLeftovers says so. A failed copy leaves nothing at the target and the source whole.
void moveItem(const ConfinedPath& from, const ConfinedPath& to);

}  // namespace vesk::platform
