/*
 * Keeps fixed role sets, each built on first call and then shared by reference.
 */
#include "VeskDrive/Browser/PageRoles.hpp"

namespace vesk::pageRoles {

const Roles& pressable() {
  static const Roles roles{"button", "link", "textbox", "searchbox", "checkbox", "radio", "combobox", "menuitem",
                           "menuitemcheckbox", "menuitemradio", "tab", "switch", "option", "slider", "spinbutton",
                           "listbox", "treeitem"};
  return roles;
}

const Roles& pickerFields() {
  static const Roles roles{"Date", "InputTime", "DateTime", "ColorWell"};
  return roles;
}

// A role added here makes PageSecrets::guard drop such elements inside a guarded field, not just
// blank their label and value.
const Roles& worded() {
  static const Roles roles{"StaticText", "heading", "img", "alert", "dialog", "status"};
  return roles;
}

}  // namespace vesk::pageRoles
