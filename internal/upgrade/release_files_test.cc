// The incoming release's install files: the text its tool prints, read
// strictly, and the run of that tool.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/process_testutil.h"
#include "internal/keystore/fs_testutil.h"
#include "internal/upgrade/upgrade.h"

namespace kavri::upgrade {
namespace {

using namespace std::chrono_literals;
using keystore::testutil::TempDir;
using keystore::testutil::WriteText;

// A round trip from InstallFilesJSON through ParseReleaseFiles. It fails if this release's own
// files break a rule the reader keeps, such as an empty text, a mode beyond 0777 or a template
// without both placeholders. A marshalling failure shows too, since the printer then returns an
// empty string, which is no JSON.
TEST(ReleaseFilesTest, WhatThisReleasePrintsReadsBack) {
  auto told = ParseReleaseFiles(InstallFilesJSON("v1.2.3"));
  ASSERT_TRUE(told.has_value()) << told.error().text();
  EXPECT_EQ(told->version, "v1.2.3");
  EXPECT_EQ(told->unitTemplate, kUnitTemplate);
  const std::vector<InstallFile> ours = ReleaseInstallFiles();
  const std::vector<InstallFile> back = told->View();
  // The loop indexes back by the positions of ours, so the sizes have to agree before it starts.
  // The order of the files is compared as well.
  ASSERT_EQ(back.size(), ours.size());
  for (size_t i = 0; i < ours.size(); i++) {
    SCOPED_TRACE(ours[i].path);
    EXPECT_EQ(back[i].path, ours[i].path);
    EXPECT_EQ(back[i].text, ours[i].text);
    EXPECT_EQ(back[i].mode, ours[i].mode);
    EXPECT_EQ(back[i].unit, ours[i].unit);
    EXPECT_EQ(back[i].backup, ours[i].backup);
  }
}

TEST(ReleaseFilesTest, OnlyTheExactFormIsTaken) {
  // The quotes belong to the value, so it goes into a document as a finished JSON string. Without
  // both placeholders the reader would stop at the template, and the path and mode cases would
  // fail for the wrong reason.
  const std::string tmpl = R"("t COORD_URL_PLACEHOLDER COORD_CA_PLACEHOLDER")";
  auto doc = [&](const std::string& files, const std::string& extra = "") {
    return R"({"version":"v1","unit_template":)" + tmpl + R"(,"files":[)" + files + "]" + extra + "}";
  };
  // The mode is spliced in without quotes so that a case can make it a string. JSON has no octal:
  // 420 is 0644. Here and in doc, extra has to bring its own leading comma.
  auto file = [](const std::string& path, const std::string& mode = "420", const std::string& extra = "") {
    return R"({"path":")" + path + R"(","mode":)" + mode + R"(,"unit":false,"backup":false,"text":"x")" + extra + "}";
  };
  ASSERT_TRUE(ParseReleaseFiles(doc(file("/a/b"))).has_value());
  // Decimal 493 is 0755. A newline after the document is accepted, while other trailing text is
  // refused in the table below.
  ASSERT_TRUE(ParseReleaseFiles(doc(file("/a/b") + "," + file("/a/c", "493")) + "\n").has_value());
  struct Case {
    std::string name, text;
  };
  // Each text departs from the accepted form in one point. Decimal 2541 is 04755 and 1023 is
  // 01777: both have a bit outside 0777, which the reader's mask refuses. A repeated key already
  // fails by the number of keys, four instead of three.
  const Case cases[] = {
      {"not JSON", "kavri: flag provided but not defined"},
      {"trailing text", doc(file("/a/b")) + " x"},
      {"an unknown key", doc(file("/a/b"), R"(,"hooks":[])")},
      {"an unknown key of a file", doc(file("/a/b", "420", R"(,"owner":"nobody")"))},
      {"a key twice", doc(file("/a/b"), R"(,"version":"v2")")},
      {"no files", R"({"version":"v1","unit_template":)" + tmpl + "}"},
      {"a mode as text", doc(file("/a/b", "\"0644\""))},
      {"a relative path", doc(file("a/b"))},
      {"a path that climbs", doc(file("/a/../etc/shadow"))},
      {"the root", doc(file("/"))},
      {"a path twice", doc(file("/a/b") + "," + file("/a/b"))},
      {"a set-id mode", doc(file("/a/b", "2541"))},
      {"a sticky mode", doc(file("/a/b", "1023"))},
      {"a negative mode", doc(file("/a/b", "-1"))},
      {"no template", R"({"version":"v1","unit_template":"x","files":[]})"},
      {"an empty text", doc(R"({"path":"/a/b","mode":420,"unit":false,"backup":false,"text":""})")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(ParseReleaseFiles(c.text).has_value()) << c.text;
  }
  // One byte above the limit of 1048576 for a file's text. It stands outside the table, whose
  // failure message would print the whole text.
  EXPECT_FALSE(ParseReleaseFiles(doc(R"({"path":"/a/b","mode":420,"unit":false,"backup":false,"text":")" +
                                     std::string((1 << 20) + 1, 'x') + "\"}"))
                   .has_value());
}

// The tool runs from a sealed copy with an environment of its own and a
// deadline; an older tool's refusal of the flag tells nothing, every other
// failure is an error.
TEST(ReleaseFilesTest, RunningTheReleasesTool) {
  TempDir dir;
  const std::string json = dir / "files.json";
  WriteText(json, InstallFilesJSON("v7.0.0"));
  auto script = [&](const std::string& name, const std::string& body) {
    std::string path = dir / name;
    WriteText(path, "#!/bin/sh\n" + body);
    // ReadReleaseFiles runs its own copy in memory, which it sets to 0500, so this mode is not
    // what lets the script start.
    EXPECT_EQ(::chmod(path.c_str(), 0755), 0);
    return path;
  };
  base::testutil::ScopedEnv leak("KAVRI_SOCKET", "/tmp/x.sock");
  // Answers only with the flag, from a clean environment, with nothing to
  // read on its standard input.
  const std::string good = script("good",
                                  "[ \"$1 $2\" = 'upgrade --print-install-files' ] || exit 9\n"
                                  "[ -z \"$KAVRI_SOCKET\" ] && [ -z \"$HOME\" ] || exit 8\n"
                                  "[ -z \"$(cat)\" ] || exit 7\n"
                                  "cat " +
                                      json + "\n");
  // Exit statuses 9, 8 and 7 name the condition that failed, and the error text carries them.
  // Status 2 is avoided because it means an unknown flag.
  auto told = ReadReleaseFiles(good);
  ASSERT_TRUE(told.has_value()) << told.error().text();
  EXPECT_EQ(told->version, "v7.0.0");

  // The exit status alone decides: the child's standard error goes to /dev/null, so the message is
  // never read.
  auto older = ReadReleaseFiles(script("older", "echo 'flag provided but not defined' >&2\nexit 2\n"));
  ASSERT_FALSE(older.has_value());
  EXPECT_NE(base::As<releaseUntold>(older.error()), nullptr) << older.error().text();

  struct Case {
    std::string name, body, err;
  };
  // The garbage stops at the first key of the wrong kind, before its empty template is looked at.
  // The flood has to cross 8 << 20 bytes within the 300ms, or the error would be the deadline's.
  const Case cases[] = {
      {"fails", "exit 1\n", "exit status 1"},
      {"garbage", "echo '{\"version\":1,\"unit_template\":\"\",\"files\":[]}'\n",
       "install files: \"version\" is a number"},
      {"hangs", "exec sleep 1000\n", "no answer within 300ms"},
      {"floods", "exec yes\n", "more than 8388608 bytes of output"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tool = script(c.name, c.body);
    auto r = ReadReleaseFiles(tool, 300ms);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(base::As<releaseUntold>(r.error()), nullptr);
    EXPECT_EQ(r.error().text(), "the release's kavri " + tool + " --print-install-files: " + c.err);
  }
}

TEST(ReleaseFilesTest, AnUpgradeCutShort) {
  struct Case {
    std::string agent, self, release;
    bool targeted, behind;
  };
  // Only a host whose own version is already the release can have an agent behind it. Agent v3.0.0
  // against v2.0.0 is left alone without a target, being newer, but counts as behind with one,
  // where any difference is enough.
  const Case cases[] = {
      {"v1.0.0", "v2.0.0", "v2.0.0", false, true},  {"v2.0.0", "v2.0.0", "v2.0.0", false, false},
      {"v3.0.0", "v2.0.0", "v2.0.0", false, false}, {"v3.0.0", "v2.0.0", "v2.0.0", true, true},
      {"v1.0.0", "v2.0.0", "v3.0.0", false, false}, {"", "v2.0.0", "v2.0.0", false, false},
      {"v1.0.0", "v2.0.0", "v2.0.0", true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AgentBehind(c.agent, c.self, c.release, c.targeted), c.behind)
        << c.agent << " " << c.self << " " << c.release << " " << c.targeted;
  }
}

}  // namespace
}  // namespace kavri::upgrade
