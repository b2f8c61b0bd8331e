#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "app/app_test_env.h"
#include "base/fs_commands.h"
#include "support/child_process.h"
#include "support/fifo.h"
#include "support/real_daemon.h"
#include "support/remote_window.h"
#include "support/run_awaitable.h"
#include "support/small_tmpfs.h"
#include "util/json/strict_reader.h"

namespace velkor::base {
namespace {

using namespace test::dispatch_names;
namespace fs = std::filesystem;

std::string traversal(const fs::path& path, const fs::path& base) {
  return "Path traversal attempt detected: " + path.string() + " is outside allowed base " +
         base.string();
}

// ---- the tree ----

TEST(ReadDirTree, SiblingOrderSkippedFoldersAndJsonForm) {
  TempDir dir;
  Dispatch d;
  write_text(dir / "b.txt", "b");
  write_text(dir / "A.txt", "a");
  write_text(dir / "src/main.c", "int main;");
  fs::create_directory(dir / "src/Z");
  write_text(dir / "node_modules/pkg/index.js", "x");
  auto tree = d.run("read_dir_tree", {{"path", dir.path().string()}});
  ASSERT_TRUE(tree) << tree.error();
  EXPECT_EQ(*tree, json::parse(R"([
    {"name": "node_modules", "type": "folder", "children": []},
    {"name": "src", "type": "folder", "children": [
      {"name": "Z", "type": "folder", "children": []},
      {"name": "main.c", "type": "file"}]},
    {"name": "A.txt", "type": "file"},
    {"name": "b.txt", "type": "file"}])"));
}

TEST(ReadDirTree, EveryKindOfEntry) {
  TempDir dir;
  write_text(dir / "outside/o.txt", "o");
  fs::path root = dir / "root";
  for (const char* name : {".git", "dist", "venv", ".pnp", "build", ".next", ".nuxt", ".venv",
                           ".yarn", "target", ".turbo", "coverage", "__pycache__"}) {
    write_text(root / name / "inner.txt", "x");
  }
  write_text(root / "Build/inner.txt", "case matters");
  write_text(root / "target.d/x", "not exactly the name");
  fs::create_directories(root / "files");
  write_text(root / "files/build", "a file named like a skipped folder");
  write_text(root / "files/\xff\xfe.bin", "bad name");
  fs::create_directory_symlink(dir / "outside", root / "files/dirlink");
  fs::create_symlink(dir / "nowhere", root / "files/dangling");
  ASSERT_EQ(::mkfifo((root / "files/fifo").c_str(), 0600), 0);

  auto tree = base::read_recursive(root.string());
  ASSERT_TRUE(tree) << tree.error();
  std::vector<std::string> names;
  for (const auto& e : *tree) {
    names.push_back(e.name);
    ASSERT_EQ(e.type, "folder");
    ASSERT_TRUE(e.children);
    if (e.name == "Build" || e.name == "target.d") {
      EXPECT_EQ(e.children->size(), 1u) << e.name;
    } else if (e.name != "files") {
      EXPECT_TRUE(e.children->empty()) << e.name;
    }
  }
  EXPECT_EQ(names, (std::vector<std::string>{".git", ".next", ".nuxt", ".pnp", ".turbo", ".venv",
                                             ".yarn", "Build", "__pycache__", "build", "coverage",
                                             "dist", "files", "target", "target.d", "venv"}));
  const auto& files = *std::find_if(tree->begin(), tree->end(), [](auto& e) {
                         return e.name == "files";
                       })->children;
  std::vector<std::string> file_names;
  for (const auto& e : files) {
    file_names.push_back(e.name);
    EXPECT_EQ(e.type, "file") << e.name;  // links, fifos and the file "build" alike
    EXPECT_FALSE(e.children) << e.name;
  }
  EXPECT_EQ(file_names, (std::vector<std::string>{"build", "dangling", "dirlink", "fifo",
                                                  "\xEF\xBF\xBD\xEF\xBF\xBD.bin"}));
}

TEST(ReadDirTree, TopLevelFailures) {
  TempDir dir;
  Dispatch d;
  write_text(dir / "file.txt", "x");
  for (const auto& [path, reason] : std::vector<std::pair<fs::path, std::string>>{
           {dir / "file.txt", "Not a directory"}, {dir / "missing", "No such file or directory"}}) {
    auto reply = d.run("read_dir_tree", {{"path", path.string()}});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "Cannot read " + path.string() + ": " + reason);
  }
}

TEST(ReadDirTree, UnreadableSubdirectoryIsAnEmptyFolder) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  TempDir dir;
  write_text(dir / "locked/secret.txt", "x");
  ::chmod((dir / "locked").c_str(), 0);
  auto tree = base::read_recursive(dir.path().string());
  ::chmod((dir / "locked").c_str(), 0700);
  ASSERT_TRUE(tree);
  ASSERT_EQ(tree->size(), 1u);
  EXPECT_EQ((*tree)[0].children->size(), 0u);
}

