#include "internal/service/startline.h"

#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace kavri::service {
namespace {

namespace fs = std::filesystem;

constexpr const char* kUnit =
    "[Unit]\nDescription=x\n[Service]\nUser=kavri\nExecStart=/usr/local/bin/kavri-agent \\\n"
    "    --coord=https://c.example \\\n    # a comment inside the line\n    --coord-ca=/usr/local/share/kavri/ca.crt "
    "\\\n"
    "    $KAVRI_AGENT_FLAGS\n[Install]\nWantedBy=multi-user.target\n";

std::vector<std::string> Values(const std::vector<StartArg>& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  for (const StartArg& a : args) out.push_back(a.value);
  return out;
}

base::Result<std::string> NoFile(const std::string& path) { return base::Fail(base::PathError("open", path, ENOENT)); }

TEST(StartLineTest, ReadsWhatSystemdStarts) {
  struct Case {
    const char* name;
    std::string dropIn;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"unit alone", "", {"--coord=https://c.example", "--coord-ca=/usr/local/share/kavri/ca.crt"}},
      {"flags of a variable, split at blanks",
       "[Service]\nEnvironment=\"KAVRI_AGENT_FLAGS=--magic-dns  --stun=s:1\"\n",
       {"--coord=https://c.example", "--coord-ca=/usr/local/share/kavri/ca.crt", "--magic-dns", "--stun=s:1"}},
      {"%% and quoted and escaped quotes",
       "[Service]\nEnvironment=KAVRI_AGENT_FLAGS='--hostname=a%%b' \"X=1\"\n",
       {"--coord=https://c.example", "--coord-ca=/usr/local/share/kavri/ca.crt", "--hostname=a%b"}},
      {"a later start line replaces the unit's",
       "[Service]\nExecStart=\nExecStart=/usr/local/bin/kavri-agent \"--coord=https://d\" ${X}x $$y\n"
       "Environment=X=1\n",
       {"--coord=https://d", "1x", "$y"}},
      {"an empty Environment= forgets the earlier ones",
       "[Service]\nEnvironment=KAVRI_AGENT_FLAGS=--a\nEnvironment=\n",
       {"--coord=https://c.example", "--coord-ca=/usr/local/share/kavri/ca.crt"}},
      {"another section's keys do not count",
       "[Unit]\nExecStart=/bin/false\nEnvironment=KAVRI_AGENT_FLAGS=--a\n",
       {"--coord=https://c.example", "--coord-ca=/usr/local/share/kavri/ca.crt"}},
  };
  for (const Case& c : cases) {
    std::vector<UnitSource> files = {{"unit", kUnit}};
    if (!c.dropIn.empty()) files.push_back({"drop", c.dropIn});
    auto args = ParseStartLine(files, NoFile);
    ASSERT_TRUE(args.has_value()) << c.name << ": " << args.error().text();
    EXPECT_EQ(Values(*args), c.want) << c.name;
  }
}

