#include "util/atomic_file.h"

#include <grp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "support/lock_holder.h"
#include "support/sibling_processes.h"
#include "support/temp_dir.h"
#include "util/runtime.h"

namespace velkor {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using test::TempDir;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void spit(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A writer that died between creating its temporary file and the rename
// left the file behind: the next write of the same file removes it. A file
// whose writer is alive (it holds the file), one just made, and files that
// only look alike stay.
TEST(AtomicWriteFile, RemovesTheTemporaryFilesOfWritersThatDied) {
  TempDir dir;
  const auto target = dir / "settings.json";
  auto temp = [&](const std::string& tail) { return dir / (".settings.json.tmp-" + tail); };
  const auto abandoned = temp("0f8e1c2a-3b4d-4e5f-8a9b-0c1d2e3f4a5b");
  const auto held = temp("1f8e1c2a-3b4d-4e5f-8a9b-0c1d2e3f4a5b");
  const auto young = temp("2f8e1c2a-3b4d-4e5f-8a9b-0c1d2e3f4a5b");
  const auto lookalike = temp("not-an-id");
  const auto other_target = dir / ".other.json.tmp-3f8e1c2a-3b4d-4e5f-8a9b-0c1d2e3f4a5b";
  for (const auto& p : {abandoned, held, young, lookalike, other_target}) spit(p, "{\"half");
  const auto an_hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (const auto& p : {abandoned, held, lookalike, other_target})
    fs::last_write_time(p, an_hour_ago);
  test::OtherLockHolder holder(held);
  ASSERT_TRUE(holder.holds());

  ASSERT_TRUE(atomic_write_file(target, "{}"));
  EXPECT_EQ(slurp(target), "{}");
  EXPECT_FALSE(fs::exists(abandoned));
  for (const auto& p : {held, young, lookalike, other_target}) EXPECT_TRUE(fs::exists(p)) << p;
}

TEST(AtomicWriteFile, ModeOfNewAndExistingFiles) {
  TempDir dir;
  mode_t old_umask = ::umask(027);

  struct Case {
    const char* name;
    std::optional<mode_t> existing;  // mode of a file already there
    WriteOptions options;
    mode_t expected;
  };
  const Case cases[] = {
      {"new, mode given", std::nullopt, {.mode = 0600}, 0600},
      {"new, no mode: 0666 less the umask", std::nullopt, {}, 0640},
      {"existing keeps its mode", 0604, {.mode = 0600}, 0604},
      {"existing keeps its mode without a mode given", 0751, {}, 0751},
      {"existing narrowed when the mode is enforced",
       0644,
       {.mode = 0600, .enforce_mode = true},
       0600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path file = dir / (std::string("f-") + std::to_string(&c - cases));
    if (c.existing) {
      spit(file, "old");
      ::chmod(file.c_str(), *c.existing);
    }
    ASSERT_TRUE(velkor::atomic_write_file(file, "new contents", c.options));
    EXPECT_EQ(slurp(file), "new contents");
    EXPECT_EQ(mode_of(file), c.expected);
  }
  ::umask(old_umask);
}

TEST(AtomicWriteFile, FollowsASymlinkAtTheTarget) {
  TempDir dir;
  fs::create_directory(dir / "real");
  spit(dir / "real" / "env.json", "{}");
  fs::create_symlink(dir / "real" / "env.json", dir / "link.json");

  ASSERT_TRUE(velkor::atomic_write_file(dir / "link.json", "{\"a\": 1}"));
  EXPECT_TRUE(fs::is_symlink(dir / "link.json"));
  EXPECT_EQ(slurp(dir / "real" / "env.json"), "{\"a\": 1}");
}

// Files written into a user's project replace a link at the target, never
// what it points to, and refuse a folder that is a link.
TEST(AtomicWriteFile, WithoutFollowingLinksTheLinkItselfIsReplaced) {
  TempDir dir;
  fs::create_directory(dir / "project");
  fs::create_directory(dir / "outside");
  fs::create_symlink(dir / "outside" / "planted.json", dir / "project" / "dangling.json");
  WriteOptions no_follow{.mode = 0600, .follow_links = false};

  ASSERT_TRUE(velkor::atomic_write_file(dir / "project" / "dangling.json", "{}", no_follow));
  EXPECT_FALSE(fs::is_symlink(dir / "project" / "dangling.json"));
  EXPECT_EQ(slurp(dir / "project" / "dangling.json"), "{}");
  EXPECT_EQ(mode_of(dir / "project" / "dangling.json"), 0600u);
  EXPECT_TRUE(fs::is_empty(dir / "outside"));

  fs::create_directory_symlink(dir / "outside", dir / "project" / "linked");
  EXPECT_FALSE(velkor::atomic_write_file(dir / "project" / "linked" / "f.json", "{}", no_follow));
  EXPECT_TRUE(fs::is_empty(dir / "outside"));
}

// A write that fails half-way (here: the file size limit is hit, as on a
// full disk) leaves the old file untouched and no temporary file behind.
TEST(AtomicWriteFile, FailedWriteKeepsTheOldFileAndLeavesNoTempFile) {
  TempDir dir;
  fs::path file = dir / "tasks.json";
  spit(file, "old contents");

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto saved_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto result = velkor::atomic_write_file(file, std::string(1 << 20, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, saved_handler);

  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find(file.string()), std::string::npos) << result.error();
  EXPECT_EQ(slurp(file), "old contents");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"tasks.json"});
}

TEST(AtomicWriteFile, RefusesWhatCannotBeWritten) {
  TempDir dir;
  fs::create_directory(dir / "sub");
  EXPECT_FALSE(velkor::atomic_write_file(dir / "sub", "x"));  // a directory is in the way
  EXPECT_FALSE(velkor::atomic_write_file(dir / "missing" / "f.json", "x"));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"sub"});
  EXPECT_TRUE(fs::is_empty(dir / "sub"));
}

