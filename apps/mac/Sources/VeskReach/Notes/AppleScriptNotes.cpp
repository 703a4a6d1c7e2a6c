/*
 * Reads and changes the notes of the Notes app by running handlers of one embedded AppleScript.
 * Each public method packs its arguments into descriptors and goes through call, which compiles
 * the script on first use, sends the handler a subroutine event on queue_ and turns a script error
 * into a VerbError. Rows that come back pass through record, which makes them NoteRecords. The
 * compiled script is kept under lock_ for later calls, and refused_ remembers whether Notes access
 * was last turned down.
 */
#include "VeskReach/Notes/AppleScriptNotes.hpp"

#include "VeskReach/Notes/NotesHTML.hpp"
#include "VeskReach/Protocol.hpp"

namespace vesk {

namespace {

using platform::AEDesc;

// A row is {id, name, body, container name, modification date, protected, shared}; a protected
// note's body and container are never read.
constexpr const char* notesScript = R"applescript(
on rowof(n)
	tell application "Notes"
		set pw to false
		set sh to false
		try
			set pw to password protected of n
		end try
		try
			set sh to shared of n
		end try
		if pw then return {id of n, name of n, "", "", modification date of n, true, sh}
		return {id of n, name of n, body of n, name of container of n, modification date of n, false, sh}
	end tell
end rowof

on allnotes()
	set out to {}
	tell application "Notes"
		repeat with n in notes
			set end of out to my rowof(n)
		end repeat
	end tell
	return out
end allnotes

on changedsince(d)
	set out to {}
	tell application "Notes"
		repeat with n in (every note whose modification date > d)
			set end of out to my rowof(n)
		end repeat
	end tell
	return out
end changedsince

on noteids()
	tell application "Notes" to return id of every note
end noteids

on getnote(theId)
	tell application "Notes" to return my rowof(note id theId)
end getnote

on createnote(theFolder, theBody)
	tell application "Notes"
		if theFolder is "" then
			set n to make new note with properties {body:theBody}
		else
			set n to make new note at folder theFolder with properties {body:theBody}
		end if
		return my rowof(n)
	end tell
end createnote

on setbody(theId, theBody)
	tell application "Notes"
		set n to note id theId
		if password protected of n then error "locked" number 1001
		set body of n to theBody
		return my rowof(n)
	end tell
end setbody

on deletenote(theId)
	tell application "Notes"
		set n to note id theId
		if password protected of n then error "locked" number 1001
		delete n
	end tell
end deletenote
)applescript";

// The script's own error for a protected note, and the errors of Notes the store tells apart.
constexpr int64_t lockedError = 1001;
constexpr int64_t refusedError = platform::errors::notAllowed;  // the user said no to Automation of Notes
constexpr int64_t noSuchObjectError = -1728;
constexpr int64_t invalidIndexError = -1719;

// An error without a number is treated as 0 and so ends in the default case as "Notes error 0".
// Both object lookup errors become notFound, so callers see one reason for a missing note.
VerbError failure(const platform::ScriptError& error) {
  const int64_t number = error.number.value_or(0);
  switch (number) {
    case lockedError: return VerbError(Why::locked);
    case refusedError: return VerbError(Why::denied, "Notes needs one yes on this Mac");
    case noSuchObjectError:
    case invalidIndexError: return VerbError(Why::notFound);
    default: return VerbError(Why::failed, "Notes error " + std::to_string(number));
  }
}

// A null or non-text descriptor gives the fallback, so a note whose body can't be read as text
// gets an empty one.
std::string textOr(const AEDesc* item, std::string fallback = {}) {
  auto text = item ? item->stringValue() : std::nullopt;
  return text ? *text : fallback;
}

// One row as a record; absent for a short row or one without id or name text.
std::optional<NoteRecord> record(const AEDesc* row) {
  // AppleScript lists count from 1. This check must come first, because items 1 to 7 are
  // dereferenced below.
  if (!row || row->numberOfItems() < 7) return std::nullopt;
  const auto id = row->item(1)->stringValue();
  const auto title = row->item(2)->stringValue();
  if (!id || !title) return std::nullopt;
  return NoteRecord{
      .id = *id,
      .title = *title,
      .body = textOr(row->item(3)),
      .folder = textOr(row->item(4)),
      .modified = row->item(5)->dateValue(),
      .locked = row->item(6)->booleanValue().value_or(false),
      .shared = row->item(7)->booleanValue().value_or(false),
  };
}

// The usable rows of a list, in Notes' order, without the locked notes.
std::vector<NoteRecord> records(const std::optional<AEDesc>& list) {
  std::vector<NoteRecord> out;
  if (!list) return out;
  for (size_t i = 1; i <= list->numberOfItems(); ++i) {
    auto note = record(list->item(i));
    // A row that record rejects is skipped on its own, so one bad row doesn't lose the rest of the
    // list.
    if (note && !note->locked) out.push_back(std::move(*note));
  }
  return out;
}

}  // namespace

AppleScriptNotes::AppleScriptNotes(std::shared_ptr<platform::AppleScriptEngine> engine)
    : engine_(std::move(engine)) {}