TEST(StartLineTest, RefusesWhatItCannotTellExactly) {
  struct Case {
    const char* name;
    std::string dropIn;
    std::string wantInError;
  };
  const std::vector<Case> cases = {
      {"\\x20 in a value",
       "[Service]\nEnvironment=\"KAVRI_AGENT_FLAGS=--log-file=/var/lib/kavri-agent/a.log\\x20-enroll-once\"\n",
       "an escape other than of a quote or a backslash (\"\\x\")"},
      {"\\s in a value", "[Service]\nEnvironment=\"KAVRI_AGENT_FLAGS=--hostname=a\\s-enroll-once\"\n",
       "an escape other than of a quote or a backslash (\"\\s\")"},
      {"\\n in the start line", "[Service]\nExecStart=\nExecStart=/usr/local/bin/kavri-agent --a=\\n\n", "(\"\\n\")"},
      {"a specifier", "[Service]\nEnvironment=KAVRI_AGENT_FLAGS=--hostname=%H\n", "a specifier other than \"%%\" (%H)"},
      {"a specifier in the start line", "[Service]\nExecStart=\nExecStart=/usr/local/bin/kavri-agent --x=%i\n", "(%i)"},
      {"an open quote", "[Service]\nEnvironment=\"KAVRI_AGENT_FLAGS=--a\n", "a quote is not closed"},
      {"another program", "[Service]\nExecStart=\nExecStart=/tmp/kavri-agent --coord=x\n",
       "runs /tmp/kavri-agent, not /usr/local/bin/kavri-agent"},
      {"the program apart", "[Service]\nExecStart=\nExecStart=@/usr/local/bin/kavri-agent x --coord=y\n", "(\"@\")"},
      {"two start lines", "[Service]\nExecStart=/usr/local/bin/kavri-agent --coord=y\n", "more than one ExecStart="},
      {"a braceless variable inside a word", "[Service]\nExecStart=\nExecStart=/usr/local/bin/kavri-agent a$X\n",
       "a \"$\" that is not"},
      {"an extended variable", "[Service]\nExecStart=\nExecStart=/usr/local/bin/kavri-agent ${X:-y}\n",
       "a \"$\" that is not"},
      {"two commands", "[Service]\nExecStart=\nExecStart=/usr/local/bin/kavri-agent ; /bin/sh\n",
       "more than one command"},
      {"an unset list", "[Service]\nUnsetEnvironment=KAVRI_AGENT_FLAGS\n", "UnsetEnvironment= is not read here"},
      {"a missing environment file", "[Service]\nEnvironmentFile=/etc/kavri.env\n",
       "cannot read /etc/kavri.env, which EnvironmentFile= names"},
      {"no start line at all", "[Service]\nExecStart=\n", "no ExecStart= for kavri-agent.service"},
  };
  for (const Case& c : cases) {
    auto args = ParseStartLine({{"unit", kUnit}, {"drop", c.dropIn}}, NoFile);
    ASSERT_FALSE(args.has_value()) << c.name << ": " << ::testing::PrintToString(Values(*args));
    EXPECT_NE(args.error().text().find(c.wantInError), std::string::npos) << c.name << ": " << args.error().text();
  }
}

TEST(StartLineTest, EnvironmentFilesInThePlainFormOnly) {
  struct Case {
    std::string file;
    bool ok;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"# c\nKAVRI_AGENT_FLAGS=--a --b\n", true, {"--a", "--b"}},
      {"KAVRI_AGENT_FLAGS=\"--a --b\"\r\n", true, {"--a", "--b"}},
      {"KAVRI_AGENT_FLAGS=--a\\\n --b\n", false, {}},
      {"KAVRI_AGENT_FLAGS=--a=$HOME\n", false, {}},
      {"export KAVRI_AGENT_FLAGS=--a\n", false, {}},
      {"KAVRI_AGENT_FLAGS=\"--a\" \"--b\"\n", false, {}},
  };
  for (const Case& c : cases) {
    const std::string unit =
        "[Service]\nEnvironment=KAVRI_AGENT_FLAGS=--x\nEnvironmentFile=-/e\nExecStart=/usr/local/bin/kavri-agent "
        "$KAVRI_AGENT_FLAGS\n";
    auto args =
        ParseStartLine({{"unit", unit}}, [&](const std::string&) -> base::Result<std::string> { return c.file; });
    ASSERT_EQ(args.has_value(), c.ok) << c.file << (args ? "" : args.error().text());
    if (c.ok) {
      EXPECT_EQ(Values(*args), c.want) << c.file;
    }
  }
  // A missing optional file changes nothing.
  auto args =
      ParseStartLine({{"unit", "[Service]\nEnvironmentFile=-/e\nExecStart=/usr/local/bin/kavri-agent --a\n"}}, NoFile);
  ASSERT_TRUE(args.has_value()) << args.error().text();
  EXPECT_EQ(Values(*args), std::vector<std::string>{"--a"});
}

// A scratch root with systemd's directories under it.
class UnitFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kstartline.XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root = tmpl;
    Put("/etc/systemd/system/kavri-agent.service", kUnit);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  void Put(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(root + path).parent_path());
    std::ofstream(root + path) << text;
  }
  base::Result<std::vector<StartArg>> Read(const std::map<std::string, std::string>& overrides = {}) {
    StartLineOptions o;
    o.root = root;
    o.dropInOverride = overrides;
    return ServiceStartLine(o);
  }
  std::string root;
};

