#include "Base/SpoolLine.hpp"

#include <gtest/gtest.h>

namespace vesk::spool {
namespace {

TEST(SpoolLineTest, WritesSortedKeysAndALineFeed) {
  const Line line{.agent = "codex", .at = 1700000000.5, .event = "Stop", .session = "s/1", .status = "done"};
  EXPECT_EQ(write(line),
            "{\"agent\":\"codex\",\"at\":1700000000.5,\"event\":\"Stop\",\"session\":\"s/1\",\"status\":\"done\",\"v\":1}\n");
}

TEST(SpoolLineTest, ReadsWhatItWrote) {
  const Line line{.agent = "claude",
                  .at = 1.25,
                  .event = "",
                  .session = "abc",
                  .cwd = "/home/u/p",
                  .message = "é\n",
                  .status = std::nullopt};
  std::string text = write(line);
  text.pop_back();
  const std::optional<Line> read = spool::read(text);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->agent, line.agent);
  EXPECT_EQ(read->at, line.at);
  EXPECT_EQ(read->event, line.event);
  EXPECT_EQ(read->session, line.session);
  EXPECT_EQ(read->cwd, line.cwd);
  EXPECT_EQ(read->message, line.message);
  EXPECT_EQ(read->status, std::nullopt);
}

TEST(SpoolLineTest, RefusesLinesWithoutTheRequiredMembers) {
  for (const char* text : {"", "[]", "{\"agent\":\"claude\",\"at\":1,\"event\":\"e\"}",
                           "{\"agent\":\"claude\",\"at\":1,\"event\":\"e\",\"session\":\"\"}",
                           "{\"agent\":\"claude\",\"at\":\"1\",\"event\":\"e\",\"session\":\"s\"}",
                           "{\"agent\":1,\"at\":1,\"event\":\"e\",\"session\":\"s\"}",
                           "{\"agent\":\"claude\",\"at\":1,\"session\":\"s\"}"}) {
    EXPECT_EQ(read(text).has_value(), false) << text;
  }
  const std::optional<Line> other = read("{\"agent\":\"claude\",\"at\":1,\"event\":\"e\",\"session\":\"s\",\"cwd\":7}");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->cwd, std::nullopt);
}

}  // namespace
}  // namespace vesk::spool
