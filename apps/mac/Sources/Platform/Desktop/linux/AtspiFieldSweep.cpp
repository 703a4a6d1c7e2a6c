#include "Platform/Desktop/linux/AtspiShared.hpp"

namespace vesk::platform::atspi {
namespace {

// Where a search below an object stopped when the application did not answer in time, by its
// bus name and path: what was still to be asked and the fields found so far. The next search
// below the object goes on from there, so that a slow application's fields are all found over a
// few searches.
struct Progress {
  std::deque<std::string> frontier;
  std::vector<std::string> found;
  int asked = 1;
};

class Progresses {
 public:
  // The progress kept for the object, taken away; null when none was kept.
  std::optional<Progress> take(const std::string& bus, const std::string& path) {
    std::lock_guard lock(mutex_);
    auto it = kept_.find({bus, path});
    if (it == kept_.end()) return std::nullopt;
    Progress out = std::move(it->second);
    kept_.erase(it);
    return out;
  }
  void keep(const std::string& bus, const std::string& path, Progress progress) {
    std::lock_guard lock(mutex_);
    kept_.insert_or_assign({bus, path}, std::move(progress));
  }

 private:
  std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, Progress> kept_;
};

Progresses& progresses() {
  static Progresses* table = new Progresses();  // used by searches on any thread until the process ends
  return *table;
}

// The text fields below an object, found by asking each element its role, states and children
// only, a level at a time with all of a level's calls sent at once; what lies inside an element
// that manages its descendants (a table's cells, made as they are asked for) is skipped.
class FieldSweep {
 public:
  FieldSweep(GDBusConnection* connection, Duration timeout) : pipeline_(connection, timeout) {}

  // The paths of the fields below `path` on `bus`, at most `limit` elements asked; false in
  // `answered` when the application did not answer every call in time (the search then stops,
  // and the next goes on from there), in `whole` when the limit left some out or the search went
  // on from an earlier one (what that one saw may have changed since).
  std::vector<std::string> run(const std::string& bus, const std::string& path, int limit, bool& answered,
                               bool& whole) {
    std::optional<Progress> resumed = progresses().take(bus, path);
    Progress at = resumed ? std::move(*resumed) : Progress{{path}, {}, 1};
    auto level = std::make_unique<std::deque<Visit>>();
    for (std::string& p : at.frontier) level->emplace_back().path = std::move(p);
    answered = true;
    whole = !resumed;
    while (!level->empty()) {
      ask(bus, *level);
      auto next = std::make_unique<std::deque<Visit>>();
      for (const Visit& v : *level) {
        if (late(v)) {
          answered = false;
          next->emplace_back().path = v.path;  // asked again by the next search
          continue;
        }
        guint32 role = 0;
        if (GVariant* body = v.role.body("(u)"); body && v.path != path) {
          g_variant_get(body, "(u)", &role);
          if (isTextRole(static_cast<AtspiRole>(role))) at.found.push_back(v.path);
        }
        if (v.children.asked) whole = enqueue(v.children, bus, *next, at.asked, limit) && whole;
      }
      level = std::move(next);
      if (!answered) break;
    }
    if (!answered) keep(bus, path, *level, at);
    return at.found;
  }

 private:
  struct Visit {
    std::string path;
    Reply role, state, children;
  };

  static bool late(const Visit& v) {
    return v.role.error == AXError::cannotComplete || v.state.error == AXError::cannotComplete ||
           (v.children.asked && v.children.error == AXError::cannotComplete);
  }

  static void keep(const std::string& bus, const std::string& path, const std::deque<Visit>& level, Progress at) {
    at.frontier.clear();
    for (const Visit& v : level) at.frontier.push_back(v.path);
    progresses().keep(bus, path, std::move(at));
  }

  // A level's roles and states, then the children of those that do not manage their
  // descendants: asking a table of many rows for its children would have the app make an object
  // for every cell, which can take it longer than the time-out.
  void ask(const std::string& bus, std::deque<Visit>& level) {
    for (Visit& v : level) {
      pipeline_.call(bus, v.path, accessibleIface, "GetRole", nullptr, v.role);
      pipeline_.call(bus, v.path, accessibleIface, "GetState", nullptr, v.state);
    }
    pipeline_.wait();
    for (Visit& v : level)
      if (v.state.ok() && !managesDescendants(v.state))
        pipeline_.call(bus, v.path, accessibleIface, "GetChildren", nullptr, v.children);
    pipeline_.wait();
  }

  static bool managesDescendants(const Reply& state) {
    GVariant* body = state.body("(au)");
    if (!body) return false;
    VariantRef words(g_variant_get_child_value(body, 0));
    gsize count = 0;
    const auto* word = static_cast<const guint32*>(g_variant_get_fixed_array(words.get(), &count, sizeof(guint32)));
    const auto bit = static_cast<unsigned>(ATSPI_STATE_MANAGES_DESCENDANTS);
    return bit / 32 < count && ((word[bit / 32] >> (bit % 32)) & 1u) != 0;
  }

  // The children in the application's own bus, while fewer than `limit` were asked; false when
  // the limit left some out.
  static bool enqueue(const Reply& children, const std::string& bus, std::deque<Visit>& next, int& asked, int limit) {
    GVariant* body = children.body("(a(so))");
    if (!body) return true;
    VariantRef refs(g_variant_get_child_value(body, 0));
    for (gsize i = 0; i < g_variant_n_children(refs.get()); ++i) {
      const gchar* childBus = nullptr;
      const gchar* childPath = nullptr;
      g_variant_get_child(refs.get(), i, "(&s&o)", &childBus, &childPath);
      if (bus != childBus || std::string_view(childPath) == ATSPI_DBUS_PATH_NULL) continue;
      if (asked >= limit) return false;
      next.emplace_back().path = childPath;
      ++asked;
    }
    return true;
  }

  Pipeline pipeline_;
};

}  // namespace

std::optional<AXFieldSearch> AtspiElement::fieldsBelow(int limit) {
  GDBusConnection* connection = sideBus();
  const auto at = address();
  if (!connection || !at) return std::nullopt;
  if (stalls().refuses(at->first, timeout())) return AXFieldSearch{{}, false};
  bool answered = true;
  bool whole = true;
  const std::vector<std::string> paths =
      FieldSweep(connection, timeout()).run(at->first, at->second, limit, answered, whole);
  if (!answered) stalls().mark(at->first);
  AXFieldSearch out{{}, answered && whole};
  Call call(timeout());
  AXError error = AXError::success;
  AtspiAccessible* object = resolve(error);
  if (!object || !ATSPI_OBJECT(object)->app) return AXFieldSearch{{}, false};
  for (const std::string& path : paths)
    out.fields.push_back(ofObject(context_, _atspi_accessible_new(ATSPI_OBJECT(object)->app, path.c_str())));
  return out;
}

}  // namespace vesk::platform::atspi
