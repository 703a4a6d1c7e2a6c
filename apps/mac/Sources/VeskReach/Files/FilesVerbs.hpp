// The service's verbs on the user's files. Every path is confined to the chosen folders by a
// FolderPolicy built afresh for each run, so a run sees the folders chosen at that moment; the
// act itself then happens beneath the open chosen folder (platform::ConfinedFolder), so that a
// path changed in between cannot lead it outside.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "Platform/Trash.hpp"
#include "VeskReach/Files/FileUploader.hpp"
#include "VeskReach/Files/FolderPolicy.hpp"
#include "VeskReach/Files/SpotlightSearch.hpp"
#include "VeskReach/Verbs/VerbRegistry.hpp"

namespace vesk {

class FilesVerbs {
 public:
  FilesVerbs(std::function<FolderPolicy()> policy, std::shared_ptr<FileSearcher> searcher,
             std::shared_ptr<FileUploader> uploader, uintmax_t sizeLimit,
             std::shared_ptr<platform::Trash> trash);

  // files.search, files.read, files.send, files.move, files.mkdir, files.trash; all gated on the files source.
  std::vector<Verb> verbs() const;

  VerbOutput search(const JSONValue& args) const;
  VerbOutput read(const JSONValue& args) const;
  VerbOutput send(const JSONValue& args) const;
  VerbOutput move(const JSONValue& args) const;
  VerbOutput mkdir(const JSONValue& args) const;
  VerbOutput trash(const JSONValue& args) const;

  // Puts a moved or trashed item back; false, touching nothing, for actions of other kinds.
  bool undo(const UndoAction& action) const;

 private:
  std::function<FolderPolicy()> policy_;
  std::shared_ptr<FileSearcher> searcher_;
  std::shared_ptr<FileUploader> uploader_;
  uintmax_t sizeLimit_;
  std::shared_ptr<platform::Trash> trash_;
};

}  // namespace vesk
