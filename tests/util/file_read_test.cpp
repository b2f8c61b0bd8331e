/*
 * Checks a file reader that returns either the text or an error string, using files in a fresh
 * temporary directory and two device files. Errors are compared word for word, so a reworded
 * message fails here.
 */
#include "util/file_read.h"

#include <fstream>

#include <gtest/gtest.h>

#include "support/fifo.h"
#include "support/temp_dir.h"

namespace velkor {
namespace {

namespace fs = std::filesystem;

TEST(ReadRegularFile, ReadsARegularFileAndFollowsLinks) {
  test::TempDir dir;
  test::write_text_file(dir / "a.txt", "hello\n");
  fs::create_symlink(dir / "a.txt", dir / "link");
  EXPECT_EQ(read_regular_file(dir / "a.txt").value(), "hello\n");
  EXPECT_EQ(read_regular_file(dir / "link").value(), "hello\n");
  EXPECT_EQ(read_regular_file(dir / "missing").error(), "No such file or directory");
  EXPECT_EQ(read_regular_file(dir.path()).error(), "Is a directory");
}

// A FIFO without data and an endless device both fail at once instead of
// blocking the caller or reading without end.
TEST(ReadRegularFile, RefusesFifosAndDevices) {
  test::TempDir dir;
  test::FifoWithWriter fifo(dir / "pipe");
  auto from_fifo = read_regular_file(fifo.path());
  ASSERT_FALSE(from_fifo) << "read " << from_fifo->size() << " bytes";
  EXPECT_EQ(from_fifo.error(), "not a regular file");
  EXPECT_EQ(read_regular_file("/dev/zero").error(), "not a regular file");
  EXPECT_EQ(read_regular_file("/dev/null").error(), "not a regular file");
}

TEST(ReadRegularFile, ReadsAtMostTheCapAndNamesIt) {
  test::TempDir dir;
  test::write_text_file(dir / "big", std::string(2048, 'x'));
  // A cap equal to the size still passes, and the error names the cap, not the size. 1024 is a
  // whole number of KiB and prints as 1 KiB, while 2047 stays in bytes.
  EXPECT_EQ(read_regular_file(dir / "big", 2048).value().size(), 2048u);
  EXPECT_EQ(read_regular_file(dir / "big", 1024).error(), "file is larger than 1 KiB");
  EXPECT_EQ(read_regular_file(dir / "big", 2047).error(), "file is larger than 2047 bytes");
  EXPECT_EQ(describe_size(kFileReadCap), "64 MiB");
}

TEST(ReadRegularFile, RefusesAPathHoldingNul) {
  test::TempDir dir;
  test::write_text_file(dir / "inside.txt", "secret");
  // The count of 5 keeps the NUL and the four characters after it. Without it the literal would
  // end at once and the path would name the existing inside.txt.
  fs::path cut((dir / "inside.txt").string() + std::string("\0.png", 5));
  EXPECT_EQ(read_regular_file(cut).error(), "path contains a NUL byte");
}

}  // namespace
}  // namespace velkor
