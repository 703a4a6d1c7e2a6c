// Input posted through our private master device: the pointer, the wheel and the keys.
#include "Platform/Desktop/linux/X11DesktopImpl.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>

namespace vesk::platform {

namespace {

// Mac virtual key codes (ANSI layout) of the key table, as X key symbols.
KeySym keysymOfMacCode(uint16_t code) {
  static const std::map<uint16_t, KeySym> table{
      {36, XK_Return}, {48, XK_Tab},  {53, XK_Escape}, {51, XK_BackSpace}, {117, XK_Delete}, {126, XK_Up},
      {125, XK_Down},  {123, XK_Left}, {124, XK_Right}, {116, XK_Prior},    {121, XK_Next},   {115, XK_Home},
      {119, XK_End},   {49, XK_space}, {0, XK_a},       {1, XK_s},          {2, XK_d},        {3, XK_f},
      {4, XK_h},       {5, XK_g},      {6, XK_z},       {7, XK_x},          {8, XK_c},        {9, XK_v},
      {11, XK_b},      {12, XK_q},     {13, XK_w},      {14, XK_e},         {15, XK_r},       {16, XK_y},
      {17, XK_t},      {31, XK_o},     {32, XK_u},      {34, XK_i},         {35, XK_p},       {37, XK_l},
      {38, XK_j},      {40, XK_k},     {45, XK_n},      {46, XK_m},         {18, XK_1},       {19, XK_2},
      {20, XK_3},      {21, XK_4},     {23, XK_5},      {22, XK_6},         {26, XK_7},       {28, XK_8},
      {25, XK_9},      {29, XK_0}};
  auto it = table.find(code);
  return it == table.end() ? NoSymbol : it->second;
}

// The key symbol that types one code point.
KeySym keysymOfCodePoint(char32_t c) {
  if (c == '\n' || c == '\r') return XK_Return;
  if (c == '\t') return XK_Tab;
  if (c == '\b') return XK_BackSpace;
  if ((c >= 0x20 && c <= 0x7e) || (c >= 0xa0 && c <= 0xff)) return c;
  return 0x01000000 + c;
}

std::u32string codePoints(const std::string& text) {
  std::u32string out;
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    char32_t c = length == 1 ? lead : lead & (0xFF >> (length + 1));
    for (size_t k = 1; k < length && i + k < text.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    out.push_back(c);
    i += length;
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Input through our private master device.

namespace {
constexpr const char* ownMasterName = "vesk-driver";
// Pixels of scrolling that one wheel click stands for.
constexpr int pixelsPerWheelClick = 50;
constexpr int maxWheelClicks = 100;
// How long an application takes at most to read the keys sent to it, before their codes change.
constexpr auto appReadsKeysWithin = std::chrono::milliseconds(150);
// The pause before a key pressed again at once, as between a person's two presses.
constexpr auto repeatedKeyPause = std::chrono::milliseconds(40);

// The source of one action's events: when it is dropped, the spare key codes it lent go back.
class X11EventSource final : public EventSource {
 public:
  explicit X11EventSource(std::weak_ptr<X11Desktop::Impl> impl) : impl_(std::move(impl)) {}
  ~X11EventSource() override;

 private:
  std::weak_ptr<X11Desktop::Impl> impl_;
};
}  // namespace

std::optional<OwnDevices> X11Desktop::Impl::findOwnDevices() {
  int count = 0;
  XIDeviceInfo* devices = XIQueryDevice(display, XIAllDevices, &count);
  OwnDevices found;
  const std::string prefix = ownMasterName;
  for (int i = 0; i < count; ++i) {
    const std::string name = devices[i].name;
    if (name == prefix + " pointer") found.pointer = devices[i].deviceid;
    if (name == prefix + " keyboard") found.keyboard = devices[i].deviceid;
    if (name == prefix + " XTEST pointer") found.pointerSlave = devices[i].deviceid;
    if (name == prefix + " XTEST keyboard") found.keyboardSlave = devices[i].deviceid;
  }
  XIFreeDeviceInfo(devices);
  if (!found.pointer || !found.keyboard || !found.pointerSlave || !found.keyboardSlave) return std::nullopt;
  return found;
}

// Adds our master device (or takes the one an earlier run left) and points the driver
// connection's XTest input at it.
bool X11Desktop::Impl::ensureOwnDevices() {
  if (own) return true;
  if (!display) return false;
  std::optional<OwnDevices> found = findOwnDevices();
  if (!found) {
    std::string name = ownMasterName;
    XIAddMasterInfo add{XIAddMaster, name.data(), True, True};
    if (trapped(display, [&] { XIChangeHierarchy(display, reinterpret_cast<XIAnyHierarchyChangeInfo*>(&add), 1); }))
      return false;
    found = findOwnDevices();
  }
  if (!found) return false;
  if (!driver) driver = openOwnDisplay();
  if (!driver || trapped(driver, [&] { XISetClientPointer(driver, None, found->pointer); })) return false;
  own = found;
  ownIds[0] = found->pointer, ownIds[1] = found->keyboard, ownIds[2] = found->pointerSlave,
  ownIds[3] = found->keyboardSlave;
  return true;
}

// Whether a shape of the window (its outline, or where it takes input) holds a point given
// relative to the window; a window without such a shape holds its whole rectangle.
bool shapeHolds(Display* display, Window w, int kind, int x, int y) {
  int count = 0, ordering = 0;
  XRectangle* rects = XShapeGetRectangles(display, w, kind, &count, &ordering);
  bool holds = false;
  for (int i = 0; i < count && !holds; ++i)
    holds = x >= rects[i].x && y >= rects[i].y && x < rects[i].x + rects[i].width && y < rects[i].y + rects[i].height;
  if (rects) XFree(rects);
  return holds;
}

// The top-level window that takes input at a point, 0 for none: the topmost window there whose
// outline and input shapes hold the point (the overlay's outline lets input through). This
// process's own windows there (the overlay's banner) are passed over and listed in `ownAbove`.
Window X11Desktop::Impl::inputWindowAt(ScreenPoint at, std::vector<Window>& ownAbove) {
  const int px = static_cast<int>(std::lround(at.x)), py = static_cast<int>(std::lround(at.y));
  Window rootReturn = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, root, &rootReturn, &parent, &children, &count)) return 0;
  const int32_t self = static_cast<int32_t>(::getpid());
  Window hit = 0;
  for (unsigned int i = count; i-- > 0 && !hit;) {
    XWindowAttributes a{};
    if (trapped(display, [&] { XGetWindowAttributes(display, children[i], &a); }) || a.map_state != IsViewable ||
        a.c_class != InputOutput)
      continue;
    const int x = px - a.x - a.border_width, y = py - a.y - a.border_width;
    if (x < 0 || y < 0 || x >= a.width || y >= a.height) continue;
    if (!shapeHolds(display, children[i], ShapeBounding, x, y) || !shapeHolds(display, children[i], ShapeInput, x, y))
      continue;
    if (pidOfTree(clientOf(children[i])) == self) {
      ownAbove.push_back(children[i]);
    } else {
      hit = children[i];
    }
  }
  if (children) XFree(children);
  return hit;
}

// The process whose top-level window takes input at a point, 0 for none.
int32_t X11Desktop::Impl::pidAtPoint(ScreenPoint at, std::vector<Window>& ownAbove) {
  const Window hit = inputWindowAt(at, ownAbove);
  return hit ? pidOfTree(clientOf(hit)) : 0;
}

// Our keyboard's focus goes to the app's window, never elsewhere (nor to whatever is under our
// pointer); false when it has none.
bool X11Desktop::Impl::focusOwnKeyboard(int32_t pid) {
  Window focus = None;
  if (trapped(display, [&] { XIGetFocus(display, own->keyboard, &focus); })) focus = None;
  if (focus != None && focus != PointerRoot && focus != root && pidOfTree(focus) == pid) return true;
  const std::optional<Window> window = windowOf(pid);
  if (!window) return false;
  return !trapped(display, [&] { XISetFocus(display, own->keyboard, *window, CurrentTime); });
}

// Our own panels over the point never keep our input from the app: it goes through them. They
// stay out of the way from a press until its release has been delivered, since a window manager
// may hold the press in a grab of its own and hand it on later, to the window under the pointer
// then.
bool X11Desktop::Impl::postMouse(int32_t pid, const MouseEvent& event) {
  if (event.kind == MouseEvent::Kind::leftDown) heldThrough.reset();
  std::vector<Window> ownAbove;
  const bool reaches = pidAtPoint(event.at, ownAbove) == pid;
  if (!reaches && event.kind != MouseEvent::Kind::leftUp) return false;
  std::unique_ptr<LetThrough> through;
  if (reaches && !ownAbove.empty() && !heldThrough) through = std::make_unique<LetThrough>(driver, ownAbove);
  const int x = static_cast<int>(std::lround(event.at.x)), y = static_cast<int>(std::lround(event.at.y));
  if (reaches) XTestFakeMotionEvent(driver, -1, x, y, CurrentTime);
  // A release always goes out, so that our button is never left held down.
  if (event.kind != MouseEvent::Kind::moved)
    XTestFakeButtonEvent(driver, 1, event.kind == MouseEvent::Kind::leftDown, CurrentTime);
  XSync(driver, False);
  if (event.kind == MouseEvent::Kind::leftDown) {
    heldThrough = std::move(through);
  } else if (event.kind == MouseEvent::Kind::leftUp && heldThrough) {
    awaitOwnButtonUp();
    heldThrough.reset();
  }
  return reaches;
}

// Waits (at most a quarter of a second) until our pointer's first button reads as up: a press
// held in another client's grab keeps it down, and the release queued behind it, until the press
// is handed on.
void X11Desktop::Impl::awaitOwnButtonUp() {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
  while (std::chrono::steady_clock::now() < until) {
    Window rootReturn = 0, child = 0;
    double rx = 0, ry = 0, wx = 0, wy = 0;
    XIButtonState buttons{};
    XIModifierState mods{};
    XIGroupState group{};
    if (!XIQueryPointer(display, own->pointer, root, &rootReturn, &child, &rx, &ry, &wx, &wy, &buttons, &mods, &group))
      return;
    const bool down = buttons.mask_len > 0 && XIMaskIsSet(buttons.mask, 1);
    if (buttons.mask) XFree(buttons.mask);
    if (!down) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool X11Desktop::Impl::postScroll(int32_t pid, const ScrollEvent& event) {
  std::vector<Window> ownAbove;
  if (pidAtPoint(event.at, ownAbove) != pid) return false;
  const LetThrough through(driver, ownAbove);
  XTestFakeMotionEvent(driver, -1, static_cast<int>(std::lround(event.at.x)), static_cast<int>(std::lround(event.at.y)),
                       CurrentTime);
  // Buttons 4 and 5 scroll up and down, 6 and 7 left and right.
  auto wheel = [&](int32_t pixels, unsigned int positive, unsigned int negative) {
    const int clicks = std::min(maxWheelClicks, (std::abs(pixels) + pixelsPerWheelClick - 1) / pixelsPerWheelClick);
    for (int i = 0; i < clicks; ++i) {
      XTestFakeButtonEvent(driver, pixels > 0 ? positive : negative, True, CurrentTime);
      XTestFakeButtonEvent(driver, pixels > 0 ? positive : negative, False, CurrentTime);
    }
  };
  wheel(event.vertical, 4, 5);
  wheel(event.horizontal, 6, 7);
  XSync(driver, False);
  return true;
}

void X11Desktop::Impl::typeKey(KeyCode code, bool shift) {
  const KeyCode shiftCode = XKeysymToKeycode(display, XK_Shift_L);
  if (shift) XTestFakeKeyEvent(driver, shiftCode, True, CurrentTime);
  XTestFakeKeyEvent(driver, code, True, CurrentTime);
  XTestFakeKeyEvent(driver, code, False, CurrentTime);
  if (shift) XTestFakeKeyEvent(driver, shiftCode, False, CurrentTime);
}

// A key code that now carries `symbol` on both levels: one without symbols, lent until restored.
KeyCode X11Desktop::Impl::spareFor(KeySym symbol) {
  if (auto it = lent.find(symbol); it != lent.end()) return it->second;
  if (spareCodes.empty() && lent.empty()) {
    int low = 0, high = 0, perCode = 0;
    XDisplayKeycodes(display, &low, &high);
    KeySym* map = XGetKeyboardMapping(display, static_cast<KeyCode>(low), high - low + 1, &perCode);
    for (int code = low; map && code <= high; ++code) {
      const KeySym* row = map + (code - low) * perCode;
      if (std::all_of(row, row + perCode, [](KeySym s) { return s == NoSymbol; }))
        spareCodes.push_back(static_cast<KeyCode>(code));
    }
    if (map) XFree(map);
  }
  if (spareCodes.empty()) return 0;
  const KeyCode code = spareCodes.back();
  spareCodes.pop_back();
  KeySym both[2] = {symbol, symbol};
  XChangeKeyboardMapping(display, code, 2, both, 1);
  XSync(display, False);
  lent[symbol] = code;
  return code;
}

void X11Desktop::Impl::restoreSpares() {
  if (!display || lent.empty()) return;
  for (const auto& [symbol, code] : lent) {
    KeySym none[2] = {NoSymbol, NoSymbol};
    XChangeKeyboardMapping(display, code, 2, none, 1);
    spareCodes.push_back(code);
  }
  lent.clear();
  XSync(display, False);
}

// A spare key code for `symbol`; when all are lent, they are taken back and lent again once the
// application has read the keys typed with them (it reads a key with the map of when it reads
// it). 0 when the keyboard has no spare codes at all.
KeyCode X11Desktop::Impl::spareAfterTyped(KeySym symbol) {
  if (const KeyCode code = spareFor(symbol)) return code;
  if (lent.empty()) return 0;
  XSync(driver, False);
  std::this_thread::sleep_for(appReadsKeysWithin);
  restoreSpares();
  return spareFor(symbol);
}

// Key codes come from the person's keyboard map, which is the one applications read keys with.
// A key pressed again at once is paced as a person's would be: some applications drop a repeat
// that comes with no pause. False when a character could not be typed.
bool X11Desktop::Impl::typeText(const std::string& text) {
  KeyCode previous = 0;
  for (char32_t c : codePoints(text)) {
    const KeySym symbol = keysymOfCodePoint(c);
    KeyCode code = XKeysymToKeycode(display, symbol);
    bool shift = false;
    if (code && XkbKeycodeToKeysym(display, code, 0, 0) != symbol) {
      shift = XkbKeycodeToKeysym(display, code, 0, 1) == symbol;
      if (!shift) code = 0;  // on a level that needs more than Shift
    }
    if (!code) code = spareAfterTyped(symbol);
    if (!code) return false;
    if (code == previous) {
      XSync(driver, False);
      std::this_thread::sleep_for(repeatedKeyPause);
    }
    typeKey(code, shift);
    previous = code;
  }
  return true;
}

bool X11Desktop::Impl::postKey(int32_t pid, const KeyEvent& event) {
  if (!focusOwnKeyboard(pid)) return false;
  if (!event.text.empty()) {
    const bool typed = !event.down || typeText(event.text);  // the text is typed as a whole on the press
    XSync(driver, False);
    return typed;
  }
  const KeySym symbol = keysymOfMacCode(event.keyCode);
  const KeyCode code = symbol == NoSymbol ? 0 : XKeysymToKeycode(display, symbol);
  if (!code) return false;
  // The Mac's Command stands for Control, as in Linux applications' shortcuts.
  std::vector<KeyCode> modifiers;
  if (event.flags & (modifierCommand | modifierControl)) modifiers.push_back(XKeysymToKeycode(display, XK_Control_L));
  if (event.flags & modifierShift) modifiers.push_back(XKeysymToKeycode(display, XK_Shift_L));
  if (event.down) {
    for (KeyCode m : modifiers) XTestFakeKeyEvent(driver, m, True, CurrentTime);
    XTestFakeKeyEvent(driver, code, True, CurrentTime);
  } else {
    XTestFakeKeyEvent(driver, code, False, CurrentTime);
    for (auto m = modifiers.rbegin(); m != modifiers.rend(); ++m) XTestFakeKeyEvent(driver, *m, False, CurrentTime);
  }
  XSync(driver, False);
  return true;
}

X11EventSource::~X11EventSource() {
  if (auto impl = impl_.lock()) {
    std::lock_guard lock(impl->mutex);
    impl->restoreSpares();
  }
}

std::shared_ptr<EventSource> X11Desktop::makeSource() {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->ensureOwnDevices()) return nullptr;
  return std::make_shared<X11EventSource>(impl_);
}

bool X11Desktop::post(int32_t pid, const InputEvent& event, uint32_t tag, EventSource* source) {
  std::lock_guard lock(impl_->mutex);
  Impl& x = *impl_;
  if (!x.ensureOwnDevices()) return false;
  x.lastTag = tag;
  bool posted = false;
  if (const auto* mouse = std::get_if<MouseEvent>(&event)) posted = x.postMouse(pid, *mouse);
  if (const auto* wheel = std::get_if<ScrollEvent>(&event)) posted = x.postScroll(pid, *wheel);
  if (const auto* key = std::get_if<KeyEvent>(&event)) posted = x.postKey(pid, *key);
  // Without a source nothing would give the spare key codes back later.
  if (!source) x.restoreSpares();
  return posted;
}

}  // namespace vesk::platform
