#include "VeskDrive/Browser/PageSecrets.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "Base/Text.hpp"
#include "VeskDrive/Browser/DevToolsResults.hpp"
#include "VeskDrive/Browser/PageRoles.hpp"

namespace vesk {
namespace {

using namespace devtools;

// Ancestor walks stop after this many steps, so that a malformed tree with a cycle ends.
constexpr int maxWalk = 512;

// A rare-data table of a snapshot document ({"index": [...], "value": [...]}): node position to
// number (a string index, or a document index).
std::unordered_map<int64_t, int64_t> rareNumbers(const JSONValue* nodes, std::string_view key) {
  std::unordered_map<int64_t, int64_t> out;
  const JSONValue* table = nodes ? (*nodes)[key] : nullptr;
  const std::vector<int64_t> index = wholeNumbers(arrayAt(table, "index"));
  const std::vector<int64_t> value = wholeNumbers(arrayAt(table, "value"));
  for (size_t k = 0; k < std::min(index.size(), value.size()); ++k) out[index[k]] = value[k];
  return out;
}

// One document of a DOM snapshot, read into tables by node position.
struct Document {
  const StringTable& strings;
  std::string key;  // "" for the tab's own snapshot, else the frame's
  std::vector<int64_t> parent, name, nodeValue, backend;
  std::vector<const JSONArray*> attributes;
  std::unordered_map<int64_t, int64_t> inputValue, textValue, contentDocument;
  std::unordered_map<int64_t, std::array<double, 4>> bounds;  // the rendered nodes
  std::unordered_map<int64_t, const std::string*> textSecurity;  // their computed -webkit-text-security
  std::unordered_map<int64_t, std::vector<const std::string*>> layoutText;  // what their layout draws as text

  Document(const JSONValue& document, const StringTable& table, std::string frameKey)
      : strings(table), key(std::move(frameKey)) {
    const JSONValue* nodes = document["nodes"];
    parent = wholeNumbers(arrayAt(nodes, "parentIndex"));
    name = wholeNumbers(arrayAt(nodes, "nodeName"));
    nodeValue = wholeNumbers(arrayAt(nodes, "nodeValue"));
    backend = wholeNumbers(arrayAt(nodes, "backendNodeId"));
    attributes = arrays(arrayAt(nodes, "attributes"));
    inputValue = rareNumbers(nodes, "inputValue");
    textValue = rareNumbers(nodes, "textValue");
    contentDocument = rareNumbers(nodes, "contentDocumentIndex");
    const JSONValue* layout = document["layout"];
    const std::vector<int64_t> nodeIndex = wholeNumbers(arrayAt(layout, "nodeIndex"));
    const std::vector<const JSONArray*> boxes = arrays(arrayAt(layout, "bounds"));
    const std::vector<const JSONArray*> styles = arrays(arrayAt(layout, "styles"));
    const std::vector<int64_t> texts = wholeNumbers(arrayAt(layout, "text"));
    for (size_t j = 0; j < std::min(nodeIndex.size(), texts.size()); ++j) {
      if (const std::string* text = strings[texts[j]]; text && !text->empty()) layoutText[nodeIndex[j]].push_back(text);
    }
    for (size_t j = 0; j < std::min(nodeIndex.size(), styles.size()); ++j) {
      const std::vector<int64_t> values = wholeNumbers(*styles[j]);
      if (!values.empty() && strings[values.front()]) textSecurity[nodeIndex[j]] = strings[values.front()];
    }
    for (size_t j = 0; j < std::min(nodeIndex.size(), boxes.size()); ++j) {
      std::array<double, 4> box{};
      size_t n = 0;
      for (const JSONValue& v : *boxes[j]) {
        if (auto d = v.asDouble(); d && n < 4) box[n++] = *d;
      }
      bounds[nodeIndex[j]] = box;
    }
  }

