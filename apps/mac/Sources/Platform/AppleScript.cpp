/*
 * Builds descriptors and reads them back through one variant. The factories pick the alternative
 * by index and the readers test that same index, so nothing is coerced: integer 1 gives no
 * boolean. These indexes must keep the order of Type, because type() casts the variant's index to
 * it.
 */
#include "Platform/AppleScript.hpp"

#include <algorithm>
#include <chrono>

namespace vesk::platform {

// --- AEDesc ---

AEDesc::AEDesc(const AEDesc&) = default;
AEDesc::AEDesc(AEDesc&&) noexcept = default;
AEDesc& AEDesc::operator=(const AEDesc&) = default;
AEDesc& AEDesc::operator=(AEDesc&&) noexcept = default;
AEDesc::~AEDesc() = default;

AEDesc AEDesc::text(std::string utf8) { return AEDesc(std::in_place_index<0>, std::move(utf8)); }

AEDesc AEDesc::date(WallTime time) {
  // Cut down to the second, but not below the earliest whole second a time can hold (the distant
  // past), which would wrap round to a date far in the future.
  using std::chrono::seconds;
  const seconds earliest = std::chrono::ceil<seconds>(WallTime::min().time_since_epoch());
  // Floor rounds towards the past before the epoch too: -1.5 s becomes -2 s, where a plain cast
  // would give -1 s.
  const seconds whole = std::max(std::chrono::floor<seconds>(time.time_since_epoch()), earliest);
  return AEDesc(std::in_place_index<1>, WallTime(whole));
}

AEDesc AEDesc::boolean(bool value) { return AEDesc(std::in_place_index<2>, value); }

AEDesc AEDesc::integer(int64_t value) { return AEDesc(std::in_place_index<3>, value); }

AEDesc AEDesc::list(std::vector<AEDesc> items) { return AEDesc(std::in_place_index<4>, std::move(items)); }

std::optional<std::string> AEDesc::stringValue() const {
  if (const auto* s = std::get_if<0>(&value_)) return *s;
  return std::nullopt;
}

std::optional<WallTime> AEDesc::dateValue() const {
  if (const auto* d = std::get_if<1>(&value_)) return *d;
  return std::nullopt;
}

std::optional<bool> AEDesc::booleanValue() const {
  if (const auto* b = std::get_if<2>(&value_)) return *b;
  return std::nullopt;
}

std::optional<int64_t> AEDesc::integerValue() const {
  if (const auto* i = std::get_if<3>(&value_)) return *i;
  return std::nullopt;
}

size_t AEDesc::numberOfItems() const {
  const auto* items = std::get_if<4>(&value_);
  return items ? items->size() : 0;
}

const AEDesc* AEDesc::item(size_t index) const {
  const auto* items = std::get_if<4>(&value_);
  // Index 0 is turned away before the subtraction below, which would wrap round.
  if (!items || index < 1 || index > items->size()) return nullptr;
  // Points into this descriptor's own vector, so it dangles once the list is assigned to or
  // destroyed.
  return &(*items)[index - 1];
}

const AEDesc* AppleEvent::parameter(FourCharCode keyword) const {
  auto found = parameters.find(keyword);
  // Stays valid while other keywords are added, since map nodes do not move.
  return found == parameters.end() ? nullptr : &found->second;
}

}  // namespace vesk::platform
