// Opening below a held directory: plain names reach their object, and no
// symbolic link, "..", or absolute path leads anywhere, whether the kernel
// walks the path or it is walked a name at a time.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <string>

#include "support/dir.h"
#include "common/temp_tree.h"

namespace qn {
namespace {

using testing_support::TempTree;

TEST(OpenBeneath, ReachesPlainNamesAndRefusesLinksDotDotAndAbsolutePaths) {
  TempTree t;
  t.file("root/a/b/f.txt", "in");
  t.file("outside/b/f.txt", "out");
  t.link(t.at("outside/b"), "root/a/lb");
  t.link("f.txt", "root/a/b/lf");
  Fd root(::open(t.at("root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(root.valid());

  struct Case {
    const char* rel;
    int flags;
    bool opens;
  };
  const Case cases[] = {
      {"a/b/f.txt", O_RDONLY, true},
      {"a//b/f.txt", O_RDONLY, true},
      {"a/b", O_RDONLY | O_DIRECTORY, true},
      {"a/b/", O_PATH | O_DIRECTORY, true},
      {"", O_PATH | O_DIRECTORY, true},
      {"a/lb/f.txt", O_RDONLY, false},  // a link on the way
      {"a/lb", O_PATH | O_DIRECTORY, false},
      {"a/b/lf", O_RDONLY, false},  // a link at the end
      {"a/../a/b/f.txt", O_RDONLY, false},
      {"a/../../outside/b/f.txt", O_RDONLY, false},
      {"..", O_PATH | O_DIRECTORY, false},
      {"a/b/missing", O_RDONLY, false},
  };
  for (const Case& c : cases) {
    for (const bool by_names : {false, true}) {
      Fd fd = by_names ? open_beneath_by_names(root.get(), c.rel, c.flags) : open_beneath(root.get(), c.rel, c.flags);
      EXPECT_EQ(fd.valid(), c.opens) << c.rel << (by_names ? " by names" : "");
      if (fd.valid() && std::string(c.rel).find("f.txt") != std::string::npos) {
        char buf[8] = {};
        EXPECT_EQ(::read(fd.get(), buf, sizeof buf), 2) << c.rel;
        EXPECT_STREQ(buf, "in");
      }
    }
  }
  EXPECT_FALSE(open_beneath(root.get(), t.at("root/a/b/f.txt"), O_RDONLY).valid());
}

TEST(OpenBeneath, PathLongerThanTheKernelTakesAtOnce) {
  TempTree t;
  std::string rel;
  int fd = ::open(t.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const std::string name(200, 'n');
  for (int i = 0; i < 30; ++i) {  // about 6,000 bytes
    ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0);
    const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = next;
    rel += name + "/";
  }
  ::close(::openat(fd, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  ::close(fd);
  Fd root(::open(t.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  EXPECT_TRUE(open_beneath(root.get(), rel + "f", O_RDONLY).valid());
  EXPECT_TRUE(open_beneath_by_names(root.get(), rel + "f", O_RDONLY).valid());
  // Moved up level by level so that the scratch tree can be removed.
  for (int i = 0; i < 30; ++i) {
    const std::string parent = rel.substr(0, rel.size() - name.size() - 1);
    Fd p = open_beneath(root.get(), parent, O_PATH | O_DIRECTORY);
    ASSERT_TRUE(p.valid());
    ASSERT_EQ(::renameat(p.get(), name.c_str(), root.get(), ("up" + std::to_string(i)).c_str()), 0);
    rel = parent;
  }
}

}  // namespace
}  // namespace qn