TEST(FileEntryJson, ReadsWhatItWrites) {
  base::FileEntry entry{"src", "folder",
                        std::vector<base::FileEntry>{{"a.c", "file", std::nullopt}}};
  json written = base::file_entry_json(entry);
  EXPECT_EQ(written.dump(),
            R"({"children":[{"name":"a.c","type":"file"}],"name":"src","type":"folder"})");
  EXPECT_EQ(base::file_entry_json(entry).dump(),
            R"({"name":"src","type":"folder","children":[{"name":"a.c","type":"file"}]})");
  auto doc = parse_json(written.dump());
  ASSERT_TRUE(doc);
  auto back = base::read_file_entry(doc->root());
  ASSERT_TRUE(back);
  EXPECT_EQ(base::file_entry_json(*back), base::file_entry_json(entry));

  struct Case {
    std::string text;
    std::string outcome;  // error text, or the entry written back
  };
  const std::vector<Case> cases = {
      {R"({"type":"file"})", "missing field `name`"},
      {R"({"name":"x"})", "missing field `type`"},
      {R"({"name":"x","name":"y","type":"file"})", "duplicate field `name`"},
      {R"({"name":"x","type":"file","children":null,"size":3})", R"({"name":"x","type":"file"})"},
      {R"({"name":"x","type":"folder","children":[{"name":1,"type":"file"}]})",
       "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_json(c.text);
    ASSERT_TRUE(parsed);
    auto read = base::read_file_entry(parsed->root());
    EXPECT_EQ(read ? base::file_entry_json(*read).dump() : read.error(), c.outcome) << c.text;
  }
}

// The text the page and the daemon's reply carry is the records' JSON as
// their writer gives it, escaped to ASCII, and reads back to the same tree.
TEST(FileEntryJson, TheTreesTextIsTheWrittenValue) {
  const std::vector<base::FileEntry> tree = {
      {"d\u00e9j\u00e0 \"vu\"", "folder",
       std::vector<base::FileEntry>{{"deep", "folder", std::vector<base::FileEntry>{}, true},
                                    {"\U0001F600\n.txt", "file", std::nullopt}}},
      {"empty", "folder", std::vector<base::FileEntry>{}},
      {"z", "file", std::nullopt}};
  const std::string text = base::file_tree_text(tree).text;
  EXPECT_EQ(text, base::file_tree_json(tree).dump(-1, ' ', true));
  EXPECT_EQ(base::file_tree_text({}).text, "[]");
  auto doc = parse_json(text);
  ASSERT_TRUE(doc);
  auto back = base::read_file_tree(doc->root());
  ASSERT_TRUE(back);
  EXPECT_EQ(base::file_tree_json(*back), base::file_tree_json(tree));
}

// ---- confined reads and writes ----

// base/ with f.txt, a link to a file outside, a link to a folder outside, a
// dangling link whose target would be outside; outside/ beside it.
class Confined : public ::testing::Test {
 protected:
  void SetUp() override {
    write_text(base / "f.txt", "inside\n");
    write_text(outside / "secret.txt", "secret\n");
    fs::create_symlink(outside / "secret.txt", base / "outfile");
    fs::create_directory_symlink(outside, base / "outdir");
    fs::create_symlink(outside / "ghost.txt", base / "dangling");
    fs::create_directory_symlink(base / "sub", base / "sublink");
    fs::create_directories(base / "sub");
  }
  Result<json> read(const fs::path& path, const std::optional<std::string>& allowed) {
    json args = {{"path", path.string()}};
    if (allowed) args["allowedBase"] = *allowed;
    return d.run("read_file_content", args);
  }
  Result<json> write(const fs::path& path, const std::string& content,
                     const std::optional<std::string>& allowed) {
    json args = {{"path", path.string()}, {"content", content}};
    if (allowed) args["allowedBase"] = *allowed;
    return d.run("write_file_content", args);
  }
  TempDir dir;
  fs::path base = dir / "base";
  fs::path outside = dir / "outside";
  Dispatch d;
};

TEST_F(Confined, ReadsInsideTheBase) {
  EXPECT_EQ(*read(base / "f.txt", base.string()), "inside\n");
  EXPECT_EQ(*read(base / "sub/../f.txt", base.string()), "inside\n");
  // The base itself may be named through a link.
  write_text(base / "sub/s.txt", "s");
  EXPECT_EQ(*read(base / "sub/s.txt", (base / "sublink").string()), "s");
}

TEST_F(Confined, RefusesWhatLiesOutside) {
  struct Case {
    fs::path path;
    std::string error;
  };
  const std::vector<Case> cases = {
      {base / "outfile", traversal(outside / "secret.txt", base)},
      {base / "outdir/secret.txt", traversal(outside / "secret.txt", base)},
      {base / "../outside/secret.txt", traversal(outside / "secret.txt", base)},
      {outside / "secret.txt", traversal(outside / "secret.txt", base)},
  };
  for (const auto& c : cases) {
    auto reply = read(c.path, base.string());
    ASSERT_FALSE(reply) << c.path;
    EXPECT_EQ(reply.error(), c.error);
  }
}

TEST_F(Confined, ReadFailures) {
  write_text(base / "latin1.txt", "caf\xe9\n");
  auto bad = read(base / "latin1.txt", base.string());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Cannot read " + (base / "latin1.txt").string() +
                             ": stream did not contain valid UTF-8");
  auto folder = read(base / "sub", base.string());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "Cannot read " + (base / "sub").string() + ": Is a directory");
  auto missing = read(base / "nope.txt", base.string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "Cannot read " + (base / "nope.txt").string() + ": No such file or directory");
}

