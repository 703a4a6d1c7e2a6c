// The plain string of a Messages body kept only as an archived attributed string (an
// NSAttributedString in Apple's typedstream form, the "attributedBody" column of chat.db).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vesk {

// The bytes of the first string object that follows the class name "NSString": after the next
// "+" comes its length (one byte; or 0x81 and a 16-bit, or 0x82 and a 32-bit little-endian
// number), then that many bytes of UTF-8. Absent when there is no such string, its length is 0,
// it runs past the end or it is not UTF-8. Reads nothing outside `body`, whatever its bytes.
std::optional<std::string> attributedBodyText(std::string_view body);

}  // namespace vesk
