#include "VeskReach/Files/FilesVerbs.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>
#include <system_error>

#include "Base/Text.hpp"
#include "Platform/ConfinedFolder.hpp"
#include "Platform/ItemMove.hpp"
#include "VeskReach/Files/FileRules.hpp"
#include "VeskReach/Files/Hashing.hpp"
#include "VeskReach/Files/TextExtractor.hpp"

namespace vesk {

namespace fs = std::filesystem;
using platform::ConfinedFolder;
using platform::ConfinedPath;
using platform::ItemFacts;

namespace {

constexpr size_t kSearchLimit = 100;
constexpr size_t kReadChars = 100'000;

// Runs a verb, answering an act that met a link (or a way out) where its checked path had none
// as a refusal, and a system that cannot act confined as a failure.
template <class Body>
auto confined(Body&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const platform::ConfinementError&) {
    throw VerbError(Why::denied, "the path changed while it was used: a link now stands in it");
  } catch (const platform::ConfinementUnavailable& error) {
    throw VerbError(Why::failed, error.what());
  }
}

// The part of `path` below `root`, which it begins with, without the slashes that lead to it.
std::string_view beneath(std::string_view path, std::string_view root) {
  std::string_view rest = path.substr(root.size());
  while (rest.starts_with('/')) rest.remove_prefix(1);
  return rest;
}

// The path beneath the chosen folder that holds it, that folder held open. `path` lies in a
// chosen folder (as resolve() gives it, or as a search hit passed root()).
ConfinedPath confine(const FolderPolicy& policy, const fs::path& path) {
  std::optional<std::string> root = policy.root(path.native());
  // Where names compare canonically a path may spell its root differently: it is refused.
  if (!root || !path.native().starts_with(*root)) throw VerbError(Why::denied, "outside the folders you chose");
  try {
    return {ConfinedFolder::open(*root), std::string(beneath(path.native(), *root))};
  } catch (const std::system_error& error) {
    // The chosen folder is gone (or a file took its place): nothing is there.
    if (error.code().value() == ENOENT || error.code().value() == ENOTDIR) throw VerbError(Why::notFound);
    throw;
  }
}

// The chosen folders themselves are listed, read from and moved into, never moved or trashed:
// refused with the same answer as a path outside.
void refuseChosenFolder(const FolderPolicy& policy, const fs::path& path) {
  if (policy.isRoot(path.native())) throw VerbError(Why::denied, "outside the folders you chose");
}

// The shared step of reading and sending: the item is there, and is not a folder.
ItemFacts existingFile(const ConfinedPath& item) {
  std::optional<ItemFacts> facts = item.folder->facts(item.relative);
  if (!facts) throw VerbError(Why::notFound);
  if (facts->type == ItemFacts::Type::folder) throw VerbError(Why::failed, "that is a folder");
  return *facts;
}

// A move needs an item at its source and a free destination.
void checkPlaces(const ConfinedPath& source, const ConfinedPath& destination) {
  if (!source.folder->facts(source.relative)) throw VerbError(Why::notFound);
  if (destination.folder->facts(destination.relative)) throw VerbError(Why::failed, "something is already there");
}

std::string fileName(const fs::path& path) { return path.filename().string(); }

}  // namespace

FilesVerbs::FilesVerbs(std::function<FolderPolicy()> policy,
                       std::shared_ptr<FileSearcher> searcher,
                       std::shared_ptr<FileUploader> uploader, uintmax_t sizeLimit,
                       std::shared_ptr<platform::Trash> trash)
    : policy_(std::move(policy)),
      searcher_(std::move(searcher)),
      uploader_(std::move(uploader)),
      sizeLimit_(sizeLimit),
      trash_(std::move(trash)) {}

std::vector<Verb> FilesVerbs::verbs() const {
  auto self = std::make_shared<FilesVerbs>(*this);
  return {
      {"files.search", Source::files, [self](const JSONValue& a) { return self->search(a); }},
      {"files.read", Source::files, [self](const JSONValue& a) { return self->read(a); }},
      {"files.send", Source::files, [self](const JSONValue& a) { return self->send(a); }},
      {"files.move", Source::files, [self](const JSONValue& a) { return self->move(a); }},
      {"files.mkdir", Source::files, [self](const JSONValue& a) { return self->mkdir(a); }},
      {"files.trash", Source::files, [self](const JSONValue& a) { return self->trash(a); }},
  };
}