// Tries the script against an engine without running or keeping it: the compiler's message on
// failure, nothing on success.
std::optional<std::string> AppleScriptNotes::compile(
    const std::shared_ptr<platform::AppleScriptEngine>& engine) {
  auto compiled = engine->compile(notesScript);
  if (auto* error = std::get_if<platform::ScriptError>(&compiled)) return error->message;
  return std::nullopt;
}

// The lock is not held during compilation, so callers that arrive together may each compile, and
// the last result stored is the one kept. A failed compilation stores nothing, so the next call
// tries again.
std::shared_ptr<platform::CompiledScript> AppleScriptNotes::compiledScript() {
  {
    std::lock_guard guard(lock_);
    if (script_) return script_;
  }
  auto compiled = engine_->compile(notesScript);
  auto* script = std::get_if<std::shared_ptr<platform::CompiledScript>>(&compiled);
  if (!script || !*script) throw VerbError(Why::failed, "script");
  std::lock_guard guard(lock_);
  script_ = *script;
  return script_;
}

std::optional<AEDesc> AppleScriptNotes::call(std::string_view name, std::vector<AEDesc> arguments) {
  std::optional<AEDesc> result;
  // The lambda fills result and reads the arguments by reference, so it has to finish before
  // runSync returns.
  queue_.runSync([&] {
    auto script = compiledScript();
    platform::AppleEvent event{.eventClass = platform::ae::appleScriptSuite,
                               .eventID = platform::ae::subroutineEvent,
                               .parameters = {}};
    event.parameters.emplace(platform::ae::subroutineName, AEDesc::text(std::string(name)));
    // The list holds the handler's parameters by position, so its order must match the handler's
    // declaration; a handler without parameters gets an empty list.
    event.parameters.emplace(platform::ae::directObject, AEDesc::list(std::move(arguments)));
    auto outcome = script->execute(event);
    if (auto* error = std::get_if<platform::ScriptError>(&outcome)) {
      // Set before the throw, and only for a refusal: other errors leave the flag as it was, and
      // the next successful call clears it.
      if (error->number == refusedError) refused_ = true;
      throw failure(*error);
    }
    refused_ = false;
    result = std::get<0>(std::move(outcome));
  });
  return result;
}

std::vector<NoteRecord> AppleScriptNotes::all() { return records(call("allnotes", {})); }

// The script compares with "greater than", so a note modified exactly at since is left out.
std::vector<NoteRecord> AppleScriptNotes::changed(WallTime since) {
  return records(call("changedsince", {AEDesc::date(since)}));
}

// Unlike all, this doesn't drop protected notes, so it can return ids that all leaves out.
std::vector<std::string> AppleScriptNotes::ids() {
  const auto list = call("noteids", {});
  std::vector<std::string> out;
  if (!list) return out;
  for (size_t i = 1; i <= list->numberOfItems(); ++i) {
    if (auto id = list->item(i)->stringValue()) out.push_back(std::move(*id));
  }
  return out;
}

NoteRecord AppleScriptNotes::get(const std::string& id) {
  const auto row = call("getnote", {AEDesc::text(id)});
  auto note = record(row ? &*row : nullptr);
  if (!note) throw VerbError(Why::notFound);
  // The script returns a row with an empty body for a protected note; throwing here keeps that
  // from passing as the note's real text.
  if (note->locked) throw VerbError(Why::locked);
  return std::move(*note);
}

NoteRecord AppleScriptNotes::create(const std::string& title, const std::string& body,
                                    const std::optional<std::string>& folder) {
  // Folder comes before body, as createnote declares them. No folder and an empty folder name both
  // reach the script as "", which makes the note without naming a folder.
  const auto row = call("createnote", {AEDesc::text(folder.value_or("")),
                                       AEDesc::text(NotesHTML::newNote(title, body))});
  auto note = record(row ? &*row : nullptr);
  if (!note) throw VerbError(Why::failed, "no note back");
  return std::move(*note);
}

// Notes is given the whole body, so the old one is read first and sent back with the new
// paragraphs at its end. A missing or protected note throws in get, before anything is written.
// The old body is moved into the result only after the write has used it.
NoteAppend AppleScriptNotes::append(const std::string& id, const std::string& text) {
  NoteRecord before = get(id);
  const auto row = call("setbody", {AEDesc::text(id), AEDesc::text(before.body + NotesHTML::paragraphs(text))});
  auto note = record(row ? &*row : nullptr);
  if (!note) throw VerbError(Why::failed);
  return NoteAppend{.oldBody = std::move(before.body), .note = std::move(*note)};
}

// Replaces the entire body and ignores the row that comes back. For a protected note the script
// raises 1001, which arrives here as a VerbError with Why::locked.
void AppleScriptNotes::setBody(const std::string& id, const std::string& body) {
  call("setbody", {AEDesc::text(id), AEDesc::text(body)});
}

// The script checks for protection before it deletes, so a protected note stays and the caller
// gets Why::locked.
void AppleScriptNotes::remove(const std::string& id) { call("deletenote", {AEDesc::text(id)}); }

}  // namespace vesk
