// The cutting of a conflicted file into blocks: sections, context lines,
// line numbers, the diff3 base, unclosed blocks and line endings.
#include "git/conflict_blocks.h"

#include <string>

#include <gtest/gtest.h>

namespace velkor::git {

void PrintTo(const ConflictBlock& block, std::ostream* out) { *out << to_json(block).dump(); }

namespace {

TEST(ConflictBlocks, OneBlockWithContextAndLineNumbers) {
  const auto blocks =
      parse_conflict_blocks("top\n<<<<<<< HEAD\nmine\n=======\nyours\n>>>>>>> branch\nbottom\n");
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0], (ConflictBlock{0, "mine", "yours", std::nullopt, "top", "bottom", 2, 6}));
  EXPECT_EQ(to_json(blocks[0]).dump(),
            R"({"index":0,"ours":"mine","theirs":"yours","base":null,"context_before":"top",)"
            R"("context_after":"bottom","start_line":2,"end_line":6})");
}

TEST(ConflictBlocks, BaseSectionSeparatorsAndEmptyLines) {
  struct Case {
    const char* name;
    std::string text;
    ConflictBlock want;
  };
  const Case cases[] = {
      {"diff3 base",
       "<<<<<<< a\no1\no2\n||||||| base\nb\n=======\nt\n>>>>>>> b\n",
       {0, "o1\no2", "t", "b", "", "", 1, 8}},
      {"empty base is not null",
       "<<<<<<< a\no\n|||||||\n=======\nt\n>>>>>>> b",
       {0, "o", "t", "", "", "", 1, 6}},
      {"a second base marker drops the first base",
       "<<<<<<< a\n||||||| x\nold\n||||||| y\nnew\n=======\n>>>>>>> b\n",
       {0, "", "", "new", "", "", 1, 7}},
      {"separator with trailing blanks counts",
       "<<<<<<< a\no\n=======  \t\nt\n>>>>>>> b\n",
       {0, "o", "t", std::nullopt, "", "", 1, 5}},
      {"indented separator is content",
       "<<<<<<< a\no\n  =======\nt\n>>>>>>> b\n",
       {0, "o\n  =======\nt", "", std::nullopt, "", "", 1, 5}},
      {"leading empty lines leave no trace, later ones stay",
       "<<<<<<< a\n\n\no\n\nx\n=======\n\nt\n>>>>>>> b\n",
       {0, "o\n\nx", "t", std::nullopt, "", "", 1, 10}},
      {"an opening marker inside a block is content",
       "<<<<<<< a\n<<<<<<< inner\n=======\nt\n>>>>>>> b\n",
       {0, "<<<<<<< inner", "t", std::nullopt, "", "", 1, 5}},
      {"unclosed block takes the rest",
       "p\n<<<<<<< a\no\n=======\nt\nmore\n",
       {0, "o", "t\nmore", std::nullopt, "p", "", 2, 2}},
      {"carriage returns before line feeds are dropped",
       "top\r\n<<<<<<< a\r\nmine\r\n=======\r\nyours\r\n>>>>>>> b\r\nbottom\r\n",
       {0, "mine", "yours", std::nullopt, "top", "bottom", 2, 6}},
  };
  for (const auto& c : cases) {
    const auto blocks = parse_conflict_blocks(c.text);
    ASSERT_EQ(blocks.size(), 1u) << c.name;
    EXPECT_EQ(blocks[0], c.want) << c.name;
  }
}

TEST(ConflictBlocks, NeighbouringBlocksShareTheirContext) {
  const std::string text =
      "<<<<<<< a\no1\n=======\nt1\n>>>>>>> b\np1\np2\np3\n<<<<<<< a\no2\n=======\nt2\n>>>>>>> b\n";
  const auto blocks = parse_conflict_blocks(text);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].context_before, "");
  EXPECT_EQ(blocks[0].context_after, "p1\np2\np3\n<<<<<<< a\no2");
  EXPECT_EQ(blocks[1].index, 1u);
  EXPECT_EQ(blocks[1].context_before, "t1\n>>>>>>> b\np1\np2\np3");
  EXPECT_EQ(blocks[1].start_line, 9u);
  EXPECT_EQ(blocks[1].end_line, 13u);
  // Five lines of context at most, on both sides.
  const auto far =
      parse_conflict_blocks("1\n2\n3\n4\n5\n6\n<<<<<<<\n=======\n>>>>>>>\n7\n8\n9\n10\n11\n12");
  ASSERT_EQ(far.size(), 1u);
  EXPECT_EQ(far[0].context_before, "2\n3\n4\n5\n6");
  EXPECT_EQ(far[0].context_after, "7\n8\n9\n10\n11");
}

TEST(ConflictBlocks, TextWithoutOpeningMarkerHasNoBlock) {
  EXPECT_TRUE(parse_conflict_blocks("").empty());
  EXPECT_TRUE(parse_conflict_blocks("a\n=======\n>>>>>>> b\n").empty());
  EXPECT_TRUE(parse_conflict_blocks(" <<<<<<< indented\n").empty());
}

}  // namespace
}  // namespace velkor::git
