/*
 * Reads typed values out of one parsed JSON object and turns a mismatch into a RecordError that
 * names the record and the member. A public reader looks its member up through required or
 * optional, then hands the value to one of the private converters, which checks the type. Failures
 * found there end in fail, which never returns, so the code dereferences right after a check
 * without another branch.
 */
#include "VeskReach/Record.hpp"

#include <cmath>

namespace vesk {

// The name is kept as a view and the object as a plain pointer, so the JSON value and the text
// behind the name must both outlive the reader.
RecordReader::RecordReader(const JSONValue& json, std::string_view record) : record_(record) {
  object_ = json.asObject();
  if (!object_) throw RecordError(std::string(record_) + ": not a JSON object");
}

const JSONValue* RecordReader::optional(std::string_view key) const {
  const JSONValue* member = object_->find(key);
  return member && !member->isNull() ? member : nullptr;
}

const JSONValue& RecordReader::required(std::string_view key) const {
  const JSONValue* member = object_->find(key);
  // Only a missing member fails here. A JSON null is handed on, and the converter's type check
  // decides about it.
  if (!member) fail(key, "is missing");
  return *member;
}

std::optional<std::string> RecordReader::optionalText(std::string_view key) const {
  const JSONValue* member = optional(key);
  if (!member) return std::nullopt;
  return textOf(key, *member);
}

std::optional<bool> RecordReader::optionalBoolean(std::string_view key) const {
  const JSONValue* member = optional(key);
  if (!member) return std::nullopt;
  return booleanOf(key, *member);
}

std::optional<int64_t> RecordReader::optionalInteger(std::string_view key) const {
  const JSONValue* member = optional(key);
  if (!member) return std::nullopt;
  return integerOf(key, *member);
}

std::optional<WallTime> RecordReader::optionalDate(std::string_view key) const {
  const JSONValue* member = optional(key);
  if (!member) return std::nullopt;
  return dateOf(key, *member);
}

const JSONArray& RecordReader::array(std::string_view key) const {
  const JSONArray* elements = required(key).asArray();
  if (!elements) fail(key, "is not an array");
  return *elements;
}

std::vector<std::string> RecordReader::texts(std::string_view key) const {
  std::vector<std::string> result;
  for (const JSONValue& element : array(key)) {
    const std::string* s = element.asString();
    // One wrong element refuses the whole array; no partial list is returned.
    if (!s) fail(key, "holds an element that is not a text");
    result.push_back(*s);
  }
  return result;
}

std::map<Source, SourceState> RecordReader::sourceStates(std::string_view key) const {
  const JSONObject* members = required(key).asObject();
  if (!members) fail(key, "is not an object");
  std::map<Source, SourceState> result;
  for (const auto& [name, value] : *members) {
    const auto source = fromWire<Source>(name);
    if (!source) fail(key, "names an unknown source");
    // An error in a value names the outer member, not the source it belongs to.
    result[*source] = codeOf<SourceState>(key, value);
  }
  return result;
}

std::optional<std::map<std::string, bool>> RecordReader::optionalSwitches(std::string_view key) const {
  const JSONValue* member = optional(key);
  if (!member) return std::nullopt;
  const JSONObject* members = member->asObject();
  if (!members) fail(key, "is not an object");
  std::map<std::string, bool> result;
  for (const auto& [name, value] : *members) result[name] = booleanOf(key, value);
  return result;
}

void RecordReader::fail(std::string_view key, std::string_view problem) const {
  // With the record "hello" and the key "id", a missing member reads: hello: "id" is missing.
  throw RecordError(std::string(record_) + ": \"" + std::string(key) + "\" " + std::string(problem));
}

std::string RecordReader::textOf(std::string_view key, const JSONValue& value) const {
  const std::string* s = value.asString();
  if (!s) fail(key, "is not a text");
  return *s;
}

bool RecordReader::booleanOf(std::string_view key, const JSONValue& value) const {
  const auto b = value.asBool();
  if (!b) fail(key, "is not a boolean");
  return *b;
}

int64_t RecordReader::integerOf(std::string_view key, const JSONValue& value) const {
  const auto d = value.asDouble();
  // 2^63 is exact as a double; asInt refuses it and everything beyond.
  if (!d || std::trunc(*d) != *d || !value.asInt()) fail(key, "is not a 64-bit integer");
  return *value.asInt();
}

WallTime RecordReader::dateOf(std::string_view key, const JSONValue& value) const {
  const std::optional<WallTime> date = Wire::date(textOf(key, value));
  // A value that is not a text has already failed in textOf, so this message means a text that
  // Wire::date could not read.
  if (!date) fail(key, "is not a date");
  return *date;
}

}  // namespace vesk
