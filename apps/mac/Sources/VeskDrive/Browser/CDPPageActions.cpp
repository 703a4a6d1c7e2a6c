// Acting on a page: pressing, hovering, typing, keys, scrolling and navigating; choosing an option
// of a dropdown; filling a file input.
#include <array>
#include <charconv>
#include <cmath>
#include <set>

#include "Base/Text.hpp"
#include "VeskDrive/Browser/CDPPage.hpp"
#include "VeskDrive/Browser/DevToolsResults.hpp"
#include "VeskDrive/Browser/PageRoles.hpp"
#include "VeskReach/Protocol.hpp"

namespace vesk {
namespace {

using namespace devtools;

// The backend node id of an element id: the id without its first character, a decimal whole
// number with an optional sign; none for anything else.
std::optional<int64_t> backendNodeID(std::string_view id) {
  if (id.empty()) return std::nullopt;
  std::string_view rest = id.substr(1);
  if (rest.starts_with('+')) rest.remove_prefix(1);
  if (rest.empty() || rest.starts_with('+')) return std::nullopt;
  int64_t number = 0;
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), number);
  if (error != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
  return number;
}

const Element& elementWithID(const Screen& before, const std::string& id) {
  for (const Element& e : before.elements) {
    if (e.id == id) return e;
  }
  throw VerbError(Why::notFound, "no element " + id + " on the last look");
}

JSONValue atPoint(std::string_view type, Point at) {
  return JSONValue::object({{"type", type}, {"x", at.x}, {"y", at.y}});
}

// The first content quad of a node as its eight numbers, when the page gives one.
std::optional<std::array<double, 8>> firstQuad(const JSONValue& result) {
  const JSONArray& quads = arrayAt(result, "quads");
  if (quads.empty() || !quads.front().asArray()) return std::nullopt;
  std::array<double, 8> q{};
  size_t n = 0;
  for (const JSONValue& v : *quads.front().asArray()) {
    const std::optional<double> number = v.asDouble();
    if (!number) continue;
    if (n == 8) return std::nullopt;
    q[n++] = *number;
  }
  if (n != 8) return std::nullopt;
  return q;
}

// Whether the quad is less than one CSS pixel wide or high.
bool tooSmall(const std::array<double, 8>& q) {
  const auto extent = [&](size_t first) {
    const std::array<double, 4> v{q[first], q[first + 2], q[first + 4], q[first + 6]};
    return *std::max_element(v.begin(), v.end()) - *std::min_element(v.begin(), v.end());
  };
  return extent(0) < 1 || extent(1) < 1;
}

// The node tree of a DOM snapshot's document, as the page is drawn (a shadow tree in place of
// its host's children): backend node ids, parent positions, names, and which nodes belong to a
// shadow tree.
struct NodeTree {
  NodeTree(const JSONValue& snapshot, const JSONValue& document)
      : strings(snapshot),
        ids(wholeNumbers(arrayAt(document["nodes"], "backendNodeId"))),
        parents(wholeNumbers(arrayAt(document["nodes"], "parentIndex"))),
        names(wholeNumbers(arrayAt(document["nodes"], "nodeName"))),
        inShadow(ids.size(), false) {
    const JSONValue* shadow = document["nodes"] ? (*document["nodes"])["shadowRootType"] : nullptr;
    for (const int64_t i : wholeNumbers(arrayAt(shadow, "index"))) {
      if (i >= 0 && static_cast<uint64_t>(i) < inShadow.size()) inShadow[static_cast<size_t>(i)] = true;
    }
  }

  // The first position of a backend node id.
  std::optional<size_t> find(int64_t backendID) const {
    const auto found = std::find(ids.begin(), ids.end(), backendID);
    return found == ids.end() ? std::nullopt : std::optional(static_cast<size_t>(found - ids.begin()));
  }
  // Whether the node at `i` has this name ("iframe", "#text"), in any letter case.
  bool named(size_t i, std::string_view lower) const {
    const std::string* name = i < names.size() ? strings[names[i]] : nullptr;
    return name && equalsIgnoringCase(*name, lower);
  }
  // `i` and the positions of its parents, nearest first; a chain that loops ends after as many
  // steps as there are nodes.
  std::vector<size_t> ancestry(size_t i) const {
    std::vector<size_t> chain;
    for (int64_t j = static_cast<int64_t>(i); j >= 0 && static_cast<size_t>(j) < parents.size() &&
                                              chain.size() <= parents.size();
         j = parents[static_cast<size_t>(j)]) {
      chain.push_back(static_cast<size_t>(j));
    }
    return chain;
  }

