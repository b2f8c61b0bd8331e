// The line reader over a real pipe, fed by a writer thread in pieces.
#include "acp/rpc/line_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/this_coro.hpp>

#include "support/run_awaitable.h"

namespace velkor::acp::rpc {
namespace {

namespace asio = boost::asio;

using Lines = std::vector<std::pair<std::string, bool>>;  // text, oversized

// Every line the reader hands out for `pieces`, written one after another
// (each write as one call) and then closed; through `next_view` or `next`.
Lines read_all(const std::vector<std::string>& pieces, std::size_t max_line, bool views) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  std::thread writer([&pieces, fd = fds[1]] {
    for (const auto& piece : pieces) {
      std::size_t done = 0;
      while (done < piece.size()) {
        ssize_t n = write(fd, piece.data() + done, piece.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
    }
    close(fd);
  });
  Lines lines;
  test::run_awaitable([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    LineReader reader(LineReader::Pipe(ex, fds[0]), max_line);
    if (views) {
      while (auto line = co_await reader.next_view())
        lines.emplace_back(std::string(line->text), line->oversized);
    } else {
      while (auto line = co_await reader.next())
        lines.emplace_back(std::move(line->text), line->oversized);
    }
  });
  writer.join();
  return lines;
}

struct Case {
  const char* name;
  std::vector<std::string> pieces;
  std::size_t max_line;
  Lines expected;
};

TEST(LineReader, SplitsPiecesIntoLines) {
  const std::string big(200'000, 'b');  // far beyond the usual buffer, under the limit
  const std::string runaway(100'000, 'r');
  const Case cases[] = {
      {"endings", {"a\nb\r\n\nc\r"}, 64, {{"a", false}, {"b", false}, {"", false}, {"c", false}}},
      {"split across writes",
       {"ab", "c\nd", "e\n", "f"},
       64,
       {{"abc", false}, {"de", false}, {"f", false}}},
      {"a long line whole, then short ones",
       {big.substr(0, 70'000), big.substr(70'000) + "\nx\n"},
       LineReader::kDefaultMaxLine,
       {{big, false}, {"x", false}}},
      // The first read cannot hold the line feed, so the line is cut there
      // and the rest of it skipped.
      {"oversized",
       {runaway + "\nafter\n"},
       1000,
       {{runaway.substr(0, 1000), true}, {"after", false}}},
      {"oversized at the end of input",
       {"ok\n", runaway},
       1000,
       {{"ok", false}, {runaway.substr(0, 1000), true}}},
      {"nothing", {}, 64, {}},
  };
  for (const Case& c : cases) {
    for (bool views : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (views ? " (views)" : " (copies)"));
      EXPECT_EQ(read_all(c.pieces, c.max_line, views), c.expected);
    }
  }
}

// Many lines of every length, in writes that cut them anywhere: the buffer
// moves its unread rest to the front again and again without losing a byte.
TEST(LineReader, ManyLinesAcrossManyReads) {
  Lines expected;
  std::string all;
  for (int i = 0; i < 20'000; ++i) {
    std::string text(static_cast<std::size_t>(i * 7919 % 700), static_cast<char>('a' + i % 26));
    text += std::to_string(i);
    all += text + "\n";
    expected.emplace_back(std::move(text), false);
  }
  std::vector<std::string> pieces;
  for (std::size_t at = 0, n = 1; at < all.size(); at += n, n = n * 31 % 9973 + 1)
    pieces.push_back(all.substr(at, n));
  EXPECT_EQ(read_all(pieces, LineReader::kDefaultMaxLine, true), expected);
}

}  // namespace
}  // namespace velkor::acp::rpc