VerbOutput FilesVerbs::search(const JSONValue& args) const {
  std::string query = require(args, "query");
  FolderPolicy policy = policy_();
  std::vector<fs::path> scopes(policy.roots().begin(), policy.roots().end());
  // Only hits the answer could list count towards the searcher's cut.
  SearchFilter keep = [policy](const fs::path& hit) {
    std::optional<std::string> root = policy.root(hit.native());
    return root && !FileRules::excluded(hit.native(), *root);
  };
  auto hits = searcher_->search(query, scopes, kSearchLimit, keep).get();

  struct Entry {
    platform::FileTime modified;
    JSONValue json;
  };
  std::vector<Entry> entries;
  std::map<std::string, std::shared_ptr<const ConfinedFolder>> opened;  // each chosen folder once
  for (const auto& hit : hits) {
    const std::string& path = hit.native();
    auto root = policy.root(path);
    if (!root || FileRules::excluded(path, *root) || !path.starts_with(*root)) continue;
    // Confined like every act: looked at beneath the open chosen folder, so a hit reached
    // through a link, or one that leads out with "..", is dropped.
    std::optional<ItemFacts> facts;
    try {
      auto [folder, fresh] = opened.try_emplace(*root);
      if (fresh) folder->second = ConfinedFolder::open(*root);
      facts = folder->second->facts(beneath(path, *root));
    } catch (const platform::ConfinementUnavailable& error) {
      throw VerbError(Why::failed, error.what());
    } catch (const std::exception&) {
      continue;
    }
    if (!facts || facts->type != ItemFacts::Type::regular) continue;
    JSONObject entry;
    entry.set("path", JSONValue(path));
    entry.set("name", JSONValue(fileName(hit)));
    entry.set("size", JSONValue(static_cast<double>(facts->size)));
    const std::chrono::sys_seconds modified{std::chrono::seconds(facts->modified.seconds)};
    entry.set("modified", JSONValue(Wire::iso(modified)));
    if (std::string kind = FileRules::lowerExtension(hit); !kind.empty()) entry.set("kind", JSONValue(kind));
    entries.push_back({facts->modified, JSONValue(std::move(entry))});
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.modified > b.modified; });
  if (entries.size() > kSearchLimit) entries.resize(kSearchLimit);
  JSONArray files;
  for (auto& e : entries) files.push_back(std::move(e.json));
  return {JSONValue::object({{"files", JSONValue(std::move(files))}}), "Searched your folders"};
}

VerbOutput FilesVerbs::read(const JSONValue& args) const {
  return confined([&] {
    std::string requested = require(args, "path");
    FolderPolicy policy = policy_();
    fs::path path = policy.resolve(requested);
    ConfinedPath item = confine(policy, path);
    if (existingFile(item).size > sizeLimit_) throw VerbError(Why::tooBig);
    if (!TextExtractor::hasReader(path)) throw VerbError(Why::failed, "no text in that file");
    std::optional<std::string> bytes;
    try {
      platform::RegularFile file = item.folder->openFile(item.relative);
      // Capped as it reads: a file that grew since the check is too big, never read whole.
      if (file.size() <= sizeLimit_) bytes = file.readAll(sizeLimit_);
      if (!bytes) throw VerbError(Why::tooBig);
    } catch (const std::system_error&) {
      throw VerbError(Why::failed, "no text in that file");  // unreadable, as the extractor has it
    }
    // The whole text once; the answer is its first characters, as a cut extraction would give.
    std::optional<std::string> whole = TextExtractor::text(path, std::move(*bytes), SIZE_MAX);
    if (!whole) throw VerbError(Why::failed, "no text in that file");
    std::string text = whole->size() <= kReadChars ? *whole : text::graphemePrefix(*whole, kReadChars);
    const bool truncated = text.size() < whole->size();
    return VerbOutput{JSONValue::object({{"path", JSONValue(path.string())},
                                         {"text", JSONValue(std::move(text))},
                                         {"truncated", JSONValue(truncated)}}),
                      "Read " + fileName(path)};
  });
}

