// The Notes app on Linux: notes kept in a SQLite file, answering the notes script's handlers
// (allnotes, changedsince, noteids, getnote, createnote, setbody, deletenote) the way the Notes
// app answers them on a Mac.
//
// The file lives where a Mac app keeps its data: ~/Library/Application Support/Notes/notes.sqlite.
// Tables:
//   folder(pk INTEGER PRIMARY KEY, name TEXT, isDefault INTEGER)   -- "Notes" is made, as default
//   note(pk INTEGER PRIMARY KEY AUTOINCREMENT, folder INTEGER, body TEXT, modified INTEGER,
//        locked INTEGER, shared INTEGER)                           -- modified: Unix seconds
// A note's id is "x-notes://local/p" and its pk; a deleted note's pk is never used again. Its
// name is the first non-blank line of its body's text (tags dropped, entities read), "New Note"
// for a body without text. A locked note's body and folder are never given out, and changing or
// deleting it fails with error 1001; an id or folder that does not exist fails with -1728.
// Every row of a handler is {id, name, body, folder name, modification date, locked, shared};
// lists come newest first. Creating or changing a note stamps it with the clock's time.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Platform/linux/LocalAppleScript.hpp"
#include "Platform/Clock.hpp"

struct sqlite3;

namespace vesk::platform {

class LocalNotesApp final : public ScriptableApp {
 public:
  static std::filesystem::path defaultPath();

  // Keeps the location; the file and its folder are made by the first handler call.
  explicit LocalNotesApp(std::filesystem::path path, std::shared_ptr<Clock> clock = Clock::system());
  ~LocalNotesApp() override;
  LocalNotesApp(const LocalNotesApp&) = delete;
  LocalNotesApp& operator=(const LocalNotesApp&) = delete;

  std::string name() const override { return "Notes"; }
  // Throws ScriptFailure; a database that cannot be opened or written fails with -10000.
  std::optional<AEDesc> handle(std::string_view handler, const std::vector<AEDesc>& arguments) override;

 private:
  sqlite3* database();  // with mutex_ held: opens the file and makes the tables once

  const std::filesystem::path path_;
  const std::shared_ptr<Clock> clock_;
  std::mutex mutex_;  // one handler at a time
  sqlite3* db_ = nullptr;
};

}  // namespace vesk::platform