// Readers racing with a writer see the old or the new contents, whole.
TEST(AtomicWriteFile, ReadersNeverSeeAPartialFile) {
  TempDir dir;
  fs::path file = dir / "state.json";
  const std::string a(200'000, 'a'), b(300'000, 'b');
  ASSERT_TRUE(velkor::atomic_write_file(file, a));

  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(velkor::atomic_write_file(file, i % 2 ? a : b));
    done = true;
  });
  int reads = 0;
  while (!done || reads == 0) {
    auto text = velkor::read_file(file);
    ASSERT_TRUE(text) << text.error();
    ASSERT_TRUE(*text == a || *text == b) << "read " << text->size() << " bytes";
    ++reads;
  }
  writer.join();
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"state.json"});
}

TEST(JsonFileText, PrettyWithTwoSpacesAndNoFinalNewline) {
  nlohmann::json value = {{"b", {1, 2}}, {"a", "é"}, {"c", nlohmann::json::object()}};
  EXPECT_EQ(velkor::json_file_text(value),
            "{\n  \"a\": \"é\",\n  \"b\": [\n    1,\n    2\n  ],\n  \"c\": {}\n}");
  EXPECT_EQ(velkor::json_file_text(nlohmann::json::object()), "{}");
  EXPECT_EQ(velkor::json_file_text(nlohmann::json::object(), true), "{}\n");

  nlohmann::ordered_json ordered;
  ordered["z"] = 1;
  ordered["a"] = 2;
  EXPECT_EQ(velkor::json_file_text(ordered), "{\n  \"z\": 1,\n  \"a\": 2\n}");

  // Invalid UTF-8 is replaced, not thrown.
  nlohmann::json bad = {{"k", std::string("x\xff"
                                          "y")}};
  EXPECT_EQ(velkor::json_file_text(bad), "{\n  \"k\": \"x\xEF\xBF\xBDy\"\n}");
}

