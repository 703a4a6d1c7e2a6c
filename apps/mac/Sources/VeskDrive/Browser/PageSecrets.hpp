// What the password guard of a page look decides on: every field the page renders, in every one
// of its documents, whether or not the look lists it. A look lists at most 400 elements of the
// main frame's accessibility tree, while its screenshot shows everything: fields past the cap,
// fields the tree ignores (under aria-hidden, behind a modal dialog) and fields inside frames.
// Pure; reads the DevTools results leniently and never throws for their content; any thread.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "Base/JSONValue.hpp"
#include "VeskDrive/PasswordGuard.hpp"
#include "VeskDrive/Screen.hpp"

namespace vesk {

// The look's viewport, as CDPPage::elements takes it: page offset and CSS size in CSS pixels,
// image pixels per CSS pixel, device pixels per CSS pixel.
struct PageViewport {
  double pageX = 0;
  double pageY = 0;
  double width = 0;
  double height = 0;
  double scale = 1;
  double deviceScale = 1;
};

struct PageSecrets {
  // Every text field and password input the page renders, as elements with ids "n" + backend node
  // id: the accessibility tree's fields (ignored ones and those past the cap too) and the text
  // inputs, text areas and editable regions of every document of the DOM snapshot, each with the
  // value it holds and, for the latter, the texts that may name it (labels, aria-label,
  // placeholder, title, name, id, autocomplete) as its label, one per line.
  std::vector<Element> fields;
  // The ids of the password inputs of every document.
  ElementIDs passwords;
  // False when the snapshot has no document, or a frame the page renders on screen has none in
  // it (a cross-origin frame runs in a process of its own): what it shows cannot be checked.
  bool complete = true;
  // For each accessibility node inside a field (or password input), the ids of those fields.
  std::unordered_map<std::string, std::vector<std::string>> fieldsAbove;

  // Reads an "Accessibility.getFullAXTree" result and a "DOMSnapshot.captureSnapshot" result.
  static PageSecrets read(const JSONValue& ax, const JSONValue& snapshot, const PageViewport& viewport);

  // Guards a built look with the page's `wasSecure` (which the caller has grown by `passwords`
  // and the look's secure elements): elements inside a password field lose their label and value
  // (named roles left without a label leave the list); then, when a password shows as plain text
  // anywhere on the page or the check could not be complete, the image is withheld.
  void guard(Screen& screen, const ElementIDs& wasSecure) const;
};

}  // namespace vesk
