#include "Platform/Desktop/linux/AtspiShared.hpp"

#include <cstring>

namespace vesk::platform::atspi {

AXResult<std::string> fetchedText(const Fetched& node, const char* key);

// Reads a subtree at once over the side connection: level by level, each level's calls sent
// together (its objects' roles, states, properties and extents; then their texts or values and
// their children's references), so that a tree costs two round trips a level, not several a
// node. It answers what the one-by-one reads answer.
class TreeFetch {
 public:
  // `offset`: what to add to the positions the application reports.
  TreeFetch(AtspiElement& root, const AXTreeQuery& query, GDBusConnection* connection, Duration timeout,
            Offset offset)
      : root_(root), query_(query), pipeline_(connection, timeout), offset_(offset) {}

  // Whether every attribute asked is one this reads.
  static bool answers(const AXTreeQuery& query);
  // The tree; null when the application did not answer in time.
  std::optional<AXTreeNode> run(const std::string& bus, const std::string& path);

 private:
  void askFacts(const std::vector<size_t>& level);
  std::vector<size_t> askChildren(const std::vector<size_t>& level);
  void askEach(Fetched& parent);
  bool askLabels(Fetched& node);
  bool spread(const Fetched& parent);
  void choose(size_t at, int64_t& position, std::vector<std::pair<size_t, int>>& wanted);
  bool timedOut(const std::vector<size_t>& level) const;
  std::vector<size_t> reached(std::vector<size_t> level);
  AXTreeNode build(size_t at, std::shared_ptr<AtspiElement> element, int& budget);
  AXResult<AXValue> valueOf(std::string_view name, const Fetched& node) const;