TEST_F(UnitFilesTest, DropInsOfEtcAndRunByName) {
  Put("/etc/systemd/system/kavri-agent.service.d/20-b.conf", "[Service]\nEnvironment=KAVRI_AGENT_FLAGS=--etc-b\n");
  Put("/run/systemd/system/kavri-agent.service.d/20-b.conf", "[Service]\nEnvironment=KAVRI_AGENT_FLAGS=--run-b\n");
  Put("/run/systemd/system/kavri-agent.service.d/30-c.conf", "[Service]\nEnvironment=KAVRI_AGENT_FLAGS=--run-c\n");
  Put("/etc/systemd/system/kavri-agent.service.d/10-a.conf", "[Service]\nEnvironment=KAVRI_AGENT_FLAGS=--etc-a\n");
  Put("/etc/systemd/system/kavri-agent.service.d/notes.txt", "[Service]\nEnvironment=KAVRI_AGENT_FLAGS=--no\n");
  auto args = Read();
  ASSERT_TRUE(args.has_value()) << args.error().text();
  EXPECT_EQ(args->back(), (StartArg{root + "/run/systemd/system/kavri-agent.service.d/30-c.conf", "--run-c"}));
  // 20-b.conf of /etc hides /run's; the installer's new file takes the
  // place of /etc's, and a removed one lets /run's show.
  Put("/run/systemd/system/kavri-agent.service.d/30-c.conf", "");
  args = Read();
  ASSERT_TRUE(args.has_value()) << args.error().text();
  EXPECT_EQ(args->back().value, "--etc-b");
  Put("/new.conf", "[Service]\nEnvironment=KAVRI_AGENT_FLAGS=--new\n");
  args = Read({{"20-b.conf", root + "/new.conf"}});
  ASSERT_TRUE(args.has_value()) << args.error().text();
  EXPECT_EQ(args->back().value, "--new");
  args = Read({{"20-b.conf", ""}});
  ASSERT_TRUE(args.has_value()) << args.error().text();
  EXPECT_EQ(args->back().value, "--run-b");
}

TEST_F(UnitFilesTest, RefusesUnitsAndDropInsElsewhereOnTheSearchPath) {
  const std::vector<std::string> places = {
      "/etc/systemd/system/kavri-.service.d/x.conf",
      "/etc/systemd/system/service.d/x.conf",
      "/usr/lib/systemd/system/kavri-agent.service.d/x.conf",
      "/usr/local/lib/systemd/system/service.d/x.conf",
      "/lib/systemd/system/kavri-.service.d/x.conf",
      "/etc/systemd/system.control/kavri-agent.service.d/x.conf",
      "/run/systemd/system.control/kavri-agent.service.d/x.conf",
      "/run/systemd/transient/kavri-agent.service.d/x.conf",
      "/run/systemd/generator/kavri-agent.service.d/x.conf",
      "/etc/systemd/system.control/kavri-agent.service",
      "/run/systemd/transient/kavri-agent.service",
  };
  ASSERT_TRUE(Read().has_value());
  for (const std::string& place : places) {
    Put(place, "[Service]\nEnvironment=KAVRI_AGENT_FLAGS=--x\n");
    auto args = Read();
    EXPECT_FALSE(args.has_value()) << place;
    if (!args) {
      EXPECT_NE(args.error().text().find(root + place), std::string::npos) << args.error().text();
    }
    fs::remove(root + place);
  }
  // Other files there, and other units' drop-ins, are not the unit's.
  Put("/usr/lib/systemd/system/service.d/README", "x");
  Put("/usr/lib/systemd/system/other.service.d/x.conf", "[Service]\nExecStart=/bin/sh\n");
  Put("/usr/lib/systemd/system/kavri-agent.service", "[Service]\nExecStart=/bin/sh\n");
  EXPECT_TRUE(Read().has_value());
}

}  // namespace
}  // namespace kavri::service
