#include "internal/base/tabwriter.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace kavri::base {
namespace {

std::string Render(std::string_view in) {
  std::string out;
  TabWriter w = TabWriter::ToString(&out);
  w.Write(in);
  EXPECT_TRUE(w.Flush());
  return out;
}

TEST(TabWriterTest, Columns) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"", ""},
      {"a\tb\n", "a  b\n"},
      {"a\tb\nccc\td\n", "a    b\nccc  d\n"},
      // Text after the last tab is never padded, and no cell is padded
      // without a tab after it.
      {"x\tyyyy\nlonger\tz\n", "x       yyyy\nlonger  z\n"},
      // An empty cell still takes the padding.
      {"\tb\nc\td\n", "   b\nc  d\n"},
      // A line without a tab ends the block: columns re-measure after it.
      {"a\tb\nline\nlongcell\tc\n", "a  b\nline\nlongcell  c\n"},
      // A line with fewer cells ends the block of the later column only.
      {"a\tb\tc\naa\tbb\nx\ty\tz\n", "a   b  c\naa  bb\nx   y  z\n"},
      // Unterminated text is flushed without a newline.
      {"a\tb\ntail", "a  b\ntail"},
      {"k\tv", "k  v"},
  };
  for (const Case& c : cases) EXPECT_EQ(Render(c.in), c.want) << c.in;
}

TEST(TabWriterTest, CountsRunesNotBytes) {
  std::string out;
  TabWriter w = TabWriter::ToString(&out);
  w.Write("\t邮箱\t账号 ID\t最后使用\n");
  w.Printf("{}\t{}\t{}\t{}\n", "*", "a@example.com", "acc1", "2026-03-07 09:05");
  w.Printf("{}\t{}\t{}\t{}\n", "", "张三@例子.中国", "acc22", "-");
  EXPECT_TRUE(out.empty());  // nothing before Flush
  ASSERT_TRUE(w.Flush());
  // The layout example of the device list, with spaces shown as "·".
  std::string want =
      "···邮箱·············账号·ID··最后使用\n"
      "*··a@example.com··acc1···2026-03-07·09:05\n"
      "···张三@例子.中国·······acc22··-\n";
  for (size_t i; (i = want.find("·")) != std::string::npos;) want.replace(i, std::string("·").size(), " ");
  EXPECT_EQ(out, want);
}

TEST(TabWriterTest, FlushReportsTheSinkError) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  close(p[0]);
  TabWriter w = TabWriter::ToFd(p[1]);
  w.Write("a\tb\n");
  signal(SIGPIPE, SIG_IGN);
  Status st = w.Flush();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "write: broken pipe");
  close(p[1]);
}

}  // namespace
}  // namespace kavri::base