  size_t size() const { return backend.size(); }
  const std::string* string(const std::vector<int64_t>& column, size_t i) const {
    return i < column.size() ? strings[column[i]] : nullptr;
  }
  const std::string* rareString(const std::unordered_map<int64_t, int64_t>& table, size_t i) const {
    auto it = table.find(static_cast<int64_t>(i));
    return it == table.end() ? nullptr : strings[it->second];
  }
  bool named(size_t i, std::string_view lower) const {
    const std::string* n = string(name, i);
    return n && equalsIgnoringCase(*n, lower);
  }
  // The value of the attribute `lower` (its name compared without case), or null.
  const std::string* attribute(size_t i, std::string_view lower) const {
    if (i >= attributes.size()) return nullptr;
    const std::vector<int64_t> pairs = wholeNumbers(*attributes[i]);
    for (size_t k = 0; k + 1 < pairs.size(); k += 2) {
      const std::string* n = strings[pairs[k]];
      if (n && equalsIgnoringCase(*n, lower)) return strings[pairs[k + 1]];
    }
    return nullptr;
  }
  std::optional<size_t> parentOf(size_t i) const {
    if (i >= parent.size() || parent[i] < 0 || static_cast<uint64_t>(parent[i]) >= size()) return std::nullopt;
    return static_cast<size_t>(parent[i]);
  }
  std::string id(size_t i) const { return (key.empty() ? "n" : key + ":n") + std::to_string(backend[i]); }
  // Whether node `i` draws its text as dots; a password input when its style was not read.
  bool drawnAsDots(size_t i) const {
    auto style = textSecurity.find(static_cast<int64_t>(i));
    if (style != textSecurity.end()) return !equalsIgnoringCase(*style->second, "none");
    const std::string* type = attribute(i, "type");
    return type && equalsIgnoringCase(*type, "password");
  }
};

bool editableHost(const Document& d, size_t i) {
  const std::string* editable = d.attribute(i, "contenteditable");
  return editable && !equalsIgnoringCase(*editable, "false");
}

// An element that shows the text under it as a field's: an editable region, or an element whose
// role makes it a text or number field (a spin button's digits are its text).
bool textHost(const Document& d, size_t i) {
  if (editableHost(d, i)) return true;
  if (d.named(i, "input") || d.named(i, "textarea")) return false;
  const std::string* role = d.attribute(i, "role");
  if (!role) return false;
  const std::string first = role->substr(0, role->find(' '));
  return std::any_of(Element::fieldRoles().begin(), Element::fieldRoles().end(),
                     [&](const std::string& field) { return equalsIgnoringCase(first, field); });
}

// Input types whose value is no text a person typed.
bool textInput(const Document& d, size_t i) {
  static constexpr std::array<std::string_view, 10> notText{"hidden", "checkbox", "radio",  "submit", "button",
                                                            "reset",  "image",    "file",   "range",  "color"};
  const std::string* type = d.attribute(i, "type");
  return !type || std::none_of(notText.begin(), notText.end(), [&](std::string_view t) { return equalsIgnoringCase(*type, t); });
}

// The texts under each label element and under each editable region, by node position.
struct Texts {
  std::unordered_map<size_t, std::string> labels, editable;
  std::unordered_map<std::string, std::string> labelFor;  // by the id a label's "for" names
  std::vector<size_t> outside;  // the text nodes outside every field
  std::vector<char> inField;    // by node: a field's text host or a node inside one
};

Texts textsOf(const Document& d) {
  std::vector<char> editable(d.size()), label(d.size());
  for (size_t i = 0; i < d.size(); ++i) {
    editable[i] = textHost(d, i);
    label[i] = d.named(i, "label");
  }
  Texts texts;
  for (size_t i = 0; i < d.size(); ++i) {
    const std::string* text = d.string(d.nodeValue, i);
    if (!text || text->empty() || !d.named(i, "#text")) continue;
    bool inLabel = false, inField = false;
    std::optional<size_t> a = d.parentOf(i);
    for (int step = 0; a && step < maxWalk; ++step, a = d.parentOf(*a)) {
      if (!inLabel && label[*a]) {
        texts.labels[*a] += *text;
        inLabel = true;
      }
      if (editable[*a]) texts.editable[*a] += *text;
      inField = inField || editable[*a];
    }
    if (!inField) texts.outside.push_back(i);
  }
  for (const auto& [at, text] : texts.labels) {
    if (const std::string* target = d.attribute(at, "for")) texts.labelFor[*target] += text + "\n";
  }
  // The snapshot lists a parent before its children; a node listed otherwise counts as outside.
  texts.inField = std::move(editable);
  for (size_t i = 0; i < d.size(); ++i) {
    const std::optional<size_t> up = d.parentOf(i);
    if (up && *up < i && texts.inField[*up]) texts.inField[i] = true;
  }
  return texts;
}

// The texts a person reads as field `i`'s name: its aria-label, placeholder and title, and the
// labels that name it.
std::vector<std::string> labelTexts(const Document& d, size_t i, const Texts& texts) {
  std::vector<std::string> out;
  for (std::string_view attribute : {"aria-label", "placeholder", "title"}) {
    if (const std::string* v = d.attribute(i, attribute)) out.push_back(*v);
  }
  if (const std::string* id = d.attribute(i, "id"); id && texts.labelFor.contains(*id)) {
    out.push_back(texts.labelFor.at(*id));
  }
  std::optional<size_t> a = d.parentOf(i);
  for (int step = 0; a && step < maxWalk; ++step, a = d.parentOf(*a)) {
    if (auto it = texts.labels.find(*a); it != texts.labels.end()) {
      out.push_back(it->second);
      break;
    }
  }
  return out;
}

// The texts that may name field `i`, one per line.
std::string hintsOf(const Document& d, size_t i, const Texts& texts) {
  std::string hints;
  for (const std::string& text : labelTexts(d, i, texts)) hints += text + "\n";
  for (std::string_view attribute : {"name", "id", "autocomplete"}) {
    if (const std::string* v = d.attribute(i, attribute)) hints += *v + "\n";
  }
  return hints;
}

// Whether field `i`'s hints say it holds a secret: a password word in them, or an autocomplete
// token asking for a one-time code.
bool hintedSecret(const Document& d, size_t i, const std::string& hints) {
  if (PasswordGuard::namesPassword(hints)) return true;
  const std::string* autocomplete = d.attribute(i, "autocomplete");
  return autocomplete && text::lowercase(*autocomplete).find("one-time-code") != std::string::npos;
}

// The field's marks (see PageSecrets::marks); `place` is its place in its form or parent.
std::vector<std::string> marksOf(const Document& d, size_t i, const Texts& texts, const std::string& place) {
  std::vector<std::string> marks{"at=" + place};
  for (std::string_view attribute : {"name", "id"}) {
    const std::string* v = d.attribute(i, attribute);
    if (v && !v->empty()) marks.push_back(std::string(attribute) + "=" + d.key + ":" + *v);
  }
  for (const std::string& text : labelTexts(d, i, texts)) {
    const std::string label = text::collapseWhitespace(text);
    if (!label.empty()) marks.push_back("label=" + label);
  }
  return marks;
}

// Where field `i` sits: the backend node id of its form (its parent when it has none), and how many
// fields of that form come before it.
struct Places {
  std::unordered_map<int64_t, int> counts;
  std::string next(const Document& d, size_t i) {
    std::optional<size_t> anchor = d.parentOf(i);
    std::optional<size_t> a = anchor;
    for (int step = 0; a && step < maxWalk; ++step, a = d.parentOf(*a)) {
      if (d.named(*a, "form")) {
        anchor = a;
        break;
      }
    }
    const int64_t at = anchor ? d.backend[*anchor] : -1;
    return d.key + ":" + std::to_string(at) + "#" + std::to_string(counts[at]++);
  }
};

// Field `i` of a document as an element, or nothing when it is no field.
std::optional<Element> fieldOf(const Document& d, size_t i, const Texts& texts) {
  std::optional<std::string> value;
  if (d.named(i, "input") && textInput(d, i)) {
    if (const std::string* v = d.rareString(d.inputValue, i)) value = *v;
  } else if (d.named(i, "textarea")) {
    const std::string* v = d.rareString(d.textValue, i);
    if (!v) v = d.rareString(d.inputValue, i);
    if (v) value = *v;
  } else if (textHost(d, i)) {
    if (auto it = texts.editable.find(i); it != texts.editable.end()) value = it->second;
  } else {
    return std::nullopt;
  }
  return Element{.id = d.id(i), .role = "textbox", .label = hintsOf(d, i, texts), .value = std::move(value),
                 .secure = d.drawnAsDots(i)};
}

bool frameOwner(const Document& d, size_t i) {
  static constexpr std::array<std::string_view, 6> owners{"iframe", "frame", "object", "embed", "fencedframe", "portal"};
  return std::any_of(owners.begin(), owners.end(), [&](std::string_view n) { return d.named(i, n); });
}

// A box of the snapshot (device pixels of the page) in the look's image.
Rect imageBox(const std::array<double, 4>& box, const PageViewport& v) {
  const double d = std::max(v.deviceScale, 0.1);
  return Rect{(box[0] / d - v.pageX) * v.scale, (box[1] / d - v.pageY) * v.scale, box[2] / d * v.scale,
              box[3] / d * v.scale};
}

// Whether a frame owner shows something on screen: a box of some size, which for the main
// document must overlap the image (the boxes of inner documents are taken as visible).
bool onScreen(const std::array<double, 4>& box, bool mainDocument, const PageViewport& v) {
  if (!(box[2] > 0 && box[3] > 0)) return false;
  if (!mainDocument) return true;
  const Rect r = imageBox(box, v);
  return r.x < v.width * v.scale && r.x + r.w > 0 && r.y < v.height * v.scale && r.y + r.h > 0;
}

// The frames read apart, by the owner that shows each.
using FramesByOwner = std::vector<const PageFrame*>;

const PageFrame* frameAt(const FramesByOwner& frames, const FrameOwner& owner) {
  auto found = std::find_if(frames.begin(), frames.end(), [&](const PageFrame* f) { return f->at == owner; });
  return found == frames.end() ? nullptr : *found;
}

// Whether frame owner `i` shows a document that `documents` (the snapshot's count) does not hold.
bool unread(const Document& d, size_t i, size_t documents, bool mainDocument, const PageViewport& viewport) {
  auto box = d.bounds.find(static_cast<int64_t>(i));
  if (box == d.bounds.end() || !frameOwner(d, i) || !onScreen(box->second, mainDocument, viewport)) return false;
  auto inner = d.contentDocument.find(static_cast<int64_t>(i));
  return inner == d.contentDocument.end() || inner->second < 0 || static_cast<uint64_t>(inner->second) >= documents;
}

// Adds `text`, trimmed, to the page's texts when a secret may be that long.
void addText(const std::string& id, std::string_view text, PageSecrets& out) {
  const std::string_view trimmed = text::trimWhitespaceAndNewlines(text);
  if (trimmed.size() >= PageSecrets::shortestSecret && trimmed.size() <= PageSecrets::longestSecret) {
    out.texts.emplace_back(id, std::string(trimmed));
  }
}

// A text drawn at a node of a document, for joining with the texts beside it.
using Piece = std::pair<size_t, const std::string*>;

// What a person reads as one run: the pieces drawn under each element (up to a few levels above
// them), joined in the document's order while a secret could be that long. A page may draw a
// value in pieces: split by <wbr>, over two elements, or as generated text and a counter.
void addJoinedTexts(const Document& d, std::vector<Piece> pieces, PageSecrets& out) {
  constexpr int levels = 4;
  std::stable_sort(pieces.begin(), pieces.end(), [](const Piece& a, const Piece& b) { return a.first < b.first; });
  struct Run {
    std::string text;
    int pieces = 0;
  };
  std::unordered_map<size_t, Run> runs;
  for (const auto& [at, text] : pieces) {
    std::optional<size_t> a = d.named(at, "#text") ? d.parentOf(at) : std::optional(at);
    for (int step = 0; a && step < levels; ++step, a = d.parentOf(*a)) {
      Run& run = runs[*a];
      if (run.text.size() > PageSecrets::longestSecret) break;
      run.text += *text;
      ++run.pieces;
    }
  }
  // A run of one piece is that piece, read already.
  for (const auto& [at, run] : runs) {
    if (run.pieces > 1) addText(d.id(at), run.text, out);
  }
}

// What one document draws as text outside its fields: rendered text nodes and the options of
// selects (drawn by the select, with no box of their own), generated content, the runs they make
// together, alt texts and placeholders.
void readTexts(const Document& d, const Texts& texts, PageSecrets& out) {
  std::vector<Piece> pieces;
  for (size_t i : texts.outside) {
    const std::optional<size_t> up = d.parentOf(i);
    if (d.bounds.contains(static_cast<int64_t>(i)) || (up && d.named(*up, "option"))) {
      addText(d.id(i), *d.string(d.nodeValue, i), out);
      pieces.emplace_back(i, d.string(d.nodeValue, i));
    }
  }
  for (const auto& [at, drawn] : d.layoutText) {
    // Text nodes were read above; the text of fields is theirs.
    if (at < 0 || static_cast<uint64_t>(at) >= d.size() || texts.inField[static_cast<size_t>(at)] ||
        d.named(static_cast<size_t>(at), "#text"))
      continue;
    for (const std::string* text : drawn) {
      addText(d.id(static_cast<size_t>(at)), *text, out);
      pieces.emplace_back(static_cast<size_t>(at), text);
    }
  }
  addJoinedTexts(d, std::move(pieces), out);
  for (size_t i = 0; i < d.size(); ++i) {
    const bool rendered = d.bounds.contains(static_cast<int64_t>(i));
    for (std::string_view drawn : {"alt", "placeholder", "label"}) {
      if (drawn == "label" ? !d.named(i, "option") : !rendered) continue;
      if (const std::string* text = d.attribute(i, drawn)) addText(d.id(i), *text, out);
    }
  }
}

// Where a document other than the tab's own draws: the box of the outermost frame that shows it.
using Outer = std::optional<Rect>;

// The documents that one document's frame owners show, and where they draw.
struct Nested {
  std::vector<std::pair<const PageFrame*, Outer>> apart;  // frames read apart
  std::unordered_map<int64_t, Outer> documents;           // documents of the same snapshot, by index
};

// Reads one document's fields, password inputs and dotted text, drawn at `outer` when it is a
// frame's; gives the documents its owners show, and clears `complete` for an owner whose document
// was not read.
Nested readDocument(const Document& d, bool mainDocument, size_t documents, const PageViewport& viewport,
                    const FramesByOwner& frames, const Outer& outer, PageSecrets& out) {
  const Texts texts = textsOf(d);
  readTexts(d, texts, out);
  Places places;
  Nested nested;
  for (size_t i = 0; i < d.size(); ++i) {
    // As the look marks its secure elements: by the attribute, whatever the element.
    const std::string* type = d.attribute(i, "type");
    if (type && equalsIgnoringCase(*type, "password")) out.passwords.insert(d.id(i));
    auto box = d.bounds.find(static_cast<int64_t>(i));
    if (box == d.bounds.end()) continue;  // not rendered: nothing of it is in the image
    const Rect at = outer ? *outer : imageBox(box->second, viewport);
    if (auto inner = d.contentDocument.find(static_cast<int64_t>(i)); inner != d.contentDocument.end()) {
      nested.documents[inner->second] = at;
    }
    if (unread(d, i, documents, mainDocument, viewport)) {
      const PageFrame* frame = frameAt(frames, {d.key, d.backend[i]});
      if (!frame) out.complete = false;
      else if (frame->snapshot) nested.apart.emplace_back(frame, at);
    }
    std::optional<Element> field = fieldOf(d, i, texts);
    if (!field) {
      if (d.key.empty() && d.drawnAsDots(i)) out.masked[d.id(i)] = at;
      continue;
    }
    field->frame = at;
    if (field->secure) out.passwords.insert(field->id);
    if (hintedSecret(d, i, field->label)) out.hinted.insert(field->id);
    out.marks[field->id] = marksOf(d, i, texts, places.next(d, i));
    out.fields.push_back(std::move(*field));
  }
  return nested;
}

// The accessibility tree's nodes by node id: each node's parent, and the element id of each node
// that is a field (a field role, or a password input).
struct Tree {
  std::unordered_map<std::string_view, std::string_view> parentOf;
  std::unordered_map<std::string_view, std::string> fieldOf;
};

Tree treeOf(const JSONArray& nodes, const ElementIDs& passwords) {
  Tree tree;
  for (const JSONValue& node : nodes) {
    const std::string* id = stringAt(node, "nodeId");
    if (!id) continue;
    for (const JSONValue& child : arrayAt(node, "childIds")) {
      if (const std::string* c = child.asString()) tree.parentOf[*c] = *id;
    }
    const std::optional<int64_t> backend = wholeAt(node, "backendDOMNodeId");
    if (!backend) continue;
    std::string element = "n" + std::to_string(*backend);
    const std::string* role = innerString(node, "role");
    if ((role && Element::isFieldRole(*role)) || passwords.contains(element)) tree.fieldOf[*id] = std::move(element);
  }
  return tree;
}

// A field of the tree as the guard sees it: only whether a value is there decides anything, so a
// number shows as much as a text.
Element treeField(const JSONValue& node, std::string id, bool secure) {
  const std::string* role = innerString(node, "role");
  const std::string* name = innerString(node, "name");
  const JSONValue* holder = node["value"];
  const JSONValue* value = holder ? (*holder)["value"] : nullptr;
  std::optional<std::string> text;
  if (value && value->asString()) text = *value->asString();
  else if (value && value->asDouble()) text = "0";
  return Element{.id = std::move(id), .role = role ? *role : std::string(), .label = name ? *name : std::string(),
                 .value = std::move(text), .secure = secure};
}

// The accessibility tree's rendered fields, and for each node the fields above it.
void readTree(const JSONValue& ax, const std::unordered_set<std::string>& rendered, PageSecrets& out) {
  const JSONArray& nodes = arrayAt(ax, "nodes");
  const Tree tree = treeOf(nodes, out.passwords);
  for (const JSONValue& node : nodes) {
    const std::string* nodeID = stringAt(node, "nodeId");
    const std::optional<int64_t> backend = wholeAt(node, "backendDOMNodeId");
    if (!backend || !nodeID) continue;
    const std::string id = "n" + std::to_string(*backend);
    std::vector<std::string> above;
    auto up = tree.parentOf.find(*nodeID);
    for (int step = 0; up != tree.parentOf.end() && step < maxWalk; ++step, up = tree.parentOf.find(up->second)) {
      if (auto field = tree.fieldOf.find(up->second); field != tree.fieldOf.end()) above.push_back(field->second);
    }
    if (!above.empty()) out.fieldsAbove[id] = std::move(above);
    if (!rendered.contains(id) || !tree.fieldOf.contains(*nodeID)) continue;
    Element field = treeField(node, id, out.passwords.contains(id));
    if (PasswordGuard::namesPassword(field.label)) out.hinted.insert(id);
    out.treeFields.push_back(std::move(field));
  }
}

// Reads every document of one snapshot, named `key` and drawn at `outer`, and then the frames read
// apart that they show.
void readSnapshot(const JSONValue& snapshot, const std::string& key, const Outer& outer, const PageViewport& viewport,
                  const FramesByOwner& frames, int depth, std::unordered_set<std::string>& rendered, PageSecrets& out) {
  const StringTable strings(snapshot);
  const JSONArray& documents = arrayAt(snapshot, "documents");
  // Without a document nothing of what the image shows can be checked.
  if (documents.empty()) out.complete = false;
  std::vector<std::pair<const PageFrame*, Outer>> apart;
  std::unordered_map<int64_t, Outer> drawnAt{{0, outer}};
  for (size_t k = 0; k < documents.size(); ++k) {
    const Document document(documents[k], strings, key);
    const bool main = key.empty() && k == 0;
    const auto at = drawnAt.find(static_cast<int64_t>(k));
    Nested nested = readDocument(document, main, documents.size(), viewport, frames,
                                 at == drawnAt.end() ? outer : at->second, out);
    apart.insert(apart.end(), nested.apart.begin(), nested.apart.end());
    drawnAt.merge(nested.documents);
    if (!main) continue;
    for (const auto& [node, box] : document.bounds) {
      if (node >= 0 && static_cast<uint64_t>(node) < document.size()) rendered.insert(document.id(static_cast<size_t>(node)));
    }
  }
  // Frames inside frames, as deep as a page nests them; past that, what they show is not read.
  constexpr int maxDepth = 16;
  for (const auto& [frame, at] : apart) {
    if (depth >= maxDepth) out.complete = false;
    else readSnapshot(*frame->snapshot, frame->key, at, viewport, frames, depth + 1, rendered, out);
  }
}

}  // namespace

PageSecrets PageSecrets::read(const JSONValue& ax, const JSONValue& snapshot, const PageViewport& viewport,
                              const std::vector<PageFrame>& frames) {
  PageSecrets out;
  FramesByOwner byOwner;
  for (const PageFrame& frame : frames) byOwner.push_back(&frame);
  std::unordered_set<std::string> rendered;  // of the main document, where the tree comes from
  readSnapshot(snapshot, "", std::nullopt, viewport, byOwner, 0, rendered, out);
  readTree(ax, rendered, out);
  return out;
}

std::vector<FrameOwner> PageSecrets::unreadFrames(const JSONValue& snapshot, const std::string& source,
                                                  const PageViewport& viewport) {
  std::vector<FrameOwner> owners;
  const StringTable strings(snapshot);
  const JSONArray& documents = arrayAt(snapshot, "documents");
  for (size_t k = 0; k < documents.size(); ++k) {
    const Document d(documents[k], strings, source);
    for (size_t i = 0; i < d.size(); ++i) {
      if (unread(d, i, documents.size(), source.empty() && k == 0, viewport)) owners.push_back({source, d.backend[i]});
    }
  }
  return owners;
}

bool PageSecrets::secret(const Element& field, const ElementIDs& wasSecure) const {
  return field.secure || passwords.contains(field.id) || hinted.contains(field.id) || wasSecure.contains(field.id);
}

bool PageSecrets::showing(const ElementIDs& wasSecure) const {
  const auto shows = [&](const Element& f) {
    return !f.secure && f.value && !f.value->empty() && secret(f, wasSecure);
  };
  return std::any_of(fields.begin(), fields.end(), shows) || std::any_of(treeFields.begin(), treeFields.end(), shows);
}

std::string PageSecrets::judged(const ElementIDs& wasSecure) const {
  std::string out = complete ? "complete\n" : "incomplete\n";
  // Boxes to a whole pixel: a field that moved may have been anywhere at the screenshot's moment.
  const auto box = [](const Rect& r) {
    return std::to_string(std::round(r.x)) + "," + std::to_string(std::round(r.y)) + "," +
           std::to_string(std::round(r.w)) + "," + std::to_string(std::round(r.h));
  };
  for (const Element& f : fields) {
    if (!secret(f, wasSecure)) continue;
    out += f.id + (f.secure ? " secure " : " plain ") + (hinted.contains(f.id) ? "hinted " : "") +
           (f.value && !f.value->empty() ? "filled " : "empty ") + box(f.frame) + "\n";
  }
  for (const auto& [id, at] : std::map(masked.begin(), masked.end())) out += id + " dotted " + box(at) + "\n";
  return out;
}

std::vector<Rect> PageSecrets::covered(const ElementIDs& wasSecure) const {
  std::vector<Rect> boxes;
  for (const Element& f : fields) {
    if (f.secure || passwords.contains(f.id) || wasSecure.contains(f.id)) boxes.push_back(f.frame);
  }
  for (const auto& [id, at] : masked) boxes.push_back(at);
  return boxes;
}

void PageSecrets::guard(Screen& screen, const ElementIDs& wasSecure) const {
  ElementIDs guarded;
  for (const auto* list : {&fields, &treeFields}) {
    for (const Element& field : *list) {
      if (secret(field, wasSecure)) guarded.insert(field.id);
    }
  }
  for (const Element& field : PasswordGuard::passwordFields(screen.elements, wasSecure)) guarded.insert(field.id);
  const auto inside = [&](const Element& e) {
    auto it = fieldsAbove.find(e.id);
    const auto guardedID = [&](const std::string& id) { return guarded.contains(id); };
    return masked.contains(e.id) ||
           (it != fieldsAbove.end() && std::any_of(it->second.begin(), it->second.end(), guardedID));
  };
  std::erase_if(screen.elements, [&](Element& e) {
    if (guarded.contains(e.id)) e.value.reset();
    if (!inside(e)) return false;
    e.label.clear();
    e.value.reset();
    return pageRoles::worded().contains(e.role);
  });
  if (showing(wasSecure)) PasswordGuard::withhold(screen);
  else if (!complete) screen.image.reset();
}

}  // namespace vesk
