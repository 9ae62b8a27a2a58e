/*
 * Checks how one snapshot record is built and written. time_ns and format_time_ns turn a timespec
 * into signed decimal nanoseconds. append_json_string escapes text into JSON. build_entry reads a
 * path's own metadata, links included, into a SnapshotEntry. entry_json writes that entry as
 * compact JSON with sorted keys. The tests make real objects in a TempTree and compare against
 * literal text or values read back with lstat, so the expected JSON is spelled out exactly, key
 * order included.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <climits>
#include <cstring>

#include "json/escape.h"
#include "snapshot/entry.h"
#include "snapshot/file_stamp.h"
#include "common/temp_tree.h"

namespace qn {
namespace {

using testing_support::TempTree;
using testing_support::write_file;

// The expected text is sec * 10^9 + nsec as one signed number: -1 s with 500000000 ns gives
// -1000000000 + 500000000 = -500000000, not a concatenation of the two fields.
TEST(SnapshotTimeNs, SignedDecimalWith128BitArithmetic) {
  struct Case {
    long long sec;
    long nsec;
    const char* text;
  };
  // The last two cases pass the 64-bit range: LLONG_MAX seconds times 10^9 needs about 93 bits, so
  // the result must be exact in a wider type.
  const Case cases[] = {
      {1700000000, 5, "1700000000000000005"},
      {-1, 500000000, "-500000000"},
      {0, 0, "0"},
      {0, 999999999, "999999999"},
      {-86400, 0, "-86400000000000"},
      // The full seconds range overflows 64-bit nanoseconds.
      {LLONG_MAX, 999999999, "9223372036854775807999999999"},
      {LLONG_MIN, 0, "-9223372036854775808000000000"},
  };
  for (const Case& c : cases) {
    struct timespec ts{};
    ts.tv_sec = c.sec;
    ts.tv_nsec = c.nsec;
    // Streaming both fields names the failing case in the message.
    EXPECT_EQ(format_time_ns(time_ns(ts)), c.text) << c.sec << "s " << c.nsec << "ns";
  }
}

TEST(SnapshotJsonString, EscapesExactlyTheRequiredBytes) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain/a.txt", "\"plain/a.txt\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {std::string("\x00\x1b\x1f", 3), "\"\\u0000\\u001b\\u001f\""},
      {"\x7f\xc3\xa9/", "\"\x7f\xc3\xa9/\""},
      {"", "\"\""},
  };
  for (const auto& [in, want] : cases) {
    // Starting from "x" checks that the escaped text is appended and the existing contents are
    // kept.
    std::string out = "x";
    append_json_string(out, in);
    EXPECT_EQ(out, "x" + want);
  }
}

// Every kind the file system can hold, with the fields that distinguish it.
TEST(SnapshotBuildEntry, KindsModesAndTargets) {
  // Each object is made with an explicit mode, which write_file and make_dir also set with chmod,
  // so the expected modes do not depend on the umask.
  TempTree d;
  write_file(d / "f", "hello", 0640);
  testing_support::make_dir(d / "sub", 0750);
  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("../x", (d / "rel").c_str()), 0);
  ASSERT_EQ(::symlink("sub", (d / "todir").c_str()), 0);
  // This target holds a lone 0xff byte, which is not valid UTF-8. The table expects it to be shown
  // as the three-byte replacement sequence, while its size stays 5, the raw length.
  ASSERT_EQ(::symlink("a\xff" "b\\c", (d / "bad").c_str()), 0);
  ASSERT_EQ(::symlink("missing/target", (d / "dangling").c_str()), 0);
  // Binding a Unix socket leaves a socket object at "sock". Its mode is not set here, so the table
  // leaves it unchecked.
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sp = d / "sock";
  ASSERT_LT(sp.size(), sizeof addr.sun_path);
  // The copy includes the terminating NUL, which the size check above leaves room for.
  std::memcpy(addr.sun_path, sp.c_str(), sp.size() + 1);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(s);

  struct Case {
    const char* name;
    EntryKind kind;
    std::uint32_t mode;
    std::uint64_t size;  // UINT64_MAX: not checked
    const char* target;  // nullptr: no target
  };
  // Modes carry the type bits as st_mode does, e.g. 0100640 is a regular file with 0640 and
  // 0120777 is a link. A link's size is its target's length: "../x" is 4 and "missing/target" is
  // 14.
  const Case cases[] = {
      {"f", EntryKind::File, 0100640, 5, nullptr},
      {"sub", EntryKind::Dir, 040750, UINT64_MAX, nullptr},
      {"fifo", EntryKind::Other, 010600, UINT64_MAX, nullptr},
      {"sock", EntryKind::Other, UINT32_MAX, UINT64_MAX, nullptr},
      {"rel", EntryKind::Link, 0120777, 4, "../x"},
      {"todir", EntryKind::Link, 0120777, 3, "sub"},
      {"bad", EntryKind::Link, 0120777, 5, "a\xef\xbf\xbd" "b\\c"},
      {"dangling", EntryKind::Link, 0120777, 14, "missing/target"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The shown path differs from the real one, which checks that e.path comes from the second
    // argument.
    auto r = build_entry(d / c.name, std::string("shown/") + c.name);
    ASSERT_TRUE(r.ok()) << r.error();
    const SnapshotEntry& e = *r;
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(e.path, std::string("shown/") + c.name);
    if (c.mode != UINT32_MAX) {
      EXPECT_EQ(e.mode, c.mode);
    }
    if (c.size != UINT64_MAX) {
      EXPECT_EQ(e.size, c.size);
    }
    // Every object was made by this process, so it has this process's ids.
    EXPECT_EQ(e.uid, ::getuid());
    EXPECT_EQ(e.gid, ::getgid());
    EXPECT_FALSE(e.has_sha256);
    const std::string json = entry_json(e);
    // Only links have a "target" key. A digest is never filled in by build_entry, so "sha256" is
    // absent for every kind.
    if (c.target != nullptr) {
      EXPECT_EQ(e.target(), c.target);
      EXPECT_NE(json.find(",\"target\":"), std::string::npos) << json;
    } else {
      EXPECT_EQ(json.find("target"), std::string::npos) << json;
    }
    EXPECT_EQ(json.find("sha256"), std::string::npos) << json;
  }
  // Socket: any non-dir/file/link type is "other".
  EXPECT_EQ(entry_kind_of((*build_entry(d / "sock", "sock")).mode), EntryKind::Other);
}

TEST(SnapshotBuildEntry, FailureIsTheBareErrorText) {
  TempTree d;
  auto r = build_entry(d / "missing", "missing");
  ASSERT_FALSE(r.ok());
  // The error is only the OS message plus its number, with no path in front.
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
  // The length 8 keeps the embedded NUL and the 'b' after it in the name.
  auto n = build_entry(std::string("/tmp/a\0b", 8), "x");
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error(), "file name contained an unexpected NUL byte");
}

TEST(SnapshotEntryJson, ExactTextWithSortedKeysAndPre1970Times) {
  TempTree d;
  write_file(d / "old", "abc", 0644);
  struct timespec times[2];
  times[0] = {0, UTIME_OMIT};
  times[1] = {-1, 500000000};  // half a second before the epoch
  // UTIME_OMIT keeps the access time, and only the modification time moves before the epoch.
  ASSERT_EQ(::utimensat(AT_FDCWD, (d / "old").c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  auto r = build_entry(d / "old", "dir/old");
  ASSERT_TRUE(r.ok());
  SnapshotEntry e = *r;
  EXPECT_EQ(e.mtime_ns(), static_cast<TimeNs>(-500000000));
  struct stat st;
  ASSERT_EQ(::lstat((d / "old").c_str(), &st), 0);
  // The status-change time cannot be chosen, so the expected text is read back from lstat.
  const std::string ctime = format_time_ns(time_ns(st.st_ctim));
  const std::string ids = std::to_string(st.st_gid);
  // The keys come in byte order. Times are quoted strings, while ids, size and mode are numbers:
  // 33188 is 0100644.
  EXPECT_EQ(entry_json(e), "{\"ctimeNs\":\"" + ctime + "\",\"gid\":" + ids +
                               ",\"kind\":\"file\",\"mode\":33188,\"mtimeNs\":\"-500000000\","
                               "\"path\":\"dir/old\",\"size\":3,\"uid\":" + std::to_string(st.st_uid) + "}");
  e.has_sha256 = true;
  // Byte i is i*8+1, e.g. byte 2 is 17, which is written "11", so the hex is lowercase and two
  // digits per byte.
  for (std::size_t i = 0; i < e.sha256.size(); ++i) e.sha256[i] = static_cast<unsigned char>(i * 8 + 1);
  const std::string j = entry_json(e);
  // sha256 sorts between path and size.
  EXPECT_NE(j.find("\"path\":\"dir/old\",\"sha256\":\"0109111921293139414951596169717981899199a1a9b1b9c1c9d1d9e1e9f1f9\",\"size\":3,"),
            std::string::npos)
      << j;
}

TEST(SnapshotEntryJson, LinkTargetAndPathAreEscaped) {
  TempTree d;
  ASSERT_EQ(::symlink("t\"\n", (d / "l").c_str()), 0);
  auto r = build_entry(d / "l", "a\tb");
  ASSERT_TRUE(r.ok());
  const std::string j = entry_json(*r);
  // 41471 is 0120777, a link with all permission bits.
  EXPECT_NE(j.find(",\"kind\":\"link\",\"mode\":41471,"), std::string::npos) << j;
  // The size 3 is the target's raw length (t, quote, newline), and both the path and the target
  // are escaped in the output.
  EXPECT_NE(j.find(",\"path\":\"a\\tb\",\"size\":3,\"target\":\"t\\\"\\n\",\"uid\":"), std::string::npos) << j;
}

}  // namespace
}  // namespace qn
