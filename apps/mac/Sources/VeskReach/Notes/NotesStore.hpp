// The agent's only way into the user's notes: what the notes verbs and the notes feed see.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Platform/Clock.hpp"

namespace vesk {

// One note as Notes reports it.
struct NoteRecord {
  std::string id;      // Notes' identifier; every later operation names the note by it
  std::string title;   // the note's name as Notes reports it
  std::string body;    // Notes' HTML; empty for a locked note
  std::string folder;  // the name of its container; empty for a locked note
  std::optional<WallTime> modified = std::nullopt;  // absent when Notes gave none
  bool locked = false;  // password protected
  bool shared = false;

  bool operator==(const NoteRecord&) const = default;
};

// What appending gives: the body before the change and the note after it.
struct NoteAppend {
  std::string oldBody;
  NoteRecord note;
  bool operator==(const NoteAppend&) const = default;
};

// Every operation blocks its caller until Notes has answered and may be called from any
// thread; failures are VerbError.
class NotesStore {
 public:
  virtual ~NotesStore() = default;

  // Every note that is not locked.
  virtual std::vector<NoteRecord> all() = 0;
  // Every note that is not locked and was modified strictly after `since`.
  virtual std::vector<NoteRecord> changed(WallTime since) = 0;
  // The id of every note, locked ones included.
  virtual std::vector<std::string> ids() = 0;
  // Makes a note of the title and the plain-text body, in the named folder or Notes' default.
  virtual NoteRecord create(const std::string& title, const std::string& body,
                            const std::optional<std::string>& folder) = 0;
  // Adds the plain text as paragraphs at the end of the note's body.
  virtual NoteAppend append(const std::string& id, const std::string& text) = 0;
  // The body becomes exactly this HTML.
  virtual void setBody(const std::string& id, const std::string& body) = 0;
  // Deletes the note.
  virtual void remove(const std::string& id) = 0;
  virtual NoteRecord get(const std::string& id) = 0;
};

}  // namespace vesk