// A FIFO or a device inside the base fails at once: the command neither
// waits for a writer nor reads without end.
TEST_F(Confined, ReadsOnlyRegularFiles) {
  test::FifoWithWriter fifo(base / "pipe");
  auto from_fifo = read(fifo.path(), base.string());
  ASSERT_FALSE(from_fifo) << "read " << from_fifo->dump();
  EXPECT_EQ(from_fifo.error(), "Cannot read " + fifo.path().string() + ": not a regular file");
  auto device = read("/dev/zero", "/dev");
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error(), "Cannot read /dev/zero: not a regular file");
}

// Paths are refused whole when they hold a NUL, never cut at it: neither
// "inside.txt\0.png" nor "nul\0.txt" may reach inside.txt or create nul.
TEST_F(Confined, PathsHoldingNulAreRefused) {
  const std::string nul("\0", 1);
  auto cut_read = read((base / "f.txt").string() + nul + ".png", base.string());
  ASSERT_FALSE(cut_read) << cut_read->dump();
  EXPECT_EQ(cut_read.error(), "path contains a NUL byte");
  auto cut_write = write((base / "nul").string() + nul + ".txt", "x", base.string());
  ASSERT_FALSE(cut_write);
  EXPECT_EQ(cut_write.error(), "path contains a NUL byte");
  EXPECT_FALSE(fs::exists(base / "nul"));
  auto cut_base = read(base / "f.txt", base.string() + nul + "x");
  ASSERT_FALSE(cut_base);
  EXPECT_EQ(cut_base.error(), "allowed base contains a NUL byte");
  auto cut_tree = d.run("read_dir_tree", {{"path", base.string() + nul + "/sub"}});
  ASSERT_FALSE(cut_tree) << cut_tree->dump();
  EXPECT_EQ(cut_tree.error(), "path contains a NUL byte");
}