TEST(WriteJsonFile, WritesTheFileWithItsMode) {
  TempDir dir;
  ASSERT_TRUE(
      velkor::write_json_file(dir / "env.json", nlohmann::json{{"K", "V"}}, {.mode = 0600}));
  EXPECT_EQ(slurp(dir / "env.json"), "{\n  \"K\": \"V\"\n}");
  EXPECT_EQ(mode_of(dir / "env.json"), 0600);
}

TEST(UpdateJsonFile, ReadsChangesAndWritesBack) {
  TempDir dir;
  fs::path file = dir / "session_ownership.json";

  // Missing file: the change sees null.
  ASSERT_TRUE(velkor::update_json_file(file, [](nlohmann::json& v) -> velkor::VoidResult {
    EXPECT_TRUE(v.is_null());
    v["k"] = {"a"};
    return {};
  }));
  EXPECT_EQ(slurp(file), "{\n  \"k\": [\n    \"a\"\n  ]\n}");

  // An error from the change writes nothing.
  auto refused = velkor::update_json_file(file, [](nlohmann::json& v) -> velkor::VoidResult {
    v["k"] = "changed";
    return velkor::Err("no thanks");
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "no thanks");
  EXPECT_EQ(slurp(file), "{\n  \"k\": [\n    \"a\"\n  ]\n}");

  // Unparsable: an error, unless the caller takes it as missing.
  spit(file, "{not json");
  auto set_one = [](nlohmann::json& v) -> velkor::VoidResult {
    if (!v.is_object()) v = nlohmann::json::object();
    v["one"] = 1;
    return {};
  };
  EXPECT_FALSE(velkor::update_json_file(file, set_one));
  EXPECT_EQ(slurp(file), "{not json");
  ASSERT_TRUE(velkor::update_json_file(
      file, set_one, JsonFileOptions{.mode = std::nullopt, .unreadable_as_missing = true}));
  EXPECT_EQ(slurp(file), "{\n  \"one\": 1\n}");
  // What could not be parsed was kept before the file was replaced.
  EXPECT_EQ(slurp(dir / "session_ownership.json.unreadable"), "{not json");
}

// Two processes change one file at once, each through its own spelling of
// the path: every change is kept, and the file keeps its mode.
constexpr int kChangesPerProcess = 150;

TEST(UpdateFile, ProcessesLoseNoChange) {
  TempDir dir;
  fs::create_directories(dir / "real");
  fs::create_symlink(dir / "real", dir / "link");
  spit(dir / "real" / "shared.json", "{}");
  fs::permissions(dir / "real" / "shared.json", fs::perms(0640), fs::perm_options::replace);
  auto runs = test::run_sibling_processes("UpdateFileSibling.DISABLED_AddsItsOwnKeys", 2,
                                          {{"VELKOR_TEST_SHARED_DIR", dir.path().string()}});
  for (const auto& run : runs) ASSERT_EQ(run.status, 0) << test::sibling_report(run);
  auto file = nlohmann::json::parse(slurp(dir / "real" / "shared.json"));
  EXPECT_EQ(file.size(), 2u * kChangesPerProcess);
  for (int sibling = 0; sibling < 2; ++sibling) {
    for (int i = 0; i < kChangesPerProcess; ++i) {
      EXPECT_TRUE(file.contains(std::to_string(sibling) + "_" + std::to_string(i)));
    }
  }
  struct stat st {};
  ASSERT_EQ(::stat((dir / "real" / "shared.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// One of the processes above: the first through the link, the second
// through the real folder.
TEST(UpdateFileSibling, DISABLED_AddsItsOwnKeys) {
  const int me = test::sibling_start();
  const fs::path file =
      fs::path(std::getenv("VELKOR_TEST_SHARED_DIR")) / (me == 0 ? "link" : "real") / "shared.json";
  for (int i = 0; i < kChangesPerProcess; ++i) {
    ASSERT_TRUE(velkor::update_json_file(file, [&](nlohmann::json& v) -> velkor::VoidResult {
      v[std::to_string(me) + "_" + std::to_string(i)] = i;
      return {};
    }));
  }
}

// What a change of `file` says when another process keeps its lock.
std::string lock_kept_error(const fs::path& file, pid_t holder) {
  return "Could not write " + file.string() + ": process " + std::to_string(holder) +
         " holds its lock " +
         (file.parent_path() / ("." + file.filename().string() + ".lock")).string() +
         " and has not let go; nothing was written";
}

FileChange write_text(std::string text) {
  return [text](const FileNow&) -> Result<std::optional<std::string>> { return text; };
}

// While another process holds the lock, a change waits no longer than its
// deadline, then fails naming the lock and its holder and writes nothing;
// the async form keeps its thread free meanwhile. Once the lock is free the
// change goes through.
TEST(UpdateFile, ALockAnotherProcessKeepsFailsTheChangeNamingTheLockAndItsHolder) {
  TempDir dir;
  const fs::path file = PathLocks::normalise(dir / "shared.json");
  spit(file, "before");
  test::OtherLockHolder holder(dir / ".shared.json.lock");
  ASSERT_TRUE(holder.holds());
  const auto soon = [] {
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  };

  auto blocking = update_file(file, write_text("blocking"), {}, soon());
  ASSERT_FALSE(blocking);
  EXPECT_EQ(blocking.error(), lock_kept_error(file, holder.pid()));

  // One thread runs both the change and other work.
  asio::io_context io;
  std::vector<std::string> order;
  auto waiting = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<VoidResult> {
        auto result = co_await async_update_file(file, write_text("async"), {}, soon());
        order.push_back("change ended");
        co_return result;
      },
      asio::use_future);
  asio::post(io, [&] { order.push_back("other work"); });
  io.run();
  auto async_result = waiting.get();
  ASSERT_FALSE(async_result);
  EXPECT_EQ(async_result.error(), lock_kept_error(file, holder.pid()));
  EXPECT_EQ(order, (std::vector<std::string>{"other work", "change ended"}));
  EXPECT_EQ(slurp(file), "before");

  holder.let_go();
  ASSERT_TRUE(update_file(file, write_text("after"), {}, soon()));
  EXPECT_EQ(slurp(file), "after");
}

// Changes queued in this process behind a lock another process keeps each
// wait from when they were asked, not from when the change before them gave
// up: all fail within one wait, while the holder still holds (it lets go by
// itself only after three waits, when a change that waited afresh would
// get through).
TEST(UpdateFile, AChangeQueuedInThisProcessCountsItsWaitFromWhenItWasAsked) {
  TempDir dir;
  const fs::path file = PathLocks::normalise(dir / "shared.json");
  spit(file, "before");
  test::OtherLockHolder holder(dir / ".shared.json.lock", 3 * kSharedLockWait);
  ASSERT_TRUE(holder.holds());

  std::vector<std::future<VoidResult>> changes;
  for (int i = 0; i < 3; ++i) {
    changes.push_back(std::async(std::launch::async, [&file, i] {
      return update_file(file, write_text("thread " + std::to_string(i)));
    }));
  }
  Runtime runtime(RuntimeOptions{.worker_threads = 1});
  for (int i = 0; i < 3; ++i) {
    changes.push_back(asio::co_spawn(
        runtime.executor(), async_update_file(file, write_text("async " + std::to_string(i))),
        asio::use_future));
  }
  for (auto& change : changes) {
    auto result = change.get();
    ASSERT_FALSE(result) << slurp(file);
    EXPECT_EQ(result.error(), lock_kept_error(file, holder.pid()));
  }
  EXPECT_EQ(slurp(file), "before");
}

// A lock let go of is free at once, though a child started while it was
// held still has its copy of the descriptor (as one has between its fork
// and its exec): the next change goes through even with its wait already
// over, as for a change that waited behind many of its own process's.
TEST(UpdateFile, ALockLetGoOfIsFreeThoughAChildStartedMeanwhileHasItsDescriptor) {
  TempDir dir;
  const fs::path file = PathLocks::normalise(dir / "shared.json");
  std::vector<std::unique_ptr<test::DescriptorCopies>> children;
  const FileChange start_child = [&](const FileNow&) -> Result<std::optional<std::string>> {
    children.push_back(std::make_unique<test::DescriptorCopies>());
    return std::string("changed");
  };
  const auto over = [] { return std::chrono::steady_clock::now(); };

  ASSERT_TRUE(update_file(file, start_child));
  ASSERT_TRUE(children.back()->started());
  auto blocking = update_file(file, write_text("blocking"), {}, over());
  ASSERT_TRUE(blocking) << blocking.error();
  EXPECT_EQ(slurp(file), "blocking");

  Runtime runtime(RuntimeOptions{.worker_threads = 1});
  auto both = [&]() -> asio::awaitable<VoidResult> {
    auto starting = async_update_file(file, start_child);
    VoidResult first = co_await std::move(starting);
    if (!first) co_return first;
    auto changing = async_update_file(file, write_text("async"), {}, over());
    co_return co_await std::move(changing);
  };
  auto async_result = asio::co_spawn(runtime.executor(), both(), asio::use_future).get();
  ASSERT_TRUE(async_result) << async_result.error();
  EXPECT_EQ(slurp(file), "async");
}

// While the lock is held by a process the kernel cannot name (the one that
// took it has ended and left it to a child of its own), the failure names
// the lock file and no holder.
TEST(UpdateFile, ALockWhoseHolderIsNotKnownIsNamedWithoutOne) {
  TempDir dir;
  const fs::path file = PathLocks::normalise(dir / "shared.json");
  spit(file, "before");
  test::OtherLockHolder holder(dir / ".shared.json.lock", std::chrono::seconds(60), true);
  ASSERT_TRUE(holder.holds());
  auto kept_out = update_file(file, write_text("late"), {},
                              std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
  ASSERT_FALSE(kept_out);
  EXPECT_EQ(kept_out.error(), "Could not write " + file.string() + ": its lock " +
                                  (file.parent_path() / ".shared.json.lock").string() +
                                  " is held and has not been let go; nothing was written");
  EXPECT_EQ(slurp(file), "before");
}

// The sibling below, as a user who may only read the lock file, or may not
// make it.
void change_as_plain_user(const std::string& test, std::function<void(const fs::path&)> arrange) {
  TempDir dir;
  const bool root = ::geteuid() == 0;
  const fs::path folder = PathLocks::normalise(dir / "store");
  fs::create_directories(folder);
  spit(folder / "store.json", "before");
  if (root) {
    // The sibling runs as nobody; the lock file stays root's.
    fs::permissions(dir.path(), fs::perms(0755), fs::perm_options::replace);
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown((folder / "store.json").c_str(), 65534, 65534), 0);
  }
  arrange(folder);
  auto runs = test::run_sibling_processes(test, 1, {{"VELKOR_TEST_SHARED_DIR", folder.string()}});
  fs::permissions(folder, fs::perms(0755), fs::perm_options::replace);  // for the clean-up
  ASSERT_EQ(runs[0].status, 0) << test::sibling_report(runs[0]);
}

// Drops root (the kernel would grant it everything) for the sibling's work.
void become_plain_user() {
  if (::geteuid() != 0) return;
  ASSERT_EQ(::setgroups(0, nullptr), 0);
  ASSERT_EQ(::setresgid(65534, 65534, 65534), 0);
  ASSERT_EQ(::setresuid(65534, 65534, 65534), 0);
}

// A lock file left by another user's run (root's, 0644) or made read-only
// still serves: an flock needs no more than reading.
TEST(UpdateFile, ALockFileTheUserMayOnlyReadStillServes) {
  change_as_plain_user(
      "UpdateFileSibling.DISABLED_ChangesThroughAReadOnlyLockFile", [](const fs::path& folder) {
        spit(folder / ".store.json.lock", "");
        fs::permissions(folder / ".store.json.lock", fs::perms(::geteuid() == 0 ? 0644 : 0400),
                        fs::perm_options::replace);
      });
}

TEST(UpdateFileSibling, DISABLED_ChangesThroughAReadOnlyLockFile) {
  ASSERT_NO_FATAL_FAILURE(become_plain_user());
  const fs::path file = fs::path(std::getenv("VELKOR_TEST_SHARED_DIR")) / "store.json";
  auto changed = update_file(file, write_text("after"));
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_EQ(slurp(file), "after");
  // It still excludes: another process holding it keeps the change out.
  test::OtherLockHolder holder(file.parent_path() / ".store.json.lock");
  ASSERT_TRUE(holder.holds());
  auto kept_out = update_file(file, write_text("late"), {},
                              std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
  ASSERT_FALSE(kept_out);
  EXPECT_EQ(kept_out.error(), lock_kept_error(file, holder.pid()));
}

// A lock file that cannot be made (a folder the user may only read) fails
// with the refusal that stopped it, naming the lock file.
TEST(UpdateFile, ALockFileThatCannotBeMadeSaysWhy) {
  change_as_plain_user("UpdateFileSibling.DISABLED_CannotMakeTheLockFile",
                       [](const fs::path& folder) {
                         if (::geteuid() == 0) {
                           ASSERT_EQ(::chown(folder.c_str(), 0, 0), 0);
                         } else {
                           fs::permissions(folder, fs::perms(0555), fs::perm_options::replace);
                         }
                       });
}

TEST(UpdateFileSibling, DISABLED_CannotMakeTheLockFile) {
  ASSERT_NO_FATAL_FAILURE(become_plain_user());
  const fs::path file = fs::path(std::getenv("VELKOR_TEST_SHARED_DIR")) / "store.json";
  auto changed = update_file(file, write_text("after"));
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(),
            "Could not write " + file.string() + ": could not open its lock file " +
                (file.parent_path() / ".store.json.lock").string() + ": Permission denied");
  EXPECT_EQ(slurp(file), "before");
}

TEST(PathLocks, SpellingsOfOneFileNormaliseAlike) {
  TempDir dir;
  fs::create_directories(dir / "real" / "sub");
  fs::create_directory_symlink(dir / "real", dir / "alias");
  fs::path expected = fs::canonical(dir / "real") / "tasks.json";
  for (const fs::path& spelling :
       {dir / "real" / "tasks.json", dir / "real" / "." / "tasks.json",
        dir / "real" / "sub" / ".." / "tasks.json", dir / "alias" / "tasks.json"}) {
    EXPECT_EQ(PathLocks::normalise(spelling), expected) << spelling;
  }
  EXPECT_NE(PathLocks::normalise(dir / "real" / "other.json"), expected);
}

// 25 threads and 25 coroutines, each a read-modify-write of one counter file
// through a different spelling of its path: no update may be lost.
TEST(PathLocks, ConcurrentReadModifyWritesLoseNoUpdate) {
  TempDir dir;
  fs::create_directories(dir / "real" / "sub");
  fs::create_directory_symlink(dir / "real", dir / "alias");
  const std::vector<fs::path> spellings = {
      dir / "real" / "counter.json", dir / "real" / "." / "counter.json",
      dir / "real" / "sub" / ".." / "counter.json", dir / "alias" / "counter.json"};
  auto bump = [](std::string who) {
    return [who](nlohmann::json& v) -> velkor::VoidResult {
      if (v.is_null()) v = {{"count", 0}, {"writers", nlohmann::json::array()}};
      int count = v["count"];
      std::this_thread::yield();  // widen the window between read and write
      v["count"] = count + 1;
      v["writers"].push_back(who);
      return {};
    };
  };

  velkor::Runtime rt({.worker_threads = 4});
  std::vector<std::future<velkor::VoidResult>> coroutines;
  std::vector<std::thread> threads;
  for (int i = 0; i < 25; ++i) {
    coroutines.push_back(
        asio::co_spawn(rt.executor(),
                       velkor::async_update_json_file(spellings[i % spellings.size()],
                                                      bump("co" + std::to_string(i))),
                       asio::use_future));
    threads.emplace_back([&, i] {
      EXPECT_TRUE(velkor::update_json_file(spellings[(i + 1) % spellings.size()],
                                           bump("th" + std::to_string(i))));
    });
  }
  for (auto& t : threads) t.join();
  for (auto& f : coroutines) EXPECT_TRUE(f.get());
  rt.shutdown();

  auto value = nlohmann::json::parse(slurp(dir / "real" / "counter.json"));
  EXPECT_EQ(value["count"], 50);
  std::set<std::string> writers(value["writers"].begin(), value["writers"].end());
  EXPECT_EQ(writers.size(), 50u);
  // No temporary file is left; the lock file stays for the next change.
  EXPECT_EQ(names_in(dir / "real"),
            (std::vector<std::string>{".counter.json.lock", "counter.json", "sub"}));
}

// A coroutine may hold a path lock across awaits; another coroutine on the
// same single thread waits for it without blocking that thread.
TEST(PathLocks, CoroutinesWaitWithoutBlockingTheThread) {
  TempDir dir;
  fs::path file = dir / "f.json";
  asio::io_context io;
  std::vector<std::string> events;

  auto second = [&]() -> asio::awaitable<void> {
    events.push_back("second waits");
    auto lock = co_await PathLocks::instance().async_lock(file);
    events.push_back("second locked");
  };
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto lock = co_await PathLocks::instance().async_lock(file);
        events.push_back("first locked");
        asio::co_spawn(io, second(), asio::detached);
        for (int i = 0; i < 5; ++i) co_await asio::post(io, asio::use_awaitable);
        events.push_back("first unlocks");
      },
      asio::detached);
  io.run();
  EXPECT_EQ(events, (std::vector<std::string>{"first locked", "second waits", "first unlocks",
                                              "second locked"}));
}

TEST(PathLocks, BlockingAndAsyncWaitersShareOneLock) {
  TempDir dir;
  fs::path file = dir / "f.json";
  auto held = PathLocks::instance().lock(file);

  velkor::Runtime rt({.worker_threads = 1});
  std::atomic<bool> got{false};
  auto waiter = asio::co_spawn(
      rt.executor(),
      [&]() -> asio::awaitable<void> {
        auto lock = co_await PathLocks::instance().async_lock(file);
        got = true;
      },
      asio::use_future);
  // The coroutine cannot get the lock while we hold it; the runtime stays
  // free for other work meanwhile.
  auto other = asio::post(rt.executor(), asio::use_future([] { return 7; }));
  EXPECT_EQ(other.get(), 7);
  EXPECT_FALSE(got);
  held.unlock();
  waiter.get();
  EXPECT_TRUE(got);
  rt.shutdown();
}

TEST(Directories, PrivateDirectoriesAre0700) {
  TempDir dir;
  mode_t old_umask = ::umask(022);

  ASSERT_TRUE(velkor::ensure_private_dir(dir / "home" / ".velkor_drom"));
  EXPECT_EQ(mode_of(dir / "home" / ".velkor_drom"), 0700);
  EXPECT_EQ(mode_of(dir / "home"), 0755);  // parents: the usual mode

  fs::create_directory(dir / "wide");
  ::chmod((dir / "wide").c_str(), 0755);
  ASSERT_TRUE(velkor::make_dirs(dir / "wide", 0700));
  EXPECT_EQ(mode_of(dir / "wide"), 0755);  // make_dirs leaves an existing one alone
  ASSERT_TRUE(velkor::ensure_private_dir(dir / "wide"));
  EXPECT_EQ(mode_of(dir / "wide"), 0700);

  ASSERT_TRUE(velkor::make_dirs(dir / "a" / "b", 0750));
  EXPECT_EQ(mode_of(dir / "a" / "b"), 0750);

  spit(dir / "file", "x");
  EXPECT_FALSE(velkor::make_dirs(dir / "file"));
  EXPECT_FALSE(velkor::ensure_private_dir(dir / "file" / "sub"));
  ::umask(old_umask);
}

}  // namespace
}  // namespace velkor
