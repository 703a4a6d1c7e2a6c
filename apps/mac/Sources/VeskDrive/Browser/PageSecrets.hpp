// What the password guard of a page look decides on: every field the page renders, in every one
// of its documents, whether or not the look lists it. A look lists at most 400 elements of the
// main frame's accessibility tree, while its screenshot shows everything: fields past the cap,
// fields the tree ignores (under aria-hidden, behind a modal dialog) and fields inside frames.
// Pure; reads the DevTools results leniently and never throws for their content; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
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

// A frame owner (an iframe, object or embed) on screen whose document is not in the snapshot it
// came from: `source` names that snapshot ("" for the tab's own, else the `key` of a frame read
// apart), `owner` is the owner's backend node id there.
struct FrameOwner {
  std::string source;
  int64_t owner = 0;
  bool operator==(const FrameOwner&) const = default;
};

// What a frame owner shows that its snapshot does not hold, as the tab's owner read it apart: no
// frame at all (an image, a plugin), or the DOM snapshot of its frame (a frame of another site runs
// in a process of its own), named `key` for the owners inside it.
struct PageFrame {
  FrameOwner at;
  std::string key;
  std::optional<JSONValue> snapshot;  // absent: the owner shows no frame
};

struct PageSecrets {
  // The lengths of a value that may be a secret of its own: a shorter one would match too much.
  static constexpr size_t shortestSecret = 4;
  static constexpr size_t longestSecret = 500;

  // Every text field and password input the page renders, as elements with ids "n" + backend node
  // id (in a frame read apart, its key, ":" and that id): the text inputs, text areas, editable
  // regions and ARIA text and number fields of every document of the DOM snapshot, each with the
  // value it holds and the texts that may name it (labels, aria-label, placeholder, title, name, id,
  // autocomplete) as its label, one per line; a field drawn as dots is secure. Its frame is its box
  // in the look's image; a field inside a frame has the box of the outermost frame that shows it.
  std::vector<Element> fields;
  // The accessibility tree's fields (ignored ones and those past the cap too), rendered ones only.
  std::vector<Element> treeFields;
  // Password inputs and fields drawn as dots (-webkit-text-security), of every document.
  ElementIDs passwords;
  // Fields whose texts say they hold a secret: a password word, or a one-time code.
  ElementIDs hinted;
  // Nodes of the tab's own documents, other than fields, whose text is drawn as dots, with their
  // boxes in the look's image.
  std::unordered_map<std::string, Rect> masked;
  // For each field, what else tells a person it is that field: its name and id, its label texts,
  // and its place in its form (or parent). A field put in the place of a secure one shares some.
  std::unordered_map<std::string, std::vector<std::string>> marks;
  // The texts a page draws outside fields, of every document, trimmed, of a length a secret may
  // have: a page may show a password it held as plain text of its own. Text nodes, what its layout
  // draws (generated content of pseudo-elements, in shadow roots too), the alt text of images, the
  // placeholders of fields and the options of selects.
  std::vector<std::pair<std::string, std::string>> texts;
  // False when the snapshot has no document, or a frame the page renders on screen shows a
  // document that neither the snapshot nor the frames read apart hold: what it shows cannot be
  // checked.
  bool complete = true;
  // For each accessibility node inside a field (or password input), the ids of those fields.
  std::unordered_map<std::string, std::vector<std::string>> fieldsAbove;

  // Reads an "Accessibility.getFullAXTree" result (an empty object for none), a
  // "DOMSnapshot.captureSnapshot" result (asked with the computed style "-webkit-text-security")
  // and the frames read apart from it.
  static PageSecrets read(const JSONValue& ax, const JSONValue& snapshot, const PageViewport& viewport,
                          const std::vector<PageFrame>& frames = {});
  // The frame owners on screen in `snapshot` whose documents it does not hold, named under `source`.
  static std::vector<FrameOwner> unreadFrames(const JSONValue& snapshot, const std::string& source,
                                              const PageViewport& viewport);

  // Whether a field holds a secret: a password input or one drawn as dots, hinted, or once secure.
  bool secret(const Element& field, const ElementIDs& wasSecure) const;
  // Whether a secret field shows its text in plain.
  bool showing(const ElementIDs& wasSecure) const;
  // What the guard decides on, as one text: equal for two reads of a page exactly when no secret
  // field changed its kind, whether it holds a value, its place or its box, none was made anew or
  // left, no text was put in or taken out of dots, and what the check could read stayed the same.
  // Fields of no secret may change freely. Stays in memory.
  std::string judged(const ElementIDs& wasSecure) const;
  // The boxes in the look's image of what is or was secure: secure fields, fields once secure, and
  // text drawn as dots. The image is covered there whatever the field showed at its moment.
  std::vector<Rect> covered(const ElementIDs& wasSecure) const;

  // Guards a built look with the page's `wasSecure` (which the caller has grown by `passwords`
  // and the look's secure elements): secret fields lose their value, and elements inside them or
  // drawn as dots their label and value (named roles left without a label leave the list); then,
  // when a password shows as plain text anywhere on the page, the image is withheld, and when the
  // check could not be complete, the image is dropped.
  void guard(Screen& screen, const ElementIDs& wasSecure) const;
};

}  // namespace vesk