TEST_F(Confined, EmptyAndAbsentBase) {
  auto empty = read(base / "f.txt", std::string());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "Invalid base directory: No such file or directory");
  auto missing_base = read(base / "f.txt", (dir / "none").string());
  ASSERT_FALSE(missing_base);
  EXPECT_EQ(missing_base.error(), "Invalid base directory: No such file or directory");
  // Absent: the process's current directory.
  ASSERT_EQ(::chdir(base.c_str()), 0);
  EXPECT_EQ(*read("f.txt", std::nullopt), "inside\n");
  EXPECT_EQ(*d.run("read_file_content", {{"path", "f.txt"}, {"allowedBase", nullptr}}), "inside\n");
  auto out = read(outside / "secret.txt", std::nullopt);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), traversal(outside / "secret.txt", base));
  ASSERT_EQ(::chdir("/"), 0);
}

TEST_F(Confined, WritesCreateFoldersBelowTheBase) {
  EXPECT_EQ(*write(base / "new/deeper/n.txt", "hello", base.string()), json(nullptr));
  EXPECT_EQ(read_text(base / "new/deeper/n.txt"), "hello");
  // Relative to the base when the path does not exist yet.
  ASSERT_EQ(::chdir(outside.c_str()), 0);
  EXPECT_EQ(*write("rel/r.txt", "r", base.string()), json(nullptr));
  EXPECT_EQ(read_text(base / "rel/r.txt"), "r");
  ASSERT_EQ(::chdir("/"), 0);
  // An existing file is truncated; a link inside the base to inside is fine.
  EXPECT_EQ(*write(base / "f.txt", "short", base.string()), json(nullptr));
  EXPECT_EQ(read_text(base / "f.txt"), "short");
  EXPECT_EQ(*write(base / "sublink/x/y.txt", "y", base.string()), json(nullptr));
  EXPECT_EQ(read_text(base / "sub/x/y.txt"), "y");
}

TEST_F(Confined, WritesCannotLeaveTheBase) {
  struct Case {
    fs::path path;
    std::string error;
  };
  const std::vector<Case> cases = {
      // Not yet existing, climbing out by "..".
      {"../escape.txt", traversal(base / "../escape.txt", base)},
      {base / "sub/../../escape.txt", traversal(base / "sub/../../escape.txt", base)},
      // Absolute and outside.
      {outside / "new.txt", traversal(outside / "new.txt", base)},
      // Missing behind a link that leads out.
      {base / "outdir/new.txt", traversal(outside / "new.txt", base)},
      {base / "outdir/a/b/new.txt", traversal(outside / "a/b/new.txt", base)},
      // Existing outside through a link.
      {base / "outfile", traversal(outside / "secret.txt", base)},
  };
  for (const auto& c : cases) {
    auto reply = write(c.path, "x", base.string());
    ASSERT_FALSE(reply) << c.path;
    EXPECT_EQ(reply.error(), c.error) << c.path;
  }
  // A dangling link is never written through.
  auto dangling = write(base / "dangling", "x", base.string());
  ASSERT_FALSE(dangling);
  EXPECT_EQ(dangling.error(), "Invalid path: No such file or directory");
  // Nor is a link to a file inside the base: the file named is the link.
  fs::create_symlink("f.txt", base / "flink");
  auto linked = write(base / "flink", "x", base.string());
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(),
            "Cannot write " + (base / "flink").string() + ": it is a symbolic link");
  EXPECT_EQ(read_text(base / "f.txt"), "inside\n");
  EXPECT_FALSE(fs::exists(outside / "ghost.txt"));
  EXPECT_FALSE(fs::exists(outside / "new.txt"));
  EXPECT_FALSE(fs::exists(outside / "a"));
  EXPECT_FALSE(fs::exists(dir / "escape.txt"));
  EXPECT_EQ(read_text(outside / "secret.txt"), "secret\n");
}