  StringTable strings;
  std::vector<int64_t> ids;
  std::vector<int64_t> parents;
  std::vector<int64_t> names;
  std::vector<bool> inShadow;
};

// Whether a hit that is not inside `node` still lands on it: the browser gives the element of a
// text (a text is never the node under a point), and the host of a shadow tree for a point on
// that tree's slotted label, so a hit on the text's own element or on a host whose shadow tree
// holds the node counts as inside.
bool holds(const NodeTree& tree, int64_t node, int64_t hit) {
  const std::optional<size_t> k = tree.find(node);
  if (!k) return false;
  const std::vector<size_t> chain = tree.ancestry(*k);
  if (tree.named(*k, "#text") && chain.size() > 1 && tree.ids[chain[1]] == hit) return true;
  if (!tree.inShadow[*k]) return false;
  // The host is the first of its parents outside shadow trees.
  const auto host = std::find_if(chain.begin(), chain.end(), [&](size_t j) { return !tree.inShadow[j]; });
  return host != chain.end() && tree.ids[*host] == hit;
}

// Lowercased, white space collapsed: the form in which option labels are matched.
std::string normalForm(std::string_view text) { return text::lowercase(text::collapseWhitespace(text)); }

std::string joined(const std::vector<std::string>& labels, size_t count) {
  std::string text;
  for (size_t k = 0; k < std::min(count, labels.size()); ++k) text += (k ? " | " : "") + labels[k];
  return text;
}

// The dropdown an action on `target` means: an element of `before` that has options.
const Element& dropdown(const std::optional<Target>& target, const Screen& before) {
  if (!target) throw failed("not_a_dropdown");
  if (const Target::Id* id = target->as<Target::Id>()) {
    const Element& element = elementWithID(before, id->id);
    if (!element.options) throw failed("not_a_dropdown");
    return element;
  }
  const Point p = *target->as<Point>();
  const Element* best = nullptr;
  for (const Element& e : before.elements) {
    if (e.options && e.frame.contains(p) && (!best || e.frame.area() < best->frame.area())) best = &e;
  }
  if (!best) throw failed("not_a_dropdown");
  return *best;
}

// The one option label that `wanted` names: equal, then a prefix, then contained.
std::string chosenOption(const std::vector<std::string>& labels, const std::string& option) {
  const std::string wanted = normalForm(option);
  const std::array<bool (*)(const std::string&, const std::string&), 3> rules{
      [](const std::string& label, const std::string& w) { return label == w; },
      [](const std::string& label, const std::string& w) { return label.starts_with(w); },
      [](const std::string& label, const std::string& w) { return label.find(w) != std::string::npos; }};
  for (const auto& rule : rules) {
    std::vector<std::string> matches;
    for (const std::string& label : labels) {
      if (rule(normalForm(label), wanted)) matches.push_back(label);
    }
    if (matches.size() == 1) return matches.front();
    if (matches.size() > 1) throw failed(text::graphemePrefix("ambiguous: " + joined(matches, 8), 280));
  }
  throw failed(text::graphemePrefix("no_option: " + joined(labels, 20), 280));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Acting

// Where an act aims: the element named (for id targets), the point in viewport CSS pixels, and
// the element's content quad when the page gave one; with the page's password fields and the
// look's scale as they were when the act began.
struct CDPPage::Aim {
  const Element* element = nullptr;
  std::optional<Point> point;
  std::optional<int64_t> node;
  std::optional<std::array<double, 8>> quad;
  ElementIDs secure;
  double scale = 1;
};

Screen CDPPage::act(const std::optional<Target>& target, const Action& action, const CancelToken& token) {
  Screen after = actAlone(target, action, token);
  tellDialogs(after);  // those the action raised, answered on its way
  return after;
}

Screen CDPPage::actAlone(const std::optional<Target>& target, const Action& action, const CancelToken& token) {
  if (auto answered = answerDialog(action, token)) return std::move(*answered);
  std::optional<Screen> last = this->last();
  const Screen before = last ? std::move(*last) : look(false);
  if (const auto* select = action.as<Action::Select>()) return selectOption(target, select->option, before, token);
  if (const auto* upload = action.as<Action::Upload>()) {
    return uploadFile(target, upload->url, upload->name, before, token);
  }
  const Aim aim = aimAt(target, before);
  refuseUnreachable(action, aim);
  apply(target, action, aim, before, token);
  settle(token);
  Screen after = look(false);
  const bool downloaded = takeDownload && takeDownload();
  after.effect = downloaded ? "download" : effect(before, after, action.as<Action::Navigate>() != nullptr);
  return after;
}

CDPPage::Aim CDPPage::aimAt(const std::optional<Target>& target, const Screen& before) const {
  Aim aim;
  {
    std::lock_guard lock(mutex_);
    aim.secure = wasSecure_;
    aim.scale = scale_;
  }
  if (!target) return aim;
  if (const Point* p = target->as<Point>()) {
    aim.point = Point{p->x / aim.scale, p->y / aim.scale};
    return aim;
  }
  aim.element = &elementWithID(before, target->as<Target::Id>()->id);
  const Rect& f = aim.element->frame;
  aim.point = Point{(f.x + f.w * 0.5) / aim.scale, (f.y + f.h * 0.5) / aim.scale};
  aim.node = backendNodeID(aim.element->id);
  if (aim.node) aimAtQuad(aim);
  return aim;
}

void CDPPage::aimAtQuad(Aim& aim) const {
  const JSONValue node = JSONValue::object({{"backendNodeId", *aim.node}});
  try {
    call("DOM.scrollIntoViewIfNeeded", node);
  } catch (const std::exception&) {
    // The element may already be in view, or not scrollable: the click goes ahead.
  }
  try {
    aim.quad = firstQuad(call("DOM.getContentQuads", node));
  } catch (const std::exception&) {
    // No quad: the frame's centre stands in, without the size and cover checks.
  }
  if (aim.quad) {
    const std::array<double, 8>& q = *aim.quad;
    aim.point = Point{(q[0] + q[2] + q[4] + q[6]) / 4, (q[1] + q[3] + q[5] + q[7]) / 4};
  }
}

void CDPPage::refuseUnreachable(const Action& action, const Aim& aim) const {
  const bool typing = action.as<Action::Type>() != nullptr;
  const bool pressing = action.as<Action::Press>() != nullptr;
  if ((typing || pressing) && aim.quad) {
    if (tooSmall(*aim.quad)) throw failed("no_size");
    if (covered(*aim.node, *aim.point)) throw failed("covered");
  }
}

void CDPPage::apply(const std::optional<Target>& target, const Action& action, const Aim& aim, const Screen& before,
                    const CancelToken& token) {
  if (const auto* type = action.as<Action::Type>()) {
    if (target) refuseReveal(*target, aim, before);  // typing at a target clicks it first
    typeAt(target, aim, type->text, token);
  } else if (const auto* key = action.as<Action::Key>()) {
    if (aim.node) focus(*aim.node);  // the key goes to the target, not to what had the focus
    this->key(key->key);
  } else if (const auto* scroll = action.as<Action::Scroll>()) {
    const Point at = target ? *aim.point
                            : Point{static_cast<double>(before.width) / aim.scale * 0.5,
                                    static_cast<double>(before.height) / aim.scale * 0.5};
    scrollAt(at, *scroll);
  } else if (const auto* navigate = action.as<Action::Navigate>()) {
    call("Page.navigate", JSONValue::object({{"url", navigate->url}}));
  } else if (action.as<Action::Press>()) {
    pressAt(target, aim, before);
  } else {
    if (!target) throw failed("hover needs a target");
    call("Input.dispatchMouseEvent", atPoint("mouseMoved", *aim.point));
  }
}

void CDPPage::typeAt(const std::optional<Target>& target, const Aim& aim, const std::string& text,
                     const CancelToken& token) {
  // A field takes the focus first; a picker field is not clicked, since a click at its centre
  // would choose a part of it (the year of a date).
  const bool field = aim.element && (aim.element->isField() || pageRoles::pickerFields().contains(aim.element->role));
  const bool focused = field && aim.node && focus(*aim.node);
  if (target && !(focused && pageRoles::pickerFields().contains(aim.element->role))) click(*aim.point);
  typeText(text, token);
}

void CDPPage::scrollAt(Point at, const Action::Scroll& scroll) const {
  const double px = scroll.px;
  const auto [dx, dy] = scroll.direction == "down"    ? std::pair(0.0, px)
                        : scroll.direction == "up"    ? std::pair(0.0, -px)
                        : scroll.direction == "right" ? std::pair(px, 0.0)
                                                      : std::pair(-px, 0.0);
  JSONValue wheel = atPoint("mouseWheel", at);
  wheel.asObject()->set("deltaX", dx);
  wheel.asObject()->set("deltaY", dy);
  call("Input.dispatchMouseEvent", std::move(wheel));
}

void CDPPage::pressAt(const std::optional<Target>& target, const Aim& aim, const Screen& before) const {
  if (!target) throw failed("press needs a target");
  refuseReveal(*target, aim, before);
  click(*aim.point);
}

void CDPPage::refuseReveal(const Target& target, const Aim& aim, const Screen& before) const {
  const std::optional<Point> imagePoint = target.as<Point>() ? std::optional(*target.as<Point>()) : std::nullopt;
  // The point clicked on an element is judged too: for one that draws no box of its own it is
  // where the first thing it holds is drawn, not the middle of its frame.
  const bool field = aim.element && (aim.element->secure || Element::isFieldRole(aim.element->role));
  const std::optional<Point> clicked =
      aim.element && !field && aim.point ? std::optional(Point{aim.point->x * aim.scale, aim.point->y * aim.scale})
                                         : std::nullopt;
  if (PasswordGuard::reveals(aim.element, imagePoint, before.elements, aim.secure) ||
      (clicked && PasswordGuard::reveals(nullptr, clicked, before.elements, aim.secure))) {
    throw VerbError(Why::locked, "reveals_password");
  }
}

std::optional<Screen> CDPPage::answerDialog(const Action& action, const CancelToken& token) {
  std::optional<VerbError> refusal = dialogRefusal();
  if (!refusal) return std::nullopt;
  bool prompt = false;
  {
    std::lock_guard lock(mutex_);
    prompt = dialogIsPrompt_;
  }
  JSONValue answer;
  const auto* key = action.as<Action::Key>();
  const auto* type = action.as<Action::Type>();
  if (key && (key->key == "Enter" || key->key == "Escape")) {
    answer = JSONValue::object({{"accept", key->key == "Enter"}});
  } else if (type && prompt) {
    answer = JSONValue::object({{"accept", true}, {"promptText", type->text}});
  } else {
    throw *refusal;
  }
  call("Page.handleJavaScriptDialog", std::move(answer));
  dialogClosed();
  settle(token);
  Screen after = look(false);
  after.effect = "changed";  // the dialog went away, whatever the page did next
  return after;
}

Point CDPPage::pageOffset() const {
  try {
    const JSONValue metrics = call("Page.getLayoutMetrics", JSONValue::object());
    const JSONValue* viewport = metrics["cssVisualViewport"];
    return Point{numberAt(viewport, "pageX").value_or(0), numberAt(viewport, "pageY").value_or(0)};
  } catch (const std::exception&) {
    return Point{0, 0};  // read as no scrolling: at worst the check looks at the wrong place
  }
}

bool CDPPage::covered(int64_t node, Point at) const {
  const Point offset = pageOffset();
  std::optional<int64_t> hit;
  JSONValue snapshot;
  try {
    const JSONValue location = call("DOM.getNodeForLocation", JSONValue::object({{"x", std::round(offset.x + at.x)},
                                                                                 {"y", std::round(offset.y + at.y)}}));
    hit = wholeAt(location, "backendNodeId");
    if (!hit || *hit == node) return false;
    snapshot = call("DOMSnapshot.captureSnapshot", JSONValue::object({{"computedStyles", JSONValue::array()}}));
  } catch (const std::exception&) {
    return false;  // without an answer the click is not held back
  }
  const JSONArray& documents = arrayAt(snapshot, "documents");
  if (documents.empty()) return false;
  const NodeTree tree(snapshot, documents.front());
  if (tree.ids.empty() || tree.parents.size() != tree.ids.size()) return false;
  const std::optional<size_t> i = tree.find(*hit);
  if (!i) return false;
  if (tree.named(*i, "iframe")) return false;
  // Up the parents from the hit.
  for (const size_t j : tree.ancestry(*i)) {
    if (tree.ids[j] == node) return false;
  }
  return !holds(tree, node, *hit);
}

bool CDPPage::focus(int64_t node) const {
  try {
    call("DOM.focus", JSONValue::object({{"backendNodeId", node}}));
    return true;
  } catch (const VerbError&) {
    return false;  // not focusable: the key or the text goes where the focus is
  }
}

void CDPPage::click(Point at) const {
  call("Input.dispatchMouseEvent", atPoint("mouseMoved", at));
  for (const char* type : {"mousePressed", "mouseReleased"}) {
    JSONValue event = atPoint(type, at);
    event.asObject()->set("button", "left");
    event.asObject()->set("clickCount", 1);
    call("Input.dispatchMouseEvent", std::move(event));
  }
}

// ---------------------------------------------------------------------------------------------
// Choosing an option

Screen CDPPage::selectOption(const std::optional<Target>& target, const std::string& option, const Screen& before,
                             const CancelToken& token) {
  const Element& box = dropdown(target, before);
  const std::string chosen = chosenOption(*box.options, option);
  if (normalForm(box.value.value_or("")) != normalForm(chosen)) {
    if (!box.focused) {
      if (const std::optional<int64_t> node = backendNodeID(box.id)) {
        const JSONValue params = JSONValue::object({{"backendNodeId", *node}});
        try {
          call("DOM.scrollIntoViewIfNeeded", params);
        } catch (const std::exception&) {
          // Focusing does not need the dropdown in view.
        }
        call("DOM.focus", params);
      }
    }
    // The browser selects by type-ahead only after a second of quiet since the last typing.
    const std::optional<MonoTime> typed = lastTypedAt();
    const Duration quiet = std::chrono::milliseconds(1100);
    if (typed && clock_->now() - *typed < quiet) pause(quiet - (clock_->now() - *typed), token);
    typeText(chosen, token);
  }
  settle(token);
  Screen after = look(false);
  std::optional<std::string> holds;
  for (const Element& e : after.elements) {
    if (e.id == box.id) holds = e.value.value_or("");
  }
  if (!holds || normalForm(*holds) != normalForm(chosen)) {
    throw failed(text::graphemePrefix("didnt_take: it holds \"" + holds.value_or("") + "\"", 120));
  }
  after.effect = effect(before, after, false);
  after.selected = chosen;
  return after;
}

// ---------------------------------------------------------------------------------------------
// File inputs

std::vector<int64_t> CDPPage::fileInputs(const JSONValue& snapshot) {
  std::vector<int64_t> inputs;
  const JSONArray& documents = arrayAt(snapshot, "documents");
  if (documents.empty()) return inputs;
  const JSONValue* nodes = documents.front()["nodes"];
  const StringTable strings(snapshot);
  const std::vector<int64_t> ids = wholeNumbers(arrayAt(nodes, "backendNodeId"));
  const std::vector<int64_t> names = wholeNumbers(arrayAt(nodes, "nodeName"));
  const std::vector<const JSONArray*> attributes = arrays(arrayAt(nodes, "attributes"));
  for (size_t i = 0; i < std::min({ids.size(), names.size(), attributes.size()}); ++i) {
    const std::string* name = strings[names[i]];
    if (name && equalsIgnoringCase(*name, "input") &&
        hasAttribute(wholeNumbers(*attributes[i]), strings, "type", "file")) {
      inputs.push_back(ids[i]);
    }
  }
  return inputs;
}

Screen CDPPage::uploadFile(const std::optional<Target>& target, const std::string& url, const std::string& name,
                           const Screen& before, const CancelToken& token) {
  const std::vector<int64_t> inputs =
      fileInputs(call("DOMSnapshot.captureSnapshot", JSONValue::object({{"computedStyles", JSONValue::array()}})));
  const auto isInput = [&](std::optional<int64_t> node) {
    return node && std::find(inputs.begin(), inputs.end(), *node) != inputs.end();
  };
  std::optional<int64_t> input;
  if (const Target::Id* id = target ? target->as<Target::Id>() : nullptr) {
    if (isInput(backendNodeID(id->id))) input = backendNodeID(id->id);
  } else if (const Point* p = target ? target->as<Point>() : nullptr) {
    const double scale = this->scale();
    const Point offset = pageOffset();
    try {
      const JSONValue location = call("DOM.getNodeForLocation",
                                      JSONValue::object({{"x", std::round(p->x / scale + offset.x)},
                                                         {"y", std::round(p->y / scale + offset.y)}}));
      if (isInput(wholeAt(location, "backendNodeId"))) input = wholeAt(location, "backendNodeId");
    } catch (const std::exception&) {
      // Nothing at that point: the page's only file input, if it has one, is meant.
    }
  }
  if (!input) {
    if (inputs.empty()) throw failed("no_file_field");
    if (inputs.size() > 1) throw failed("which_file_field");
    input = inputs.front();
  }
  if (!fetchUpload) throw failed("file_unavailable");
  const std::string path = fetchUpload(url, name);
  call("DOM.setFileInputFiles", JSONValue::object({{"files", JSONValue::array({path})}, {"backendNodeId", *input}}));
  settle(token);
  Screen after = look(false);
  after.effect = effect(before, after, false);
  return after;
}

}  // namespace vesk
