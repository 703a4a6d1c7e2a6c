// The page object and its look.
#include "VeskDrive/Browser/CDPPage.hpp"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <set>
#include <unordered_set>
#include <utility>

#include "Base/Text.hpp"
#include "Platform/Desktop/JPEG.hpp"
#include "Platform/Desktop/PNG.hpp"
#include "Platform/Encoding.hpp"
#include "Platform/URL.hpp"
#include "VeskReach/Files/Hashing.hpp"
#include "VeskDrive/Browser/DevToolsResults.hpp"
#include "VeskDrive/Browser/ExtSchema.hpp"
#include "VeskDrive/Browser/PageRoles.hpp"

namespace vesk {
namespace {

using namespace devtools;

// What the first document of a DOM snapshot says about each backend node: its frame in image
// pixels, and whether it is a password input.
struct Layout {
  std::unordered_map<int64_t, Rect> frames;
  std::unordered_map<int64_t, bool> passwords;
  std::unordered_map<int64_t, std::string> inputValues;  // the text value of each input
};

// The snapshot's text values of inputs ("inputValue": node positions and string indexes).
void readInputValues(const JSONValue* nodes, const std::vector<int64_t>& backendIDs, const StringTable& strings,
                     Layout& layout) {
  const JSONValue* rare = nodes ? (*nodes)["inputValue"] : nullptr;
  const std::vector<int64_t> index = wholeNumbers(arrayAt(rare, "index"));
  const std::vector<int64_t> value = wholeNumbers(arrayAt(rare, "value"));
  for (size_t k = 0; k < std::min(index.size(), value.size()); ++k) {
    const std::string* text = strings[value[k]];
    if (text && index[k] >= 0 && static_cast<uint64_t>(index[k]) < backendIDs.size()) {
      layout.inputValues[backendIDs[static_cast<size_t>(index[k])]] = *text;
    }
  }
}

Layout layoutOf(const JSONValue& snapshot, double pageX, double pageY, double scale, double deviceScale) {
  Layout layout;
  const JSONArray& documents = arrayAt(snapshot, "documents");
  if (documents.empty()) return layout;
  const JSONValue& document = documents.front();
  const StringTable strings(snapshot);
  const JSONValue* nodes = document["nodes"];
  const std::vector<int64_t> backendIDs = wholeNumbers(arrayAt(nodes, "backendNodeId"));
  const std::vector<const JSONArray*> attributes = arrays(arrayAt(nodes, "attributes"));
  for (size_t i = 0; i < std::min(backendIDs.size(), attributes.size()); ++i) {
    if (hasAttribute(wholeNumbers(*attributes[i]), strings, "type", "password")) layout.passwords[backendIDs[i]] = true;
  }
  readInputValues(nodes, backendIDs, strings, layout);

  const JSONValue* boxes = document["layout"];
  if (!boxes) return layout;
  const std::vector<int64_t> nodeIndex = wholeNumbers(arrayAt(*boxes, "nodeIndex"));
  const std::vector<const JSONArray*> bounds = arrays(arrayAt(*boxes, "bounds"));
  const double d = std::max(deviceScale, 0.1);
  for (size_t j = 0; j < std::min(nodeIndex.size(), bounds.size()); ++j) {
    const int64_t node = nodeIndex[j];
    if (node < 0 || static_cast<uint64_t>(node) >= backendIDs.size()) continue;
    std::vector<double> box;
    for (const JSONValue& v : *bounds[j]) {
      if (auto n = v.asDouble()) box.push_back(*n);
    }
    if (box.size() != 4) continue;
    layout.frames[backendIDs[static_cast<size_t>(node)]] =
        Rect{(box[0] / d - pageX) * scale, (box[1] / d - pageY) * scale, box[2] / d * scale, box[3] / d * scale};
  }
  return layout;
}

// A number as its shortest decimal text that reads back the same, ".0" after a whole number:
// plain digits at any size (200000.0, never 2e+05). 330 characters hold the longest, 5e-324.
// The browser's accessibility keeps its numbers as 32-bit floats and gives them as doubles (a
// slider at 25.3 comes as 25.299999237060547): a number that is exactly a float is written as
// the shortest text that reads back as that float ("25.3").
std::string numberText(double n) {
  char buffer[400];
  char* const end = buffer + sizeof buffer;
  const bool single = std::isfinite(n) && std::fabs(n) <= std::numeric_limits<float>::max() &&
                      static_cast<double>(static_cast<float>(n)) == n;
  const auto result = single ? std::to_chars(buffer, end, static_cast<float>(n), std::chars_format::fixed)
                             : std::to_chars(buffer, end, n, std::chars_format::fixed);
  std::string text(buffer, result.ptr);
  if (std::isfinite(n) && text.find('.') == std::string::npos) text += ".0";
  return text;
}

std::string cut(std::string_view text, size_t characters) {
  // A text of no more bytes than the limit has no more characters either.
  return text.size() <= characters ? std::string(text) : text::graphemePrefix(text, characters);
}

// The properties of an accessibility node by name: the "value" of each entry's "value" object.
std::unordered_map<std::string_view, const JSONValue*> propertiesOf(const JSONValue& node) {
  std::unordered_map<std::string_view, const JSONValue*> properties;
  for (const JSONValue& entry : arrayAt(node, "properties")) {
    const std::string* name = stringAt(entry, "name");
    if (!name) continue;
    const JSONValue* value = entry["value"];
    properties[*name] = value ? value->operator[]("value") : nullptr;
  }
  return properties;
}

bool isTrue(const std::unordered_map<std::string_view, const JSONValue*>& properties, std::string_view name) {
  auto it = properties.find(name);
  return it != properties.end() && it->second && it->second->asBool() == true;
}

const std::set<std::string, std::less<>>& checkable() {
  static const std::set<std::string, std::less<>> roles{"checkbox", "radio", "switch", "menuitemcheckbox",
                                                        "menuitemradio"};
  return roles;
}

std::optional<std::string> checkedState(const std::unordered_map<std::string_view, const JSONValue*>& properties) {
  auto it = properties.find("checked");
  const std::string* state = it != properties.end() && it->second ? it->second->asString() : nullptr;
  if (state && (*state == "true" || *state == "false" || *state == "mixed")) return *state;
  return std::nullopt;
}

std::optional<std::string> valueOf(const JSONValue& node, std::string_view role, int64_t backendID,
                                   const Layout& layout) {
  if (pageRoles::pickerFields().contains(role)) {
    auto found = layout.inputValues.find(backendID);
    if (found != layout.inputValues.end()) return cut(found->second, CDPPage::maxValue);
  }
  const JSONValue* holder = node["value"];
  const JSONValue* value = holder ? (*holder)["value"] : nullptr;
  if (!value) return std::nullopt;
  if (const std::string* s = value->asString()) return cut(*s, CDPPage::maxValue);
  if (auto n = value->asDouble()) return cut(numberText(*n), CDPPage::maxValue);
  return std::nullopt;
}

// The states of an element that its look id and text do not show, as "<id>:name=value,...;".
void addStates(std::string_view id, const std::unordered_map<std::string_view, const JSONValue*>& properties,
               std::string& states) {
  const size_t start = states.size();
  for (std::string_view name : {"checked", "selected", "expanded", "pressed"}) {
    auto it = properties.find(name);
    if (it == properties.end() || !it->second) continue;
    states += states.size() == start ? std::string(id) + ":" : ",";
    states += std::string(name) + "=" + it->second->write();
  }
  if (states.size() != start) states += ";";
}

// The box around the boxes of the nodes that `node` holds, each taken from its own layout box, or
// from what it holds in turn when it has none; nothing when none of them draws one.
std::optional<Rect> heldFrame(const JSONValue& node, const Layout& layout, const CDPPage::NodeTable& table,
                              int depth) {
  constexpr int deepest = 8;  // also ends a tree whose children loop
  std::optional<Rect> box;
  for (const JSONValue& child : arrayAt(node, "childIds")) {
    const std::string* id = child.asString();
    const auto found = id && depth < deepest ? table.find(*id) : table.end();
    if (found == table.end()) continue;
    const std::optional<int64_t> backend = wholeAt(*found->second, "backendDOMNodeId");
    const auto own = backend ? layout.frames.find(*backend) : layout.frames.end();
    std::optional<Rect> part = own != layout.frames.end() ? std::optional(own->second)
                                                           : heldFrame(*found->second, layout, table, depth + 1);
    if (!part || !(part->w > 0 && part->h > 0)) continue;
    if (box) {
      const double right = std::max(box->x + box->w, part->x + part->w);
      const double bottom = std::max(box->y + box->h, part->y + part->h);
      box->x = std::min(box->x, part->x);
      box->y = std::min(box->y, part->y);
      box->w = right - box->x;
      box->h = bottom - box->y;
    } else {
      box = part;
    }
  }
  return box;
}

// One accessibility node as an element of the look, or nothing when it gives none; its states
// are added to `states`.
std::optional<Element> elementOf(const JSONValue& node, const Layout& layout, const CDPPage::NodeTable& table,
                                 double imageW, double imageH, std::string& states) {
  const JSONValue* ignored = node["ignored"];
  if (ignored && ignored->asBool() == true) return std::nullopt;
  const std::string* role = innerString(node, "role");
  const std::optional<int64_t> backend = wholeAt(node, "backendDOMNodeId");
  if (!role || !backend) return std::nullopt;
  const int64_t backendID = *backend;
  const bool isWorded = pageRoles::worded().contains(*role);
  if (!isWorded && !pageRoles::pressable().contains(*role) && !pageRoles::pickerFields().contains(*role)) {
    return std::nullopt;
  }

  auto frame = layout.frames.find(backendID);
  std::optional<Rect> held;
  if (frame == layout.frames.end()) {
    // A pressable node that draws no box of its own (display: contents) is where what it holds is.
    if (isWorded || !(held = heldFrame(node, layout, table, 0))) return std::nullopt;
  }
  const Rect& r = held ? *held : frame->second;
  if (!(r.w > 0 && r.h > 0 && r.x < imageW && r.x + r.w > 0 && r.y < imageH && r.y + r.h > 0)) return std::nullopt;

  const std::string* name = innerString(node, "name");
  std::string label = name ? cut(*name, CDPPage::maxLabel) : std::string();
  if (isWorded && label.empty()) return std::nullopt;

  const auto properties = propertiesOf(node);
  addStates("n" + std::to_string(backendID), properties, states);
  std::optional<std::vector<std::string>> options;
  if (*role == "combobox") {
    if (auto found = CDPPage::options(node, table); !found.empty()) options = std::move(found);
  }
  return Element{
      .id = "n" + std::to_string(backendID),
      .role = *role,
      .label = std::move(label),
      .value = valueOf(node, *role, backendID, layout),
      .frame = r,
      .enabled = !isTrue(properties, "disabled"),
      .secure = layout.passwords.contains(backendID),
      .focused = isTrue(properties, "focused"),
      .options = std::move(options),
      .checked = checkable().contains(*role) ? checkedState(properties) : std::nullopt,
  };
}

void visitOptions(const JSONValue& childIDs, int depth, const CDPPage::NodeTable& nodes,
                  std::vector<std::string>& labels) {
  const JSONArray* ids = childIDs.asArray();
  if (!ids) return;
  for (const JSONValue& id : *ids) {
    const std::string* key = id.asString();
    if (!key || depth > 4 || labels.size() >= CDPPage::maxOptions || nodes.empty()) continue;
    auto found = nodes.find(*key);
    if (found == nodes.end()) continue;
    const JSONValue& node = *found->second;
    const std::string* role = innerString(node, "role");
    if (role && *role == "option") {
      const std::string* name = innerString(node, "name");
      const std::string label = text::collapseWhitespace(name ? *name : std::string());
      if (!label.empty()) labels.push_back(cut(label, CDPPage::maxOptionLabel));
    } else if (const JSONValue* children = node["childIds"]) {
      visitOptions(*children, depth + 1, nodes, labels);
    }
  }
}

// The accessibility nodes in reading order: the tree's depth-first order from each root (a node
// without a known parent), children in the order of their parent's "childIds". The browser gives
// the nodes breadth-first, so the array's own order puts a line's count and words far apart.
// Nodes no root reaches (a parent that does not list them, a loop) follow in the array's order.
std::vector<const JSONValue*> readingOrder(const JSONArray& nodes, const CDPPage::NodeTable& table) {
  std::vector<const JSONValue*> order;
  order.reserve(nodes.size());
  std::unordered_set<const JSONValue*> visited;
  std::vector<const JSONValue*> stack;
  const auto walkFrom = [&](const JSONValue* root) {
    stack.push_back(root);
    while (!stack.empty()) {
      const JSONValue* node = stack.back();
      stack.pop_back();
      if (!visited.insert(node).second) continue;
      order.push_back(node);
      const JSONArray& children = arrayAt(*node, "childIds");
      for (auto child = children.rbegin(); child != children.rend(); ++child) {
        const std::string* id = child->asString();
        auto found = id ? table.find(*id) : table.end();
        if (found != table.end() && !visited.contains(found->second)) stack.push_back(found->second);
      }
    }
  };
  for (const JSONValue& node : nodes) {
    const std::string* parent = stringAt(node, "parentId");
    if (!parent || !table.contains(*parent)) walkFrom(&node);
  }
  for (const JSONValue& node : nodes) walkFrom(&node);
  return order;
}

// Fills `box` (look coordinates, `k` image pixels each) with grey, and a little around it for the
// edges of what was drawn there; every image pixel the box touches is filled.
void fill(platform::RGBImage& image, const Rect& box, double k) {
  constexpr double margin = 2;
  const auto at = [&](double v, int size) { return static_cast<int>(std::clamp(v, 0.0, static_cast<double>(size))); };
  const int x0 = at(std::floor((box.x - margin) * k), image.width);
  const int x1 = at(std::ceil((box.x + box.w + margin) * k), image.width);
  const int y0 = at(std::floor((box.y - margin) * k), image.height);
  const int y1 = at(std::ceil((box.y + box.h + margin) * k), image.height);
  for (int y = y0; y < y1 && x0 < x1; ++y) {
    const size_t row = (static_cast<size_t>(y) * static_cast<size_t>(image.width) + static_cast<size_t>(x0)) * 3;
    std::fill_n(image.pixels.begin() + static_cast<std::ptrdiff_t>(row), (x1 - x0) * 3, '\xc0');
  }
}

// Covers `boxes` (look coordinates of a look `width` across) of the encoded picture: what they
// showed at the screenshot's moment never leaves. False when the picture could not be read or
// written again, or a box is no place.
bool coverBoxes(std::string& picture, bool png, int64_t width, const std::vector<Rect>& boxes) {
  if (boxes.empty()) return true;
  std::optional<platform::RGBImage> image = png ? platform::decodePNG(picture) : platform::decodeJPEG(picture);
  if (!image) return false;
  const double k = width > 0 ? image->width / static_cast<double>(width) : 1.0;
  for (const Rect& box : boxes) {
    if (!std::isfinite(box.x) || !std::isfinite(box.y) || !std::isfinite(box.w) || !std::isfinite(box.h)) return false;
    fill(*image, box, k);
  }
  std::optional<std::string> encoded = png ? platform::encodePNG(*image) : platform::encodeJPEG(*image, 0.6);
  if (!encoded) return false;
  picture = std::move(*encoded);
  return true;
}

// The address's origin alone ("scheme://host:port/"), or nothing when it has no host.
std::optional<std::string> addressOrigin(std::string_view address) {
  const std::optional<url::Parts> parts = url::parse(address);
  if (!parts || !parts->host) return std::nullopt;
  return parts->scheme + "://" + *parts->host + (parts->port ? ":" + *parts->port : std::string()) + "/";
}

// The url and title of the current entry of a "Page.getNavigationHistory" result.
void readHistory(const JSONValue& history, Screen& screen) {
  const JSONValue* current = history["currentIndex"];
  const int64_t index = current ? current->asInt().value_or(-1) : -1;
  const JSONArray& entries = arrayAt(history, "entries");
  if (index < 0 || static_cast<uint64_t>(index) >= entries.size()) return;
  const JSONValue& entry = entries[static_cast<size_t>(index)];
  if (const std::string* url = stringAt(entry, "url")) screen.url = WebURL::withoutCredentials(*url);
  if (const std::string* title = stringAt(entry, "title")) {
    static constexpr std::string_view product = "Vesk \u00B7 ";
    screen.title = title->starts_with(product) ? title->substr(product.size()) : *title;
  }
}

}  // namespace

CDPPage::CDPPage(Send send, std::shared_ptr<Clock> clock, FetchUpload fetch)
    : fetchUpload(std::move(fetch)), raw_(std::move(send)), clock_(std::move(clock)), random_(std::random_device()()) {
  std::random_device device;
  for (int i = 0; i < 4; ++i) salt_ += std::to_string(device());
}

Future<JSONValue> CDPPage::start(std::string_view method, const JSONValue& params) const {
  // The methods are fixed in this code; one off the list is a programming error, never sent.
  if (!isAllowedCDP(method)) {
    std::fprintf(stderr, "CDPPage: %.*s is not an allowed DevTools method\n", static_cast<int>(method.size()),
                 method.data());
    std::abort();
  }
  try {
    // A showing dialog stops the page: a call would wait for it until the owner's time-out.
    if (method != "Page.handleJavaScriptDialog") {
      if (auto refusal = dialogRefusal()) throw *refusal;
    }
    return raw_(std::string(method), params);
  } catch (...) {
    // Met when waited for, like a call that failed in the browser.
    Promise<JSONValue> failure;
    failure.setException(std::current_exception());
    return failure.future();
  }
}

JSONValue CDPPage::call(std::string_view method, const JSONValue& params) const { return start(method, params).get(); }

void CDPPage::dialogOpened(const JSONValue& params) {
  const std::string* type = stringAt(params, "type");
  const std::string* message = stringAt(params, "message");
  const std::string detail = "dialog: " + (type ? *type : std::string("alert")) + " \"" +
                             cut(message ? *message : std::string(), maxDialogText) + "\"";
  std::lock_guard lock(mutex_);
  dialog_ = detail;
  dialogIsPrompt_ = type && *type == "prompt";
}

void CDPPage::dialogClosed() {
  std::lock_guard lock(mutex_);
  dialog_.reset();
}

std::optional<VerbError> CDPPage::dialogRefusal() const {
  std::lock_guard lock(mutex_);
  if (!dialog_) return std::nullopt;
  return VerbError(Why::failed, *dialog_);
}

void CDPPage::answerDialogItself(const JSONValue& params, CDPPage& teller) {
  const std::string* type = stringAt(params, "type");
  const std::string* message = stringAt(params, "message");
  PageDialog dialog{.type = type ? *type : std::string("alert"),
                    .message = cut(message ? *message : std::string(), maxDialogText)};
  // Only an alert's answer changes nothing whichever is given; every other dialog asks to change
  // something (to go ahead, to leave the page), and is kept from it.
  dialog.accepted = dialog.type == "alert";
  {
    std::lock_guard lock(teller.mutex_);
    ++teller.raised_;
    if (teller.answered_.size() < maxDialogsTold) teller.answered_.push_back(dialog);
  }
  call("Page.handleJavaScriptDialog", JSONValue::object({{"accept", dialog.accepted}}));
}

bool CDPPage::dialogsOverflow() const {
  std::lock_guard lock(mutex_);
  return raised_ >= maxDialogsInARow;
}

void CDPPage::tellDialogs(Screen& answer) {
  std::lock_guard lock(mutex_);
  answer.dialogsMore = raised_ - answered_.size();
  answer.dialogs = std::exchange(answered_, {});
  raised_ = 0;
}

std::optional<VerbError> CDPPage::followEvent(std::string_view method, const JSONValue& params) {
  if (method == "Page.javascriptDialogClosed") dialogClosed();
  if (method != "Page.javascriptDialogOpening") return std::nullopt;
  dialogOpened(params);
  return dialogRefusal();
}

Screen CDPPage::look(bool png) {
  const JSONValue metrics = call("Page.getLayoutMetrics", JSONValue::object());
  static const JSONValue noObject = JSONValue::object();
  const JSONValue* css = metrics["cssVisualViewport"];
  const JSONValue& viewport = css && css->asObject() ? *css : noObject;
  const double pageX = numberAt(viewport, "pageX").value_or(0);
  const double pageY = numberAt(viewport, "pageY").value_or(0);
  // A misbehaving browser or extension may send any number: held to what a viewport can be, so
  // that the look's size below is an integer.
  constexpr double largestViewport = 1'000'000;
  const double cssW = std::clamp(numberAt(viewport, "clientWidth").value_or(lookWidth), 0.0, largestViewport);
  const double cssH = std::clamp(numberAt(viewport, "clientHeight").value_or(800), 0.0, largestViewport);
  const double scale = cssW <= 1 ? 1 : std::min(lookWidth / cssW, 1.0);
  const JSONValue* visual = metrics["visualViewport"];
  double deviceScale = (visual ? numberAt(*visual, "clientWidth") : std::nullopt).value_or(cssW);
  if (cssW > 1) deviceScale /= cssW;
  deviceScale = std::max(deviceScale, 0.1);

  // The clip's scale is in device pixels: divided by the device scale, the image has exactly the
  // look's size on a display of any density.
  JSONObject clip;
  clip.set("x", pageX);
  clip.set("y", pageY);
  clip.set("width", cssW);
  clip.set("height", cssH);
  clip.set("scale", scale / deviceScale);
  JSONObject shot;
  shot.set("format", png ? "png" : "jpeg");
  shot.set("captureBeyondViewport", false);
  shot.set("clip", JSONValue(std::move(clip)));
  if (!png) shot.set("quality", 60);
  const PageViewport view{pageX, pageY, cssW, cssH, scale, deviceScale};
  // The screenshot shows the page at some moment between the guard's two reads: one before it is
  // asked for and one after it came. What the look lists comes from the second.
  // The read before takes only the DOM snapshot: the tree costs ten times as much on a long page.
  const JSONValue snapshotEarlier = startSnapshot().take();
  const PageSecrets earlier =
      PageSecrets::read(JSONValue::object(), snapshotEarlier, view, framesOf(snapshotEarlier, view));
  const JSONValue screenshot = call("Page.captureScreenshot", JSONValue(std::move(shot)));
  // The other three answers do not depend on each other: all are sent before the first is waited
  // for, so the browser works on them together, the snapshot first. They are waited for in the
  // order sent, so the first that failed is the error of the look.
  const Future<JSONValue> snapshotAnswer = startSnapshot();
  const Future<JSONValue> axAnswer = start("Accessibility.getFullAXTree", JSONValue::object());
  const Future<JSONValue> historyAnswer = start("Page.getNavigationHistory", JSONValue::object());
  const JSONValue snapshot = snapshotAnswer.take();
  const JSONValue ax = axAnswer.take();
  std::optional<JSONValue> history;
  try {
    history = historyAnswer.take();
  } catch (const std::exception&) {
    // Tolerated: the look goes without url and title.
  }

  Screen screen;
  if (const std::string* data = stringAt(screenshot, "data")) screen.image = encoding::base64Decode(*data);
  screen.imageType = png ? "png" : "jpeg";
  screen.width = static_cast<int64_t>(cssW * scale);
  screen.height = static_cast<int64_t>(cssH * scale);
  screen.elements = elements(ax, snapshot, pageX, pageY, scale, cssW, cssH, deviceScale, &screen.states);
  if (history) readHistory(*history, screen);
  // The guard decides on the whole page, not only on what the look lists.
  const PageSecrets secrets = PageSecrets::read(ax, snapshot, view, framesOf(snapshot, view));
  for (Element& element : screen.elements) element.secure = element.secure || secrets.passwords.contains(element.id);

  std::lock_guard lock(mutex_);
  guard(screen, earlier, secrets);
  last_ = screen;
  scale_ = scale;
  return screen;
}

void CDPPage::guard(Screen& screen, const PageSecrets& earlier, const PageSecrets& secrets) {
  rememberSecrets({&earlier, &secrets});
  for (const Element& element : screen.elements) {
    if (element.secure) wasSecure_.insert(element.id);
  }
  PasswordGuard::apply(screen, wasSecure_);
  secrets.guard(screen, wasSecure_);
  const bool copied = dropCopies(screen, {&earlier, &secrets});
  // A page that takes a field's dots away and back may do so between any two reads.
  if (earlier.showing(wasSecure_) || copied || unsteady({&earlier, &secrets})) {
    PasswordGuard::withhold(screen);
  } else if (earlier.judged(wasSecure_) != secrets.judged(wasSecure_)) {
    screen.image.reset();
  }
  std::vector<Rect> boxes = earlier.covered(wasSecure_);
  const std::vector<Rect> after = secrets.covered(wasSecure_);
  boxes.insert(boxes.end(), after.begin(), after.end());
  if (screen.image && !coverBoxes(*screen.image, screen.imageType == "png", screen.width, boxes)) screen.image.reset();
}

bool CDPPage::dropCopies(Screen& screen, const std::vector<const PageSecrets*>& reads) const {
  // A secret value the page now shows as text of its own. An element named by it (a button or link
  // the page put its text in), or holding or offering it (a select), goes with it.
  const ElementIDs shownTexts = secretTexts(reads);
  const auto copies = [&](const Element& e) {
    const auto secret = [&](const std::string& text) { return secretValue(text); };
    // A number is written with ".0" after it when whole: a slider set to a PIN.
    const auto held = [&](const std::string& v) { return secretValue(v.ends_with(".0") ? v.substr(0, v.size() - 2) : v); };
    return shownTexts.contains(e.id) || secretValue(e.label) || (e.value && (secretValue(*e.value) || held(*e.value))) ||
           (e.options && std::any_of(e.options->begin(), e.options->end(), secret));
  };
  const size_t listed = screen.elements.size();
  std::erase_if(screen.elements, copies);
  const bool titled = screen.title && secretValue(*screen.title);
  if (titled) screen.title.reset();
  const bool addressed = screen.url && secretInAddress(*screen.url);
  if (addressed) screen.url = addressOrigin(*screen.url);
  return !shownTexts.empty() || screen.elements.size() != listed || titled || addressed;
}

Future<JSONValue> CDPPage::startSnapshot() const {
  return start("DOMSnapshot.captureSnapshot",
               JSONValue::object({{"computedStyles", JSONValue::array({"-webkit-text-security"})}}));
}

std::vector<PageFrame> CDPPage::framesOf(const JSONValue& snapshot, const PageViewport& viewport) const {
  std::vector<PageFrame> frames;
  std::vector<FrameOwner> owners = PageSecrets::unreadFrames(snapshot, "", viewport);
  if (!readFrames) return frames;
  // Frames inside frames are read a level at a time; past the deepest the guard reads, none.
  constexpr int maxLevels = 16;
  for (int level = 0; !owners.empty() && level < maxLevels; ++level) {
    std::vector<FrameOwner> inner;
    for (PageFrame& frame : readFrames(owners)) {
      if (frame.snapshot) {
        const std::vector<FrameOwner> found = PageSecrets::unreadFrames(*frame.snapshot, frame.key, viewport);
        inner.insert(inner.end(), found.begin(), found.end());
      }
      frames.push_back(std::move(frame));
    }
    owners = std::move(inner);
  }
  return frames;
}

std::string CDPPage::valueMark(const std::string& value) const {
  // As a person reads it: without the marks that draw nothing (a soft hyphen, a zero-width space)
  // and with its white space as the page draws it, so that a copy written otherwise still matches.
  const std::string drawn = text::withoutControlOrFormat(text::collapseWhitespace(value));
  return "value=" + Hashing::sha256(salt_ + drawn);
}

void CDPPage::rememberSecrets(const std::vector<const PageSecrets*>& reads) {
  const auto value = [&](const Element& field) {
    return field.value && field.value->size() >= PageSecrets::shortestSecret ? std::optional(valueMark(*field.value))
                                                                              : std::nullopt;
  };
  for (const PageSecrets* read : reads) {
    for (const Element& field : read->fields) {
      const std::vector<std::string>& marks = read->marks.at(field.id);
      const auto v = value(field);
      if (std::any_of(marks.begin(), marks.end(), [&](const std::string& m) { return secretMarks_.contains(m); }) ||
          (v && secretMarks_.contains(*v)))
        wasSecure_.insert(field.id);
    }
  }
  for (const PageSecrets* read : reads) {
    wasSecure_.insert(read->passwords.begin(), read->passwords.end());
    for (const Element& field : read->fields) {
      if (!read->secret(field, wasSecure_)) continue;
      if (field.value && !field.value->empty()) drawn_[field.id] |= field.secure ? dotted : plain;
      const std::vector<std::string>& marks = read->marks.at(field.id);
      secretMarks_.insert(marks.begin(), marks.end());
      if (const auto v = value(field)) {
        secretMarks_.insert(*v);
        secretValues_ = true;
      }
    }
  }
}

bool CDPPage::unsteady(const std::vector<const PageSecrets*>& reads) const {
  for (const PageSecrets* read : reads) {
    for (const Element& field : read->fields) {
      auto seen = drawn_.find(field.id);
      if (field.value && !field.value->empty() && seen != drawn_.end() && seen->second == (dotted | plain)) return true;
    }
  }
  return false;
}

ElementIDs CDPPage::secretTexts(const std::vector<const PageSecrets*>& reads) const {
  ElementIDs shown;
  if (!secretValues_) return shown;
  for (const PageSecrets* read : reads) {
    for (const auto& [id, text] : read->texts) {
      if (secretMarks_.contains(valueMark(text))) shown.insert(id);
    }
  }
  return shown;
}

bool CDPPage::secretInAddress(std::string_view address) const {
  // A page may put what was typed in its address (a fragment, a query, a path): each piece
  // between the address's delimiters is judged, as written and percent-decoded.
  size_t start = 0;
  while (start <= address.size()) {
    const size_t end = std::min(address.find_first_of("/?#&=;,:@+", start), address.size());
    const std::string_view piece = address.substr(start, end - start);
    const std::optional<std::string> decoded = url::percentDecode(piece);
    if (secretValue(piece) || (decoded && secretValue(*decoded))) return true;
    start = end + 1;
  }
  return false;
}

bool CDPPage::secretValue(std::string_view text) const {
  const std::string_view trimmed = text::trimWhitespaceAndNewlines(text);
  return secretValues_ && trimmed.size() >= PageSecrets::shortestSecret &&
         secretMarks_.contains(valueMark(std::string(trimmed)));
}

std::vector<Element> CDPPage::elements(const JSONValue& ax, const JSONValue& snapshot, double pageX, double pageY,
                                       double scale, double viewW, double viewH, double deviceScale,
                                       std::string* states) {
  std::string unused;
  const Layout layout = layoutOf(snapshot, pageX, pageY, scale, deviceScale);
  const JSONArray& nodes = arrayAt(ax, "nodes");
  NodeTable table;
  table.reserve(nodes.size());
  for (const JSONValue& node : nodes) {
    if (const std::string* id = stringAt(node, "nodeId")) table[*id] = &node;
  }
  std::vector<Element> list;
  if (layout.frames.empty()) return list;
  for (const JSONValue* node : readingOrder(nodes, table)) {
    if (auto element = elementOf(*node, layout, table, viewW * scale, viewH * scale, states ? *states : unused)) {
      list.push_back(std::move(*element));
      if (list.size() == maxElements) break;
    }
  }
  return list;
}

std::vector<std::string> CDPPage::options(const JSONValue& combobox, const NodeTable& nodes) {
  std::vector<std::string> labels;
  if (const JSONValue* children = combobox["childIds"]) visitOptions(*children, 0, nodes, labels);
  return labels;
}

std::optional<Screen> CDPPage::last() const {
  std::lock_guard lock(mutex_);
  return last_;
}

double CDPPage::scale() const {
  std::lock_guard lock(mutex_);
  return scale_;
}

ElementIDs CDPPage::wasSecure() const {
  std::lock_guard lock(mutex_);
  return wasSecure_;
}

std::optional<MonoTime> CDPPage::lastTypedAt() const {
  std::lock_guard lock(mutex_);
  return lastTypedAt_;
}

}  // namespace vesk