TEST_F(Confined, WriteFailures) {
  write_text(base / "plain", "a file");
  auto under_file = write(base / "plain/x.txt", "x", base.string());
  ASSERT_FALSE(under_file);
  EXPECT_TRUE(
      under_file.error().starts_with("Cannot create dir " + (base / "plain").string() + ": "))
      << under_file.error();
  auto onto_dir = write(base / "sub", "x", base.string());
  ASSERT_FALSE(onto_dir);
  EXPECT_EQ(onto_dir.error(), "Cannot write " + (base / "sub").string() + ": Is a directory");
  // A FIFO is neither waited on nor replaced.
  ASSERT_EQ(::mkfifo((base / "pipe").c_str(), 0600), 0);
  auto onto_fifo = write(base / "pipe", "x", base.string());
  ASSERT_FALSE(onto_fifo);
  EXPECT_EQ(onto_fifo.error(), "Cannot write " + (base / "pipe").string() + ": not a regular file");
  struct stat st {};
  ASSERT_EQ(::lstat((base / "pipe").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// A save replaces the file whole: the new text keeps the old file's mode,
// and nothing but the file is left in its folder.
TEST_F(Confined, ASaveReplacesTheFileAndKeepsItsMode) {
  ASSERT_EQ(::chmod((base / "f.txt").c_str(), 0640), 0);
  EXPECT_EQ(*write(base / "f.txt", "replaced", base.string()), json(nullptr));
  EXPECT_EQ(read_text(base / "f.txt"), "replaced");
  struct stat st {};
  ASSERT_EQ(::stat((base / "f.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(base)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names,
            (std::vector<std::string>{"dangling", "f.txt", "outdir", "outfile", "sub", "sublink"}));
}

// Names up to the system's limit of 255 bytes read and save; the
// temporary file beside them stays within that limit too.
TEST_F(Confined, NamesUpToTheLimitSave) {
  for (std::size_t length : {213u, 214u, 240u, 255u}) {
    const fs::path file = base / std::string(length, 'n');
    write_text(file, "old");
    auto saved = write(file, "new", base.string());
    ASSERT_TRUE(saved) << length << ": " << saved.error();
    EXPECT_EQ(*read(file, base.string()), json("new")) << length;
    fs::remove(file);
  }
}

// The save a child process runs when the test starts it (see
// AKilledSaveLeavesTheOldTextOrTheNewWhole); skipped in an ordinary run.
TEST(SaveChild, DISABLED_WritesTheNewText) {
  const char* path = std::getenv("VELKOR_TEST_SAVE_PATH");
  const char* size = std::getenv("VELKOR_TEST_SAVE_BYTES");
  if (path == nullptr || size == nullptr) GTEST_SKIP();
  const std::string target(path);
  auto written = test::run_awaitable(base::write_file_content_impl(
      target, std::string(std::stoul(size), 'n'), fs::path(target).parent_path().string()));
  ASSERT_TRUE(written) << written.error();
}

// A save killed part way leaves the old text whole (or, killed after the
// rename, the new one): never a mix, never a cut file.
TEST(FileContentSave, AKilledSaveLeavesTheOldTextOrTheNewWhole) {
  constexpr std::size_t kBytes = std::size_t{60} << 20;
  TempDir dir;
  const fs::path target = dir / "big.txt";
  const std::string old_text(kBytes, 'o');
  write_text(target, old_text);
  test::ChildProcess child({"/proc/self/exe", "--gtest_filter=SaveChild.DISABLED_WritesTheNewText",
                            "--gtest_also_run_disabled_tests"},
                           {{"VELKOR_TEST_SAVE_PATH", target.string()},
                            {"VELKOR_TEST_SAVE_BYTES", std::to_string(kBytes)}});
  // Killed as soon as the save has begun to write: the file itself changed,
  // or a new file beside it holds bytes.
  auto writing = [&] {
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      std::error_code ec;
      auto size = entry.file_size(ec);
      if (!ec && (entry.path() == target ? size != kBytes : size > 0)) return true;
    }
    return false;
  };
  bool began = false;
  for (int i = 0; i < 600000 && !began; ++i) {
    began = writing();
    if (!began) ::usleep(100);
  }
  child.signal(SIGKILL);
  child.wait();
  ASSERT_TRUE(began) << "the child never began its save";
  const std::string after = read_text(target);
  EXPECT_TRUE(after == old_text || after == std::string(kBytes, 'n'))
      << "the file holds " << after.size() << " bytes, a mix or a cut";
}

// A write that fails for want of space says why and leaves the old text.
TEST(FileContentOnAFullDisk, AFailedSaveLeavesTheOriginal) {
  TempDir dir;
  test::SmallTmpfs disk(dir / "disk", 256 << 10);
  if (!disk.error().empty()) GTEST_SKIP() << disk.error();
  const fs::path target = disk.path() / "notes.txt";
  const std::string old_text(64 << 10, 'o');
  write_text(target, old_text);
  disk.fill();
  Dispatch d;
  auto reply = d.run("write_file_content", {{"path", target.string()},
                                            {"content", std::string(128 << 10, 'n')},
                                            {"allowedBase", disk.path().string()}});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "Cannot write " + target.string() + ": No space left on device");
  const std::string after = read_text(target);
  EXPECT_TRUE(after == old_text) << "the file holds " << after.size() << " bytes";
}

// A folder inside the base swapped again and again for a link to a folder
// outside it: a save or a read either reaches the folder inside or fails;
// nothing outside is ever written or read.
TEST_F(Confined, AFolderSwappedForALinkNeverLeadsOutside) {
  write_text(base / "d/f.txt", "inside");
  write_text(outside / "f.txt", "secret");
  fs::create_directory_symlink(outside, base / "d-link");
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop.load()) {
      ::renameat2(AT_FDCWD, (base / "d").c_str(), AT_FDCWD, (base / "d-link").c_str(),
                  RENAME_EXCHANGE);
    }
  });
  int written = 0, read_inside = 0, read_outside = 0;
  for (int i = 0; i < 5000; ++i) {
    if (write(base / "d/f.txt", "inside", base.string())) ++written;
    auto text = read(base / "d/f.txt", base.string());
    if (text && *text == "inside") ++read_inside;
    if (text && *text == "secret") ++read_outside;
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(read_outside, 0);
  EXPECT_EQ(read_text(outside / "f.txt"), "secret");
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(outside)) {
    left.push_back(entry.path().filename().string());
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"f.txt", "secret.txt"}));
  // The folder inside was reached too, so the loop tested something.
  EXPECT_GT(written + read_inside, 0);
}

