// The gitlinks of git's two NUL-separated listings (the index and a tree)
// read alike: paths as git stores them, whatever bytes they hold; entries
// that are no gitlink passed over; a conflicted gitlink once.
#include "git/gitlinks.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velkor::git {
namespace {

using namespace std::string_literals;

const std::string kA(40, 'a');
const std::string kB(40, 'b');
const std::string kC(40, 'c');

TEST(Gitlinks, BothListingsNameTheSameGitlinks) {
  struct Case {
    const char* name;
    std::string listing;
    GitlinkListing form;
    std::vector<Gitlink> want;
  };
  const std::vector<Case> cases = {
      {"index",
       "100644 " + kC + " 0\tREADME.md\0"s + "160000 " + kA + " 0\tlib\0"s + "160000 " + kB +
           " 0\tsub dir/with\ttab\nline\0"s,
       GitlinkListing::index,
       {{"lib", kA}, {"sub dir/with\ttab\nline", kB}}},
      {"tree",
       "100644 blob " + kC + "\tREADME.md\0"s + "160000 commit " + kA + "\tlib\0"s +
           "040000 tree " + kC + "\t160000 commit\0"s + "160000 commit " + kB + "\tsub dir/x",
       GitlinkListing::tree,
       {{"lib", kA}, {"sub dir/x", kB}}},
      {"a conflicted gitlink in the index",
       "160000 " + kA + " 1\tlib\0"s + "160000 " + kB + " 2\tlib\0"s + "160000 " + kC +
           " 3\tlib\0"s,
       GitlinkListing::index,
       {{"lib", kA}}},
      {"entries of the wrong shape",
       "160000 " + kA + "\tno stage\0"s + "160000 " + kA + " 0\t\0"s + "160000 " + kA +
           " 0 lib\0"s + "160000 blob " + kA + "\tnot a commit\0"s + "\0\0"s,
       GitlinkListing::tree,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Gitlink> got = gitlinks_of(c.listing, c.form);
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].path, c.want[i].path);
      EXPECT_EQ(got[i].commit, c.want[i].commit);
    }
  }
}

}  // namespace
}  // namespace velkor::git
