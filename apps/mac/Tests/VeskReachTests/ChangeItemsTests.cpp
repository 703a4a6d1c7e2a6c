/*
 * Checks the path from a source record to the batches that are sent, with literal expectations.
 * ItemMaker turns a record into a ChangeItem with a content hash, Differ::plan compares that hash
 * with the one kept under the same id, and Differ::apply writes the plan back into the kept
 * hashes. Batcher::batches then cuts a list of items by count and by encoded bytes, keeping their
 * order and shortening a body that is too large. The tests share no state, so they can run in any
 * order.
 */
#include "VeskReach/Feeds/ChangeItems.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "VeskReach/Files/Hashing.hpp"
#include "TestSupport/TestTimes.hpp"

namespace vesk {
namespace {

using namespace std::chrono_literals;

using testing::t0;

// Counts the bytes of the written JSON, so quotes, keys and escapes are included. The byte tests
// derive their budgets from it instead of fixing numbers that would shift with the format.
size_t encodedSize(const ChangeItem& item) {
  return item.toJSON().write(JSONWriteOptions::defaultEncoding()).size();
}

// The hash is the same for each id, so tests that compare hashes set their own afterwards. The
// body stays unset.
ChangeItem small(std::string id) {
  return {.id = std::move(id), .hash = "h", .kind = "note", .title = "t"};
}

// A count of 0 gives a present but empty body, not a missing one. The tests use that to measure
// what an item costs around its body. Each 'x' is one byte in JSON, so the encoded size grows by
// exactly bodyBytes.
ChangeItem withBody(std::string id, size_t bodyBytes) {
  ChangeItem item = small(std::move(id));
  item.body = std::string(bodyBytes, 'x');
  return item;
}

std::vector<size_t> sizesOf(const std::vector<std::vector<ChangeItem>>& batches) {
  std::vector<size_t> sizes;
  for (const auto& batch : batches) sizes.push_back(batch.size());
  return sizes;
}

std::vector<std::string> idsOf(const std::vector<ChangeItem>& items) {
  std::vector<std::string> ids;
  for (const ChangeItem& item : items) ids.push_back(item.id);
  return ids;
}

// --- ItemMaker ---

TEST(ItemMaker, ContentHashJoinsThePartsWithUnitSeparators) {
  // The literal pins the exact bytes that are hashed. Without a separator the last check would
  // fail, because {"ab", ""} and {"a", "b"} both join to "ab".
  EXPECT_EQ(ItemMaker::contentHash({"a", "b"}),
            "f04cdced9736a69da6103f08a4daaf8c485dd481217d218a1b4993c8c3968e13");
  // The separator stands between parts only: one part hashes as itself, and no parts hash as the
  // empty string.
  EXPECT_EQ(ItemMaker::contentHash({"a"}), Hashing::sha256("a"));
  EXPECT_EQ(ItemMaker::contentHash({}), Hashing::sha256(""));
  EXPECT_NE(ItemMaker::contentHash({"ab", ""}), ItemMaker::contentHash({"a", "b"}));
}

TEST(ItemMaker, Reminders) {
  // The 400 ms are there to be dropped: the expected time is the whole second of t0.
  const ReminderRecord doneDue{.id = "r1", .list = "Groceries", .title = "Milk", .due = "2024-06-01",
                               .done = true, .modified = t0 + 400ms};
  // The literal hash fixes which fields go in, their order and their form. If any of these
  // changed, reminders already known under the old hash would look changed and be planned again.
  EXPECT_EQ(ItemMaker::reminder(doneDue),
            (ChangeItem{.id = "r1",
                        .hash = "05cd63e97b8f0df5ededc03235c4c8d92c8aea987b5ed8397d4602e7287c4c61",
                        .kind = "reminder",
                        .title = "Milk",
                        .meta = JSONValue::object({{"list", "Groceries"},
                                                   {"done", true},
                                                   {"due", "2024-06-01"},
                                                   {"modified", "2026-03-01T09:05:07Z"}})}));

  // With no due or modified time set, both keys are left out of the meta rather than written as
  // null.
  const ReminderRecord withNotes{.id = "r2", .list = "Groceries", .title = "Milk",
                                 .notes = "semi-skimmed"};
  EXPECT_EQ(ItemMaker::reminder(withNotes),
            (ChangeItem{.id = "r2",
                        .hash = "851afbbac6ce7f90666fef5202349b3f276906a4016585c7cdcb305e18dd054b",
                        .kind = "reminder",
                        .title = "Milk",
                        .body = "semi-skimmed",
                        .meta = JSONValue::object({{"list", "Groceries"}, {"done", false}})}));
  // Empty notes are a body, and hash like no notes.
  ReminderRecord emptyNotes = withNotes;
  emptyNotes.notes = "";
  EXPECT_EQ(ItemMaker::reminder(emptyNotes).body, "");
  // Resetting the optional is what removes the body; the empty string above stays a value.
  emptyNotes.notes.reset();
  EXPECT_EQ(ItemMaker::reminder(emptyNotes).body, std::nullopt);
}

TEST(ItemMaker, ReminderListsHashTheirTitleAlone) {
  // The id gains the prefix "list:", which keeps a list apart from a reminder that has the same
  // raw id.
  const ChangeItem item = ItemMaker::list({.id = "L7", .title = "Home"});
  EXPECT_EQ(item, (ChangeItem{.id = "list:L7",
                              .hash = "3a78695388b38b5cceefaf6796b0137877514593543b91af2752d5a17e3d736c",
                              .kind = "list",
                              .title = "Home"}));
  // Another id with the same title gives the same hash, so hashes can only be compared under one
  // id.
  EXPECT_EQ(ItemMaker::list({.id = "L8", .title = "Home"}).hash, item.hash);
  EXPECT_NE(ItemMaker::list({.id = "L7", .title = "Work"}).hash, item.hash);
}

TEST(ItemMaker, Notes) {
  const NoteRecord record{.id = "n1", .title = "Plan", .body = "<div>hi</div>", .folder = "Work",
                          .modified = t0, .shared = true};
  const ChangeItem item = ItemMaker::note(record);
  EXPECT_EQ(item, (ChangeItem{.id = "n1",
                              .hash = "a7e05a9df52a1be2a2067180ea705d4b2a1844d414752bfd04380ec630ba4e80",
                              .kind = "note",
                              .title = "Plan",
                              .body = "<div>hi</div>",
                              .meta = JSONValue::object({{"folder", "Work"},
                                                         {"shared", true},
                                                         {"modified", "2026-03-01T09:05:07Z"}})}));

  NoteRecord moved = record;
  moved.folder = "Home";
  // The folder is part of the hash, so moving a note counts as a change even when its text is the
  // same.
  EXPECT_NE(ItemMaker::note(moved).hash, item.hash);
  NoteRecord locked = record;
  locked.locked = true;
  // The whole item stays equal, so the locked flag reaches neither the hash nor the meta, and
  // locking alone sends nothing.
  EXPECT_EQ(ItemMaker::note(locked), item);
  NoteRecord undated = record;
  undated.modified.reset();
  // Looking up an absent key yields null, so this checks that the key is missing.
  EXPECT_EQ(ItemMaker::note(undated).meta["modified"], nullptr);
}

TEST(ItemMaker, SessionsShareTheirMessageOnlyWhenAsked) {
  const AgentSession session{.id = "claude:s1", .agent = AgentKind::claude, .project = "vesk",
                             .state = AgentState::waitingForYou, .at = t0 + 900ms,
                             .message = "Allow edit?"};

  EXPECT_EQ(ItemMaker::session(session, true),
            (ChangeItem{.id = "claude:s1",
                        .hash = "59fdd2868847027acf7c3eb058a2ee5c17604c9fe596fb2b24f1e99c3032c893",
                        .kind = "session",
                        .title = "vesk",
                        .body = "Allow edit?",
                        .meta = JSONValue::object({{"agent", "claude"},
                                                   {"project", "vesk"},
                                                   {"state", "waiting_for_you"},
                                                   {"at", "2026-03-01T09:05:07Z"},
                                                   {"message", "Allow edit?"}})}));

  // Withholding the message must clear it in both places that carry it, the body and the meta.
  const ChangeItem unshared = ItemMaker::session(session, false);
  EXPECT_EQ(unshared.body, std::nullopt);
  EXPECT_EQ(unshared.meta["message"], nullptr);
  EXPECT_EQ(unshared.hash, "70358c3fbf1967141c2b31dbceb06f5f73f8d318633891faee682ecadc9f624f");
  AgentSession silent = session;
  silent.message.reset();
  // A withheld message hashes like one that does not exist. A new message therefore causes no
  // change while sharing is off.
  EXPECT_EQ(ItemMaker::session(silent, true).hash, unshared.hash);
  // Within one whole second the time hashes alike.
  silent.at = t0;
  EXPECT_EQ(ItemMaker::session(silent, false).hash, unshared.hash);
  // From t0 + 900 ms to t0 + 1 s is only 100 ms, but it crosses into the next whole second, so the
  // hash differs.
  silent.at = t0 + 1s;
  EXPECT_NE(ItemMaker::session(silent, false).hash, unshared.hash);
}

TEST(ItemMaker, TombstonesCarryOnlyTheIdAndKind) {
  EXPECT_EQ(ItemMaker::tombstone("/a/b.txt", "file"),
            (ChangeItem{.id = "/a/b.txt", .hash = "", .kind = "file", .title = "",
                        .meta = JSONValue::object(), .gone = true}));
}

// --- Differ ---

TEST(Differ, PlanSendsNewAndChangedItemsThenTombstonesWhenComplete) {
  // Covers each outcome: "a" has its known hash and is skipped, "c" is new, "d" went from "hd" to
  // "hd2", and "b" is missing from the current items.
  const ItemHashes known{{"a", "ha"}, {"b", "hb"}, {"d", "hd"}};
  std::vector<ChangeItem> current{small("a"), small("c"), small("d")};
  current[0].hash = "ha";
  current[1].hash = "hc";
  current[2].hash = "hd2";

  const auto complete = Differ::plan(known, current, true, "reminder");
  EXPECT_EQ(complete, (std::vector<ChangeItem>{current[1], current[2],
                                               ItemMaker::tombstone("b", "reminder")}));
  // When the listing is incomplete, the absence of "b" does not prove it is gone, so no tombstone
  // is made.
  EXPECT_EQ(Differ::plan(known, current, false, "reminder"),
            (std::vector<ChangeItem>{current[1], current[2]}));
  // An empty incomplete listing must not read as everything deleted.
  EXPECT_TRUE(Differ::plan(known, {}, false, "note").empty());
}

TEST(Differ, TombstonesFollowCodePointOrder) {
  // The order is by code point, not alphabet: "Z" (U+005A) comes before "a" (U+0061), and "é"
  // (U+00E9) after "z" (U+007A). A fixed order makes the plan independent of how the hashes are
  // stored.
  const ItemHashes known{{"z", "1"}, {"a", "2"}, {"m", "3"}, {"\u00e9", "4"}, {"Z", "5"}, {"\U0001F600", "6"}};
  EXPECT_EQ(idsOf(Differ::plan(known, {}, true, "note")),
            (std::vector<std::string>{"Z", "a", "m", "z", "\u00e9", "\U0001F600"}));
}

TEST(Differ, ApplyLeavesTheHashesTheServiceLastSaw) {
  ItemHashes hashes{{"a", "ha"}, {"b", "hb"}};
  std::vector<ChangeItem> current{small("a"), small("c")};
  current[0].hash = "ha2";
  current[1].hash = "hc";

  // The plan holds "a" with its new hash, the new "c" and a tombstone for "b"; applying it
  // overwrites, inserts and erases in turn.
  Differ::apply(Differ::plan(hashes, current, true, "note"), hashes);
  EXPECT_EQ(hashes, (ItemHashes{{"a", "ha2"}, {"c", "hc"}}));
  // A tombstone for an unknown id changes nothing, and in particular adds no entry with an empty
  // hash.
  Differ::apply({ItemMaker::tombstone("never-known", "note")}, hashes);
  EXPECT_EQ(hashes, (ItemHashes{{"a", "ha2"}, {"c", "hc"}}));
  // A second plan over the same items has nothing to send.
  EXPECT_TRUE(Differ::plan(hashes, current, true, "note").empty());
}

// --- Batcher ---

TEST(Batcher, CutsByItemCount) {
  struct Case {
    size_t items;
    std::vector<size_t> sizes;
  };
  // No items give no batches, not one empty batch. 100 items still fit together and the 101st
  // opens a second batch. These items are small enough that only the count cuts.
  for (const Case& c : {Case{0, {}}, Case{1, {1}}, Case{100, {100}}, Case{101, {100, 1}},
                        Case{250, {100, 100, 50}}}) {
    std::vector<ChangeItem> items;
    for (size_t i = 0; i < c.items; ++i) items.push_back(small("i" + std::to_string(i)));
    const auto batches = Batcher::batches(items, maxChangeItems, maxChangeBytes);
    EXPECT_EQ(sizesOf(batches), c.sizes) << c.items << " items";
    std::vector<ChangeItem> joined;
    for (const auto& batch : batches) joined.insert(joined.end(), batch.begin(), batch.end());
    EXPECT_EQ(joined, items) << "order kept, nothing changed";
  }
}

TEST(Batcher, CutsByBytesLeavingRoomForTheMessage) {
  // Two of 600,000 bytes exceed the 998,000 of a batch.
  EXPECT_EQ(sizesOf(Batcher::batches({withBody("a", 600'000), withBody("b", 600'000),
                                      withBody("c", 600'000)},
                                     maxChangeItems, maxChangeBytes)),
            (std::vector<size_t>{1, 1, 1}));

  // Items that sum to the budget exactly share a batch; one byte more does not.
  const size_t overhead = encodedSize(withBody("a", 0));
  // 2000 bytes of the limit are held back for the message around the items, which leaves 8000.
  const size_t budget = 10'000 - 2000;
  // Each item encodes to 4000 bytes, so the two add up to 8000. The ids have equal length, so one
  // overhead serves both. Only the items are summed; commas between them come out of the held-back
  // bytes.
  const std::vector<ChangeItem> exact{withBody("a", budget / 2 - overhead),
                                      withBody("b", budget / 2 - overhead)};
  EXPECT_EQ(sizesOf(Batcher::batches(exact, maxChangeItems, 10'000)), (std::vector<size_t>{2}));
  // The second item is now 4001 bytes, and 8001 exceeds 8000.
  const std::vector<ChangeItem> over{withBody("a", budget / 2 - overhead),
                                     withBody("b", budget / 2 - overhead + 1)};
  EXPECT_EQ(sizesOf(Batcher::batches(over, maxChangeItems, 10'000)), (std::vector<size_t>{1, 1}));
}

// Items of every shape are measured by the bytes of their JSON: two that fill the budget exactly
// share a batch, and one byte less of budget parts them.
TEST(Batcher, MeasuresEachShapeOfItemByItsJSON) {
  ChangeItem file = small("/Users/me/a \u00e9.txt");
  file.kind = "file";
  // The tab, quote and backslash grow when escaped, and the nested array, fraction and null each
  // have their own written form. A size estimated from raw string lengths would be wrong here.
  file.meta = JSONValue::object({{"path", "/Users/me/a/b.txt"}, {"size", 1532}, {"document", true},
                                 {"tabs", "a\tb\"c\\"}, {"list", JSONValue::array({1.5, nullptr})}});
  ChangeItem withText = withBody("n", 40);
  withText.body = "line\nnext /\u2028 \U0001F600";
  for (const ChangeItem& item : {file, withText, ItemMaker::tombstone("/x/y", "file"), small("s")}) {
    SCOPED_TRACE(item.id);
    const size_t size = encodedSize(item);
    // After the 2000 held back, exactly twice the item's size is left. The same item twice also
    // shows that equal ids are not merged.
    EXPECT_EQ(sizesOf(Batcher::batches({item, item}, maxChangeItems, 2000 + 2 * size)), (std::vector<size_t>{2}));
    EXPECT_EQ(sizesOf(Batcher::batches({item, item}, maxChangeItems, 2000 + 2 * size - 1)),
              (std::vector<size_t>{1, 1}));
  }
}

TEST(Batcher, HalvesAnOversizedBodyAndKeepsItsHash) {
  // The body alone exceeds the 998,000 bytes available. One halving leaves 600,000, which fits
  // with room for the next item.
  ChangeItem big = withBody("big", 1'200'000);
  big.hash = "hash of the full content";
  const auto batches = Batcher::batches({big, small("next")}, maxChangeItems, maxChangeBytes);

  ASSERT_EQ(sizesOf(batches), (std::vector<size_t>{2}));
  const ChangeItem& sent = batches[0][0];
  EXPECT_EQ(sent.body, std::string(600'000, 'x'));  // cut once
  // The hash must stay that of the full content. If it were recomputed from the cut body, applying
  // the sent item would store a hash that the next plan finds different, and the item would go out
  // again each time.
  EXPECT_EQ(sent.hash, "hash of the full content");
  EXPECT_EQ(batches[0][1], small("next"));
}

TEST(Batcher, CutsBodiesByCharactersNeverInsideOne) {
  // "e" with a combining acute accent: one character of two code points and three bytes.
  auto accented = [](int characters) {
    std::string text;
    for (int i = 0; i < characters; ++i) text += "e\u0301";
    return text;
  };
  ChangeItem item = small("n");
  // The odd count makes the halving round down: 1001 characters are 2002 code points and 3003
  // bytes.
  item.body = accented(1001);
  const size_t overhead = encodedSize(withBody("n", 0));
  // Half of 1001 characters is 500 (1500 bytes), which just fits; half of the code points or
  // of the bytes would be 1501 bytes and end inside a character.
  const auto batches = Batcher::batches({item}, maxChangeItems, 2000 + overhead + 1500);

  ASSERT_EQ(sizesOf(batches), (std::vector<size_t>{1}));
  EXPECT_EQ(batches[0][0].body, accented(500));
}

TEST(Batcher, AnItemThatCannotFitTravelsAlone) {
  ChangeItem untitled = small("no body");
  // Only bodies are cut, so an item whose title alone exceeds the limit cannot be made to fit.
  untitled.title = std::string(1'100'000, 't');
  ChangeItem bodied = small("body cut to nothing");
  bodied.title = std::string(1'100'000, 't');
  bodied.body = std::string(1'000, 'x');

  // The oversized items are still sent, each in its own batch. "a" and "b" would fit together but
  // stay apart, because joining them would break the order.
  const auto batches = Batcher::batches({small("a"), untitled, bodied, small("b")},
                                        maxChangeItems, maxChangeBytes);
  ASSERT_EQ(sizesOf(batches), (std::vector<size_t>{1, 1, 1, 1}));
  EXPECT_EQ(batches[1][0], untitled);
  // Halving goes on until nothing is left, and the result is an empty body, not a missing one.
  EXPECT_EQ(batches[2][0].body, "");
  EXPECT_EQ(batches[3][0], small("b"));
}

TEST(Batcher, AnItemThatCannotBeEncodedCountsAsNothing) {
  ChangeItem odd = small("odd");
  // JSON has no form for NaN, so encoding this item fails and it adds no bytes to the batch. It
  // keeps its place between its neighbours instead of being dropped or ending the batch.
  odd.meta = JSONValue::object({{"x", std::numeric_limits<double>::quiet_NaN()}});
  const auto batches = Batcher::batches({small("a"), odd, small("b")}, maxChangeItems, maxChangeBytes);
  ASSERT_EQ(sizesOf(batches), (std::vector<size_t>{3}));
  // Compared by id, since NaN is not equal to itself and comparing whole items could fail on an
  // unchanged one.
  EXPECT_EQ(batches[0][1].id, "odd");
}

}  // namespace
}  // namespace vesk