  AtspiElement& root_;
  const AXTreeQuery& query_;
  Pipeline pipeline_;
  const Offset offset_;
  std::deque<Fetched> nodes_;  // a deque: replies stay put while calls are in flight
  bool stalled_ = false;
};
bool TreeFetch::answers(const AXTreeQuery& query) {
  static constexpr std::array<std::string_view, 12> known{
      "AXRole",  "AXSubrole", "AXTitle",   "AXDescription", "AXLabel",    "AXPlaceholderValue",
      "AXHelp",  "AXValue",   "AXEnabled", "AXFocused",     "AXPosition", "AXSize"};
  auto isKnown = [](std::string_view name) { return std::find(known.begin(), known.end(), name) != known.end(); };
  return std::all_of(query.attributes.begin(), query.attributes.end(), isKnown) &&
         std::all_of(query.firstOf.begin(), query.firstOf.end(), isKnown);
}

std::optional<AXTreeNode> TreeFetch::run(const std::string& bus, const std::string& path) {
  Fetched& root = nodes_.emplace_back();
  root.bus = bus;
  root.path = path;
  std::vector<size_t> level{0};
  while (!level.empty() && !stalled_) {
    askFacts(level);
    stalled_ = timedOut(level);
    if (stalled_) break;
    std::vector<size_t> next = askChildren(level);
    stalled_ = timedOut(level) || timedOut(next);
    level = reached(std::move(next));
  }
  if (stalled_) {
    batchStalls().mark(bus);
    return std::nullopt;
  }
  int budget = query_.budget;
  return build(0, root_.shared_from_this(), budget);
}

void TreeFetch::askFacts(const std::vector<size_t>& level) {
  for (size_t at : level) {
    Fetched& node = nodes_[at];
    pipeline_.call(node.bus, node.path, accessibleIface, "GetRole", nullptr, node.role);
    pipeline_.call(node.bus, node.path, accessibleIface, "GetState", nullptr, node.state);
    pipeline_.call(node.bus, node.path, propertiesIface, "GetAll", g_variant_new("(s)", accessibleIface),
                   node.properties);
    pipeline_.call(node.bus, node.path, "org.a11y.atspi.Component", "GetExtents",
                   g_variant_new("(u)", guint32(ATSPI_COORD_TYPE_SCREEN)), node.extents);
  }
  pipeline_.wait();
}


bool TreeFetch::timedOut(const std::vector<size_t>& level) const {
  return std::any_of(level.begin(), level.end(), [&](size_t at) {
    const Fetched& n = nodes_[at];
    const std::array<const Reply*, 8> replies{&n.ref,     &n.role,    &n.state, &n.properties,
                                              &n.extents, &n.content, &n.list,  &n.relations};
    const auto late = [](const Reply* r) { return r->asked && r->error == AXError::cannotComplete; };
    return std::any_of(replies.begin(), replies.end(), late) ||
           std::any_of(n.labels.begin(), n.labels.end(), [&](const Reply& r) { return late(&r); });
  });
}

// Texts and values by role, and the children's references: those that may fall within the
// budget, counting every child not yet listed as one element.
std::vector<size_t> TreeFetch::askChildren(const std::vector<size_t>& level) {
  for (size_t at : level) {
    Fetched& node = nodes_[at];
    const std::optional<AtspiRole> role = node.atspiRole();
    if (!role) continue;
    if (isTextRole(*role)) {
      if (*role != ATSPI_ROLE_PASSWORD_TEXT)
        pipeline_.call(node.bus, node.path, "org.a11y.atspi.Text", "GetText", g_variant_new("(ii)", 0, -1),
                       node.content);
      AXResult<std::string> name = fetchedText(node, "Name");
      if (name.ok() && name.value->empty())
        pipeline_.call(node.bus, node.path, accessibleIface, "GetRelationSet", nullptr, node.relations);
    } else if (isRangeRole(*role))
      pipeline_.call(node.bus, node.path, propertiesIface, "Get",
                     g_variant_new("(ss)", "org.a11y.atspi.Value", "CurrentValue"), node.content);
  }
  int64_t position = 0;
  std::vector<std::pair<size_t, int>> wanted;
  choose(0, position, wanted);
  std::vector<size_t> next;
  for (const auto& [at, count] : wanted) {
    if (count == 0) continue;
    for (int i = 0; i < count; ++i) {
      next.push_back(nodes_.size());
      nodes_.emplace_back().depth = nodes_[at].depth + 1;
      nodes_[at].children.push_back(next.back());
    }
    // All the references in one reply, unless most of them would go unused (a long list whose
    // rows are made as they are asked for).
    Fetched& parent = nodes_[at];
    if (parent.childCount().value_or(0) <= std::max(2 * count, 64))
      pipeline_.call(parent.bus, parent.path, accessibleIface, "GetChildren", nullptr, parent.list);
    else
      askEach(parent);
  }
  for (size_t at : level) nodes_[at].listed = true;
  pipeline_.wait();
  bool again = false;
  for (size_t at : level) again = askLabels(nodes_[at]) || again;
  for (const auto& [at, count] : wanted) {
    const Reply& list = nodes_[at].list;
    if (count > 0 && list.asked && list.error != AXError::cannotComplete && !spread(nodes_[at])) {
      askEach(nodes_[at]);
      again = true;
    }
  }
  if (again) pipeline_.wait();
  return next;
}

void TreeFetch::askEach(Fetched& parent) {
  for (size_t i = 0; i < parent.children.size(); ++i)
    pipeline_.call(parent.bus, parent.path, accessibleIface, "GetChildAtIndex",
                   g_variant_new("(i)", static_cast<gint32>(i)), nodes_[parent.children[i]].ref);
}

// Asks the names of the elements that label a nameless field; false when it has none.
bool TreeFetch::askLabels(Fetched& node) {
  GVariant* body = node.relations.body("(a(ua(so)))");
  if (!body) return false;
  VariantRef relations(g_variant_get_child_value(body, 0));
  bool asked = false;
  for (gsize i = 0; i < g_variant_n_children(relations.get()); ++i) {
    guint32 type = 0;
    GVariant* targets = nullptr;
    g_variant_get_child(relations.get(), i, "(u@a(so))", &type, &targets);
    VariantRef owned(targets);
    if (type != ATSPI_RELATION_LABELLED_BY) continue;
    for (gsize t = 0; t < g_variant_n_children(targets); ++t) {
      const gchar* bus = nullptr;
      const gchar* path = nullptr;
      g_variant_get_child(targets, t, "(&s&o)", &bus, &path);
      pipeline_.call(bus, path, propertiesIface, "Get", g_variant_new("(ss)", accessibleIface, "Name"),
                     node.labels.emplace_back());
      asked = true;
    }
  }
  return asked;
}

// Hands the references of a list of all children to the children asked for; false when the list
// did not come or is shorter.
bool TreeFetch::spread(const Fetched& parent) {
  GVariant* body = parent.list.body("(a(so))");
  if (!body) return false;
  VariantRef refs(g_variant_get_child_value(body, 0));
  if (g_variant_n_children(refs.get()) < parent.children.size()) return false;
  for (size_t i = 0; i < parent.children.size(); ++i) {
    Fetched& child = nodes_[parent.children[i]];
    const gchar* bus = nullptr;
    const gchar* path = nullptr;
    g_variant_get_child(refs.get(), i, "(&s&o)", &bus, &path);
    child.bus = bus;
    child.path = path;
  }
  return true;
}

// Preorder positions over what is known, each child not yet listed counted as one element: a
// lower bound of where each element falls, so that every child asked for may fall within the
// budget and none that will is missed.
void TreeFetch::choose(size_t at, int64_t& position, std::vector<std::pair<size_t, int>>& wanted) {
  const int64_t here = position++;
  const Fetched& node = nodes_[at];
  const std::optional<int> count = node.atspiRole() ? node.childCount() : std::nullopt;
  if (node.listed) {
    for (size_t child : node.children) choose(child, position, wanted);
    position += count.value_or(0) - static_cast<int64_t>(node.children.size());
    return;
  }
  if (!count || node.depth >= query_.maxDepth) return;
  wanted.emplace_back(at, static_cast<int>(std::clamp<int64_t>(query_.budget - (here + 1), 0, *count)));
  position += *count;
}

// The children whose references came, with their bus names and paths; the others keep why not.
std::vector<size_t> TreeFetch::reached(std::vector<size_t> level) {
  std::erase_if(level, [&](size_t at) {
    Fetched& node = nodes_[at];
    if (!node.path.empty()) {  // from its parent's list
      if (node.path != ATSPI_DBUS_PATH_NULL) return false;
      node.reached = AXError::invalidElement;
      return true;
    }
    GVariant* body = node.ref.body("((so))");
    if (!body) {
      node.reached = node.ref.ok() ? AXError::failure : node.ref.error;
      return true;
    }
    const gchar* bus = nullptr;
    const gchar* path = nullptr;
    g_variant_get(body, "((&s&o))", &bus, &path);
    if (std::string_view(path) == ATSPI_DBUS_PATH_NULL) {
      node.reached = AXError::invalidElement;
      return true;
    }
    node.bus = bus;
    node.path = path;
    return false;
  });
  return level;
}

// The tree the one-by-one reads would give: depth first, within the budget and the depth.
AXTreeNode TreeFetch::build(size_t at, std::shared_ptr<AtspiElement> element, int& budget) {
  --budget;
  const Fetched& node = nodes_[at];
  AXTreeNode out;
  out.values.reserve(query_.attributes.size());
  const bool secure = node.atspiRole() == ATSPI_ROLE_PASSWORD_TEXT;
  for (std::string_view name : query_.attributes) {
    const bool secret = secure && std::find(query_.notOfSecure.begin(), query_.notOfSecure.end(), name) !=
                                      query_.notOfSecure.end();
    out.values.push_back(secret ? AXResult<AXValue>(AXError::noValue) : valueOf(name, node));
  }
  for (std::string_view name : query_.firstOf) {
    AXResult<AXValue> result = valueOf(name, node);
    if (result.ok() && isNaming(*result.value)) {
      out.first = std::move(*result.value);
      break;
    }
  }
  const std::optional<int> count = node.atspiRole() ? node.childCount() : std::nullopt;
  if (count && node.depth < query_.maxDepth && budget >= 1) {
    out.children.reserve(std::min(*count, budget));
    // Every child that falls within the budget was asked for (see choose).
    const int asked = static_cast<int>(node.children.size());
    for (int i = 0; i < std::min(*count, asked) && budget > 0; ++i) {
      auto child = AtspiElement::ofChild(root_.context_, element, i);
      if (auto role = nodes_[node.children[i]].atspiRole()) child->role_ = *role;
      if (const std::string& path = nodes_[node.children[i]].path; !path.empty()) child->learnPath(path);
      out.children.push_back(build(node.children[i], std::move(child), budget));
    }
  }
  out.element = std::move(element);
  return out;
}

AXResult<uint32_t> fetchedStates(const Fetched& node) {
  GVariant* body = node.state.body("(au)");
  if (!body) return AXError::invalidElement;  // as libatspi's answer when the states cannot be read
  VariantRef words(g_variant_get_child_value(body, 0));
  gsize count = 0;
  const auto* word = static_cast<const guint32*>(g_variant_get_fixed_array(words.get(), &count, sizeof(guint32)));
  const uint32_t bits = stateBits([&](AtspiStateType state) {
    const size_t at = static_cast<size_t>(state) / 32;
    return at < count && ((word[at] >> (static_cast<unsigned>(state) % 32)) & 1u) != 0;
  });
  if (bits & stateDefunct) return AXError::invalidElement;
  return bits;
}

AXResult<Extents> fetchedExtents(const Fetched& node) {
  if (node.extents.unsupported) return AXError::attributeUnsupported;
  if (!node.extents.ok()) return node.extents.error;
  GVariant* body = node.extents.body("((iiii))");
  if (!body) return AXError::failure;
  Extents e;
  g_variant_get(body, "((iiii))", &e.x, &e.y, &e.w, &e.h);
  return e;
}

// A property of the object's accessible properties ("Name", "Description") or, for
// "placeholder-text", of its object attributes.
AXResult<std::string> fetchedText(const Fetched& node, const char* key) {
  GVariant* body = node.properties.body("(a{sv})");
  if (!body) return node.properties.ok() ? AXError::failure : node.properties.error;
  VariantRef dict(g_variant_get_child_value(body, 0));
  const gchar* text = nullptr;
  if (std::string_view(key) != "placeholder-text") {
    if (!g_variant_lookup(dict.get(), key, "&s", &text)) return AXError::failure;
    return std::string(text);
  }
  VariantRef attributes(g_variant_lookup_value(dict.get(), "Attributes", G_VARIANT_TYPE("a{ss}")));
  if (!attributes) return AXError::failure;
  if (!g_variant_lookup(attributes.get(), key, "&s", &text)) return std::string();
  return std::string(text);
}

// The names of the elements that label a field, as labelsOf gives them.
std::string fetchedLabels(const Fetched& node) {
  std::string out;
  for (const Reply& label : node.labels) {
    VariantRef inner(label.body("(v)") ? g_variant_get_child_value(label.value, 0) : nullptr);
    VariantRef name(inner ? g_variant_get_variant(inner.get()) : nullptr);
    if (!name || !g_variant_is_of_type(name.get(), G_VARIANT_TYPE_STRING)) continue;
    const gchar* text = g_variant_get_string(name.get(), nullptr);
    if (*text) out += (out.empty() ? "" : " ") + std::string(text);
  }
  return out;
}

AXResult<AXValue> fetchedNaming(std::string_view name, const Fetched& node, AtspiRole role) {
  if (name == "AXTitle" && role == ATSPI_ROLE_COMBO_BOX) return AXError::noValue;
  const char* key = name == "AXTitle" ? "Name" : name == "AXDescription" ? "Description" : "placeholder-text";
  AXResult<std::string> text = fetchedText(node, key);
  if (!text.ok()) return text.error;
  if (text.value->empty() && name == "AXTitle") text.value = fetchedLabels(node);
  if (text.value->empty()) return AXError::noValue;
  return AXValue(std::move(*text.value));
}

// The value by role, as AtspiElement::value reads it.
AXResult<AXValue> fetchedValue(const Fetched& node, AtspiRole role) {
  if (role == ATSPI_ROLE_PASSWORD_TEXT) return AXError::noValue;
  const bool range = isRangeRole(role);
  if (isTextRole(role) || range) {
    if (node.content.unsupported) return AXError::attributeUnsupported;
    if (!node.content.ok()) return node.content.error;
    if (GVariant* body = node.content.body("(s)"); body && !range) {
      const gchar* text = nullptr;
      g_variant_get(body, "(&s)", &text);
      return AXValue(std::string(text));
    }
    VariantRef inner(node.content.body("(v)") ? g_variant_get_child_value(node.content.value, 0) : nullptr);
    VariantRef number(inner ? g_variant_get_variant(inner.get()) : nullptr);
    if (!range || !number || !g_variant_is_of_type(number.get(), G_VARIANT_TYPE_DOUBLE)) return AXError::failure;
    return AXValue(AXNumber{g_variant_get_double(number.get())});
  }
  if (isToggleRole(role) || role == ATSPI_ROLE_PAGE_TAB) {
    AXResult<uint32_t> states = fetchedStates(node);
    if (!states.ok()) return states.error;
    const StateBit on = role == ATSPI_ROLE_PAGE_TAB ? stateSelected : stateChecked;
    return AXValue(AXNumber{(*states.value & on) ? 1.0 : 0.0});
  }
  if (role == ATSPI_ROLE_COMBO_BOX) {
    AXResult<std::string> name = fetchedText(node, "Name");
    if (!name.ok()) return name.error;
    return AXValue(std::move(*name.value));
  }
  return AXError::attributeUnsupported;
}

AXResult<AXValue> TreeFetch::valueOf(std::string_view name, const Fetched& node) const {
  if (node.reached != AXError::success) return node.reached;
  const std::optional<AtspiRole> role = node.atspiRole();
  if (!role) return node.role.ok() ? AXError::failure : node.role.error;
  if (name == "AXRole") {
    AXResult<uint32_t> states =
        isTextRole(*role) && *role != ATSPI_ROLE_PASSWORD_TEXT ? fetchedStates(node) : AXResult<uint32_t>(0u);
    return AXValue(std::string(axRole(*role, states.ok() && (*states.value & stateMultiLine))));
  }
  if (name == "AXSubrole") return subroleOf(*role);
  if (name == "AXTitle" || name == "AXDescription" || name == "AXPlaceholderValue")
    return fetchedNaming(name, node, *role);
  if (name == "AXValue") return fetchedValue(node, *role);
  if (name == "AXEnabled" || name == "AXFocused") {
    AXResult<uint32_t> states = fetchedStates(node);
    if (!states.ok()) return states.error;
    return AXValue(bool(*states.value & (name == "AXEnabled" ? stateEnabled : stateFocused)));
  }
  if (name == "AXPosition" || name == "AXSize") {
    AXResult<Extents> extents = fetchedExtents(node);
    if (!extents.ok()) return extents.error;
    return geometry(name, extents.value->movedBy(offset_.x, offset_.y));
  }
  return AXError::attributeUnsupported;
}


std::optional<AXTreeNode> AtspiElement::readSubtree(const AXTreeQuery& query) {
  GDBusConnection* connection = sideBus();
  if (!connection || !TreeFetch::answers(query)) return std::nullopt;
  std::string bus, path;
  Offset offset;
  {
    Call call(timeout());
    AXError error = AXError::success;
    AtspiAccessible* object = resolve(error);
    const AtspiObject* o = object ? ATSPI_OBJECT(object) : nullptr;
    if (!o || !o->app || !o->app->bus_name || !o->path) return std::nullopt;  // one by one answers why
    bus = o->app->bus_name;
    path = o->path;
    offset = screenOffset(object);
  }
  // One by one fails at once too where the application stopped answering, and answers from
  // libatspi's own copies where it answers nothing else.
  if (stalls().refuses(bus, timeout()) || batchStalls().refuses(bus, timeout())) return std::nullopt;
  TreeFetch fetch(*this, query, connection, timeout(), offset);
  return fetch.run(bus, path);
}

}  // namespace vesk::platform::atspi