VerbOutput FilesVerbs::send(const JSONValue& args) const {
  return confined([&] {
    FolderPolicy policy = policy_();
    fs::path path = policy.resolve(require(args, "path"));
    ConfinedPath item = confine(policy, path);
    if (existingFile(item).size > sizeLimit_) throw VerbError(Why::tooBig);
    platform::RegularFile file = item.folder->openFile(item.relative);
    const uint64_t size = file.size();
    if (size > sizeLimit_) throw VerbError(Why::tooBig);
    std::optional<std::string> sha256 = Hashing::sha256File(file, sizeLimit_);
    if (!sha256) throw VerbError(Why::tooBig);
    uploader_->upload(item, *sha256, size);
    std::string name = fileName(path);
    return VerbOutput{JSONValue::object({{"sha256", JSONValue(*sha256)},
                                         {"name", JSONValue(name)},
                                         {"size", JSONValue(static_cast<double>(size))},
                                         {"mime", JSONValue(FileRules::mime(path))}}),
                      "Sent you " + name};
  });
}

VerbOutput FilesVerbs::move(const JSONValue& args) const {
  return confined([&] {
    FolderPolicy policy = policy_();
    fs::path source = policy.resolve(require(args, "from"));
    fs::path destination = policy.resolve(require(args, "to"));
    refuseChosenFolder(policy, source);
    ConfinedPath from = confine(policy, source);
    ConfinedPath to = confine(policy, destination);
    checkPlaces(from, to);
    to.folder->makeFolders(to.parent().relative);
    platform::moveItem(from, to);
    return VerbOutput{JSONValue::object({{"path", JSONValue(destination.string())}}),
                      "Moved " + fileName(source) + " to " + fileName(destination.parent_path()),
                      UndoAction::filesMove(destination.string(), source.string())};
  });
}

VerbOutput FilesVerbs::mkdir(const JSONValue& args) const {
  return confined([&] {
    FolderPolicy policy = policy_();
    fs::path path = policy.resolve(require(args, "path"));
    ConfinedPath place = confine(policy, path);
    place.folder->makeFolders(place.relative);
    return VerbOutput{JSONValue::object({{"path", JSONValue(path.string())}}),
                      "Made the folder " + fileName(path)};
  });
}

VerbOutput FilesVerbs::trash(const JSONValue& args) const {
  return confined([&] {
    FolderPolicy policy = policy_();
    fs::path path = policy.resolve(require(args, "path"));
    refuseChosenFolder(policy, path);
    ConfinedPath item = confine(policy, path);
    if (!item.folder->facts(item.relative)) throw VerbError(Why::notFound);
    fs::path trashed = trash_->put(item);
    return VerbOutput{JSONValue(JSONObject()), "Moved " + fileName(path) + " to the Trash",
                      UndoAction::filesUntrash(trashed.string(), path.string())};
  });
}

bool FilesVerbs::undo(const UndoAction& action) const {
  return confined([&] {
    if (const auto* trashed = action.get<UndoAction::FilesUntrash>()) {
      FolderPolicy policy = policy_();
      fs::path original = policy.resolve(trashed->original);
      ConfinedPath to = confine(policy, original);
      // The Trash lies outside the chosen folders: its path is used as stored, the item found
      // beneath its folder there.
      std::optional<ConfinedPath> from = trash_->locate(trashed->trashed);
      if (!from || !from->folder->facts(from->relative)) {
        throw VerbError(Why::notFound, "it is no longer in the Trash");
      }
      if (to.folder->facts(to.relative)) throw VerbError(Why::failed, "something is already there");
      platform::moveItem(*from, to);
      trash_->forget(trashed->trashed);
      return true;
    }
    const auto* moved = action.get<UndoAction::FilesMove>();
    if (!moved) return false;
    FolderPolicy policy = policy_();
    fs::path source = policy.resolve(moved->from);
    fs::path destination = policy.resolve(moved->to);
    refuseChosenFolder(policy, source);
    ConfinedPath from = confine(policy, source);
    ConfinedPath to = confine(policy, destination);
    checkPlaces(from, to);
    platform::moveItem(from, to);
    return true;
  });
}

}  // namespace vesk