// ---- remote windows ----

// The daemon reads and writes under the host's project root: the paths of
// a remote window arrive translated, the content unchanged, and its replies
// and errors are those of the same command run on the host.
class FileCommandsRemote : public test::SharedDaemonTest {};

TEST_F(FileCommandsRemote, PathsAreTranslatedAndTheHostsFilesServe) {
  Dispatch d;
  TempDir root;
  test::RemoteWindow window(d, daemon(), {"/home/me/p", root.path().string()});
  write_text(root / "a.txt", "remote text");
  write_text(root / "d/e.txt", "e");

  auto text =
      d.run("read_file_content", {{"path", "/home/me/p/a.txt"}, {"allowedBase", "/home/me/p"}});
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, json("remote text"));
  // Without a base the daemon confines the path to its own current
  // directory (its HOME here).
  auto unconfined = d.run("read_file_content", {{"path", "/home/me/p/a.txt"}});
  ASSERT_FALSE(unconfined);
  EXPECT_EQ(unconfined.error(), traversal(root / "a.txt", daemon().home()));
  // The base is translated too: the write is confined to the host's root.
  EXPECT_EQ(*d.run("write_file_content", {{"path", "/home/me/p/new/b.txt"},
                                          {"content", "/home/me/p"},
                                          {"allowedBase", "/home/me/p"}}),
            json(nullptr));
  EXPECT_EQ(read_text(root / "new/b.txt"), "/home/me/p");  // content is never translated
  auto outside = d.run(
      "write_file_content",
      {{"path", "/home/me/p/../escape.txt"}, {"content", "x"}, {"allowedBase", "/home/me/p"}});
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error(), traversal(root / "../escape.txt", root.path()));

  // The same replies as the host's own window gets for its paths.
  const std::string host_root = root.path().string();
  auto remote_tree = d.run("read_dir_tree", {{"path", "/home/me/p"}});
  ASSERT_TRUE(remote_tree) << remote_tree.error();
  EXPECT_EQ(*remote_tree, *d.run("read_dir_tree", {{"path", host_root}}, "local"));
  auto missing = d.run("read_file_content",
                       {{"path", "/home/me/p/missing.txt"}, {"allowedBase", "/home/me/p"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            d.run("read_file_content",
                  {{"path", host_root + "/missing.txt"}, {"allowedBase", host_root}}, "local")
                .error());
}

// Replies a daemon should never give, and failures of the call itself.
TEST(FileCommandsRemoteReplies, OfTheWrongKind) {
  Dispatch d;
  Result<proto::WsResponse> answer = proto::WsResponse::ok();
  d.client->set_call_handler(
      [&](proto::WsRequest) -> boost::asio::awaitable<Result<proto::WsResponse>> {
        co_return answer;
      });
  d.projects->set_remote("main", {"/home/me/p", "/srv/p"});
  struct Case {
    std::string command;
    json args;
    Result<proto::WsResponse> reply;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"read_file_content",
       {{"path", "/a"}},
       proto::WsResponse::json({{"x", 1}}),
       "unexpected read_file_content response: Json(Object {\"x\": Number(1)})"},
      {"read_file_content",
       {{"path", "/a"}},
       proto::WsResponse::error("Cannot read /a: gone"),
       "Cannot read /a: gone"},
      {"write_file_content",
       {{"path", "/a"}, {"content", ""}},
       proto::WsResponse::text("t"),
       "unexpected write_file_content response: Text(\"t\")"},
      {"read_dir_tree",
       {{"path", "/a"}},
       proto::WsResponse::pong(),
       "unexpected read_dir_tree response: Pong"},
      {"read_dir_tree",
       {{"path", "/a"}},
       proto::WsResponse::json(json::array({{{"type", "file"}}})),
       "missing field `name`"},
      {"read_dir_tree",
       {{"path", "/a"}},
       Err("response channel dropped"),
       "response channel dropped"},
  };
  for (const auto& c : cases) {
    answer = c.reply;
    auto reply = d.run(c.command, c.args);
    ASSERT_FALSE(reply) << c.error;
    EXPECT_EQ(reply.error(), c.error);
  }
}

}  // namespace
}  // namespace velkor::base
