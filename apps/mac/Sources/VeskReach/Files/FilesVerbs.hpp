// The service's verbs on the user's files. Every path is confined to the chosen folders by a
// FolderPolicy built afresh for each run, so a run sees the folders chosen at that moment.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "Files/FolderPolicy.hpp"
#include "Files/SpotlightSearch.hpp"
#include "Verbs/VerbRegistry.hpp"

namespace vesk {

class FilesVerbs {
 public:
  FilesVerbs(std::function<FolderPolicy()> policy, std::shared_ptr<FileSearcher> searcher,
             uintmax_t sizeLimit);

  // files.search, files.read; all gated on the files source.
  std::vector<Verb> verbs() const;

  VerbOutput search(const JSONValue& args) const;
  VerbOutput read(const JSONValue& args) const;

 private:
  std::function<FolderPolicy()> policy_;
  std::shared_ptr<FileSearcher> searcher_;
  uintmax_t sizeLimit_;
};

}  // namespace vesk
