// Functions of deploy/agent/uninstall-linux.sh, taken from the script as
// it stands and run by bash: the rule for the record of kernel settings
// (the same cases as the agent's own rule), and the read of the agent's
// files against a service user who swaps names in its directory.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/exec.h"
#include "internal/base/file.h"
#include "internal/base/swap_race_testutil.h"
#include "internal/keystore/fs_testutil.h"

namespace kavri {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The definition of each named function of the uninstaller, from its
// "name() {" line to the first line that is "}".
std::string Functions(const std::vector<std::string>& names) {
  auto script = base::ReadFile(KAVRI_SOURCE_DIR "/deploy/agent/uninstall-linux.sh");
  EXPECT_TRUE(script) << script.error().text();
  std::string out;
  for (const std::string& name : names) {
    const size_t start = script->find("\n" + name + "() {\n");
    const size_t end = script->find("\n}\n", start);
    EXPECT_TRUE(start != std::string::npos && end != std::string::npos) << name;
    if (start != std::string::npos && end != std::string::npos) out += script->substr(start + 1, end + 2 - start);
  }
  return out;
}

base::CommandResult Bash(const std::string& text, const std::vector<std::string>& args = {}) {
  std::vector<std::string> argv = {"-c", text, "bash"};
  argv.insert(argv.end(), args.begin(), args.end());
  base::CommandOptions o;
  o.timeout = 60s;
  return base::DefaultRunner().Run("bash", argv, o);
}

TEST(UninstallerTest, TheRecordTakesOnlyTheChangesTheAgentMakes) {
  auto table = base::ReadFile(KAVRI_SOURCE_DIR "/internal/forward/testdata/sysctl_record_lines.txt");
  ASSERT_TRUE(table) << table.error().text();
  std::string record, want;
  int cases = 0;
  std::istringstream rows(*table);
  for (std::string row; std::getline(rows, row);) {
    if (row.empty() || row.starts_with('#')) continue;
    const size_t tab = row.find('\t');
    ASSERT_NE(tab, std::string::npos) << row;
    const std::string verdict = row.substr(0, tab), line = row.substr(tab + 1);
    ASSERT_TRUE(verdict == "taken" || verdict == "refused") << row;
    ++cases;
    record += line + "\n";
    if (verdict == "taken") {
      std::istringstream words(line);
      std::string key, orig, wrote;
      words >> key >> orig >> wrote;
      want += key + " " + orig + " " + wrote + "\n";
    }
  }
  ASSERT_GE(cases, 40);
  const std::string fns = Functions({"recordable_setting", "recorded_settings"});
  // The record arrives as the uninstaller reads it: the text of the file.
  auto r = Bash(fns + "recorded_settings <<<\"$1\"", {record});
  ASSERT_TRUE(r.ok()) << r.err.text() << r.output;
  EXPECT_EQ(r.output, want);
}

// The service user (here uid 65534) swaps the record in its directory with
// a link to a FIFO in a directory only root may enter, as fast as it can,
// while the uninstaller's read_agent_file reads the record 200 times:
// root never opens the FIFO, and every read gives the record or refuses.
TEST(UninstallerRootTest, ReadingTheRecordNeverOpensWhatTheServiceUserSwapsIn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  if (!base::DefaultRunner().Run("setpriv", {"--version"}).ok()) GTEST_SKIP() << "no setpriv here";
  constexpr uid_t kUser = 65534;
  keystore::testutil::TempDir scratch;
  const std::string& dir = scratch.path();
  ASSERT_FALSE(dir.empty());
  ASSERT_EQ(::chmod(dir.c_str(), 0711), 0);
  const std::string rootonly = dir + "/rootonly", state = dir + "/state";
  ASSERT_EQ(::mkdir(rootonly.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(state.c_str(), 0700), 0);
  base::testutil::FifoOpenCounter fifo(rootonly + "/fifo");
  const std::string record = state + "/sysctl-originals", text = "net/ipv4/ip_forward 0 1\n";
  ASSERT_TRUE(base::WriteFileAtomic(record, text, 0600));
  ASSERT_EQ(::symlink((rootonly + "/fifo").c_str(), (state + "/swap").c_str()), 0);
  for (const std::string& p : {state, record, state + "/swap"}) ASSERT_EQ(::lchown(p.c_str(), kUser, kUser), 0) << p;

  // The script reads as the service user it names; here that user.
  const std::string read = "agent_user=" + std::to_string(kUser) + "\n" + Functions({"read_agent_file"}) +
                           "for i in $(seq 200); do\n"
                           "  if t=$(read_agent_file \"$1\" 65536); then\n"
                           "    [ \"$t\" = \"${2%$'\\n'}\" ] && echo read || echo wrong\n"
                           "  else echo refused; fi\n"
                           "done\n";
  std::string out;
  {
    base::testutil::SwapRacer swap(record, state + "/swap", kUser, kUser);
    ASSERT_TRUE(swap.started());
    auto r = Bash(read, {record, text});
    ASSERT_TRUE(r.ok()) << r.err.text() << r.output;
    out = r.output;
  }
  EXPECT_EQ(fifo.Opens(), 0);
  int reads = 0, refused = 0, wrong = 0;
  std::istringstream lines(out);
  for (std::string l; std::getline(lines, l);) {
    if (l == "read") ++reads;
    if (l == "refused") ++refused;
    if (l == "wrong") ++wrong;
  }
  EXPECT_EQ(reads + refused, 200) << out;
  EXPECT_EQ(wrong, 0);

  // Once the user stops, the record reads; a file of another owner
  // (root's here, which the service user cannot open) is refused.
  if (fs::is_symlink(record)) {
    ASSERT_EQ(::renameat2(AT_FDCWD, record.c_str(), AT_FDCWD, (state + "/swap").c_str(), RENAME_EXCHANGE), 0);
  }
  const std::string once =
      "agent_user=" + std::to_string(kUser) + "\n" + Functions({"read_agent_file"}) + "read_agent_file \"$1\" 65536";
  auto r = Bash(once, {record});
  EXPECT_TRUE(r.ok()) << r.output;
  EXPECT_EQ(r.output, text);
  ASSERT_EQ(::chown(record.c_str(), 0, 0), 0);
  r = Bash(once, {record});
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.output.find("net/ipv4"), std::string::npos) << r.output;
}

}  // namespace
}  // namespace kavri
