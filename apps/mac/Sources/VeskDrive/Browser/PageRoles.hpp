// Which accessibility roles of a page give an element of its look: the tables the page's look
// and its password guard both read. Pure; any thread.
#pragma once

#include <functional>
#include <set>
#include <string>

namespace vesk::pageRoles {

using Roles = std::set<std::string, std::less<>>;

// Roles that always give an element (17), and roles that give one only with a name (6).
const Roles& pressable();
const Roles& worded();
// Date, time, date-and-time and colour fields (4): always listed, their value read from the DOM
// snapshot (the accessibility tree does not carry it), focused rather than clicked before
// typing (a click at the centre of a narrow date field lands on its year).
const Roles& pickerFields();

}  // namespace vesk::pageRoles
