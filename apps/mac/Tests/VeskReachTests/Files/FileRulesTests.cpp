/*
 * Checks the path rules on spelling alone: no file is created, so FileRules has to decide from the
 * text of the path. One table covers which paths are passed over below a chosen root, the other
 * the extension, media type and document flag derived from the file name.
 */
#include "VeskReach/Files/FileRules.hpp"

#include <gtest/gtest.h>

namespace vesk {
namespace {

TEST(FileRules, ExcludesHiddenModulesAndBundlesBelowTheRootOnly) {
  struct Case {
    std::string path;
    std::string root;
    bool excluded;
  };
  // Each component below the root is judged: "/r/x/.git/config" gives x, .git and config, and .git
  // excludes it. Bundle suffixes match in any case, but node_modules only in lower case. "apps" is
  // no bundle, as the suffix needs its dot. The root itself has no components left and passes; a
  // path that is not below the root is excluded.
  const Case cases[] = {
      {"/r/notes.txt", "/r", false},
      {"/r", "/r", false},
      {"/r/x/.git/config", "/r", true},
      {"/r/.profile", "/r", true},
      {"/r/Photos Library.photoslibrary/db", "/r", true},
      {"/r/My.APP/Contents", "/r", true},
      {"/r/x/node_modules/lib/index.js", "/r", true},
      {"/r/x/Node_Modules/a", "/r", false},
      {"/r/apps/a", "/r", false},
      {"/r/Movie.iMovieLibrary", "/r", true},
      {"/r/cut.FCPBundle/x", "/r", true},
      {"/r/Old.photolibrary", "/r", true},
      {"/other/file", "/r", true},
      // The root's own components are not judged.
      {"/home/.hidden/node_modules/x.app/file.txt", "/home/.hidden/node_modules/x.app", false},
      // The root is compared as the file system compares names: on Linux a decomposed spelling
      // of the root is another folder, not below it; bytes that are not UTF-8 compare as bytes.
      {"/Caf\u00e9/a.txt", "/Caf\u00e9", false},
      {"/Cafe\u0301/a.txt", "/Caf\u00e9", true},
      {"/caf\xE9/a.txt", "/caf\xE9", false},
      {"/caf\xE8/a.txt", "/caf\xE9", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FileRules::excluded(c.path, c.root), c.excluded) << c.path << " below " << c.root;
  }
  // The overload for components already split off: an empty list stands for the root itself, and
  // the last component is judged like the others.
  EXPECT_FALSE(FileRules::excluded(std::vector<std::string>{}));
  EXPECT_TRUE(FileRules::excluded(std::vector<std::string>{"a", "b.app"}));
}

TEST(FileRules, MediaTypesAndDocumentsByLowerCasedExtension) {
  struct Case {
    std::string path;
    std::string extension;
    std::string mime;
    bool document;
  };
  // The extension is what follows the last dot of the last component, so "a.b.DOCX" gives docx,
  // while "/r.d/noext" and "trailing." give none. Media type and document flag are independent:
  // slides.key is a document with the fallback type, data.json has its own type but is no
  // document.
  const Case cases[] = {
      {"/r/Report.PDF", "pdf", "application/pdf", true},
      {"/r/archive.tar", "tar", "application/octet-stream", false},
      {"/r/Makefile", "", "application/octet-stream", false},
      {"/r/slides.key", "key", "application/octet-stream", true},
      {"/r/photo.png", "png", "image/png", false},
      {"/r/a.b.DOCX", "docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document", true},
      {"/r/data.json", "json", "application/json", false},
      {"/r/notes.Markdown", "markdown", "text/markdown", true},
      {"/r/trailing.", "", "application/octet-stream", false},
      {"/r.d/noext", "", "application/octet-stream", false},
      // The Kelvin sign is canonically the letter K.
      {"/r/slides.\u212AEY", "key", "application/octet-stream", true},
      {"/r/caf\u00c9.\u00c9X", "\u00e9x", "application/octet-stream", false},
  };
  for (const Case& c : cases) {
    // Adds the path to the message of whichever of the three checks fails.
    SCOPED_TRACE(c.path);
    EXPECT_EQ(FileRules::lowerExtension(c.path), c.extension);
    EXPECT_EQ(FileRules::mime(c.path), c.mime);
    EXPECT_EQ(FileRules::isDocument(c.path), c.document);
  }
}

}  // namespace
}  // namespace vesk
