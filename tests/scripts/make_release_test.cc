// scripts/make-release.sh as a user calls it, from a directory of their
// own with relative paths, with cmake replaced by a stand-in that records
// its arguments and "builds" programs printing a chosen stamp: where the
// paths land, the version check, the job count and the release files.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/exec.h"
#include "internal/base/file.h"
#include "internal/base/text.h"

namespace kavri {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The file's bytes; empty when it cannot be read.
std::string Read(const fs::path& p) {
  auto r = base::ReadFile(p.string());
  return r ? *r : std::string();
}

// Missing parent directories are created first, so a caller can name a nested path straight away.
// The mode is set explicitly afterwards and so does not depend on the umask.
void Write(const fs::path& p, const std::string& text,
           fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  fs::permissions(p, mode);
}

constexpr fs::perms kExec = fs::perms::owner_all;

// cmake: every call is a line of the log; a build makes the two programs,
// kavri printing the stamp as the real one prints its version.
constexpr const char* kFakeCMake = R"SH(#!/bin/sh
echo "$*" >>"$FAKE_CMAKE_LOG"
if [ "$1" = "--build" ]; then
  echo "basedir=${CCACHE_BASEDIR-unset}" >>"$FAKE_CMAKE_LOG"
  mkdir -p "$2/cmd/cli" "$2/cmd/agent"
  printf '#!/bin/sh\necho "kavri (cli): %s (commit 0123456789ab, built 2026-01-01T00:00:00Z)"\n' "$FAKE_STAMP" >"$2/cmd/cli/kavri"
  printf '#!/bin/sh\nexit 0\n' >"$2/cmd/agent/kavri-agent"
  chmod 0755 "$2/cmd/cli/kavri" "$2/cmd/agent/kavri-agent"
fi
)SH";

struct Scratch {
  fs::path dir;
  Scratch() {
    std::string tmpl = (fs::temp_directory_path() / "kmr.XXXXXX").string();
    // mkdtemp replaces the X's in the string's own buffer. On failure dir stays empty, which the
    // test asserts against and the destructor skips.
    if (::mkdtemp(tmpl.data()) != nullptr) dir = tmpl;
  }
  ~Scratch() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

// Trimmed because the count is spliced into the middle of an expected command line, where nproc's
// newline would break the match.
std::string Nproc() { return std::string(base::TrimSpace(base::DefaultRunner().Run("nproc", {}).output)); }

// Names in a directory that a rename into place would leave behind.
std::vector<std::string> Leftovers(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // With the error code, a directory that cannot be opened yields an empty list instead of an
  // exception.
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().filename().string().starts_with(".")) out.push_back(e.path().string());
  }
  return out;
}

TEST(MakeReleaseTest, PathsStampJobsAndFiles) {
  struct Row {
    const char* name;
    const char* stamp;
    std::vector<std::string> env;
    const char* buildArg;  // RELEASE_BUILD_DIR, relative; "" for the default
    const char* basedir;   // the caller's CCACHE_BASEDIR; null for none
    bool ok;
    std::string jobs;  // what cmake --build gets
  };
  // The first row sets both variables, and the level 3 must win over -j5. Later rows set the level
  // empty, so one set around the test run cannot decide the count. The 5 must come from -j5, not
  // from the jobserver's 3,4. Stamp v1.2.30 begins with v1.2.3, so a mere prefix match would
  // wrongly accept it.
  const Row rows[] = {
      {"job count from the environment",
       "v1.2.3",
       {"CMAKE_BUILD_PARALLEL_LEVEL=3", "MAKEFLAGS=-j5"},
       "",
       "/elsewhere",
       true,
       "3"},
      {"job count of a calling make",
       "v1.2.3",
       {"CMAKE_BUILD_PARALLEL_LEVEL=", "MAKEFLAGS= -j5 --jobserver-auth=3,4"},
       "builds/rel",
       nullptr,
       true,
       "5"},
      {"one job per processor", "v1.2.3", {"CMAKE_BUILD_PARALLEL_LEVEL=", "MAKEFLAGS="}, "", nullptr, true, Nproc()},
      {"a longer version is not this one", "v1.2.30", {"CMAKE_BUILD_PARALLEL_LEVEL=2"}, "", nullptr, false, "2"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Scratch s;
    ASSERT_FALSE(s.dir.empty());
    const fs::path caller = s.dir / "caller";
    Write(s.dir / "bin/cmake", kFakeCMake, kExec);
    Write(caller / "like/CMakeCache.txt", "CMAKE_BUILD_TYPE:STRING=Debug\nCMAKE_CXX_FLAGS_DEBUG:STRING=-O1\n");

    base::CommandOptions opts;
    opts.timeout = std::chrono::seconds(60);
    opts.env = r.env;
    opts.env.push_back("PATH=" + (s.dir / "bin").string() + ":" + std::string(::getenv("PATH")));  // NOLINT
    opts.env.push_back("FAKE_CMAKE_LOG=" + (s.dir / "cmake.log").string());
    opts.env.push_back(std::string("FAKE_STAMP=") + r.stamp);
    // The compiler cache's base directory stays the caller's, none included.
    std::vector<std::string> args = {"-c", "cd \"$0\" && exec env \"$@\"", caller.string()};
    if (r.basedir) {
      opts.env.push_back(std::string("CCACHE_BASEDIR=") + r.basedir);
    } else {
      args.insert(args.end(), {"-u", "CCACHE_BASEDIR"});
    }
    const std::string script = std::string(KAVRI_SOURCE_DIR) + "/scripts/make-release.sh";
    args.insert(args.end(), {"bash", script, "--like", "like", "1.2.3", "out"});
    if (*r.buildArg) args.emplace_back(r.buildArg);
    auto res = base::DefaultRunner().Run("sh", args, opts);

    // Without a build argument the expected directory sits beside the --like tree, under its name
    // plus "-release".
    const fs::path build = *r.buildArg ? caller / r.buildArg : caller / "like-release";
    const std::string log = Read(s.dir / "cmake.log");
    // The script got relative paths, yet cmake must see the full one. Build type and flags must
    // match the cache written into "like". The closing newline rules out further arguments.
    EXPECT_THAT(log, HasSubstr(fmt::format("-B {} -G Ninja -DKAVRI_RELEASE_VERSION=1.2.3 -DCMAKE_BUILD_TYPE=Debug "
                                           "-DCMAKE_CXX_FLAGS_DEBUG=-O1\n",
                                           build.string())));
    // Checked for the failing row too, because the stamp can be read only from a program already
    // built.
    EXPECT_THAT(log, HasSubstr(fmt::format("--build {} --parallel {} --target kavri-agent kavri\nbasedir={}\n",
                                           build.string(), r.jobs, r.basedir ? r.basedir : "unset")));
    const fs::path out = caller / "out";
    if (!r.ok) {
      EXPECT_EQ(res.err.text(), "exit status 1") << res.output;
      EXPECT_THAT(res.output, HasSubstr(fmt::format("make-release.sh: the build says \"kavri (cli): {} (commit "
                                                    "0123456789ab, built 2026-01-01T00:00:00Z)\", not v1.2.3",
                                                    r.stamp)));
      EXPECT_FALSE(fs::exists(out)) << "nothing is released";
      continue;
    }
    ASSERT_TRUE(res.ok()) << res.err.text() << "\n" << res.output;
    const fs::path rel = out / "v1.2.3";
    EXPECT_EQ(Read(out / "latest"), "v1.2.3\n");
    EXPECT_EQ(Read(rel / "uninstall-linux.sh"), Read(KAVRI_SOURCE_DIR "/deploy/agent/uninstall-linux.sh"));
    EXPECT_EQ(Read(rel / "kavri-linux-amd64"), Read(build / "cmd/cli/kavri"));
    const std::string manifest = Read(rel / "release.json");
    // Only the start of released_at is matched, as its value changes with each run.
    EXPECT_THAT(manifest, HasSubstr(R"({"version":"v1.2.3","released_at":")"));
    for (const char* f : {"agent-linux-amd64", "kavri-linux-amd64", "uninstall-linux.sh"}) {
      auto sum = base::DefaultRunner().Run("sha256sum", {(rel / f).string()});
      ASSERT_TRUE(sum.ok()) << sum.output;
      // sha256sum prints 64 hex digits before the file name, hence the substr. Doubled braces are
      // fmt's escape for literal ones.
      EXPECT_THAT(manifest, HasSubstr(fmt::format(R"("{}":{{"sha256":"{}","size":{}}})", f, sum.output.substr(0, 64),
                                                  fs::file_size(rel / f))));
      // The mask keeps just the nine rwx bits; the uninstall script must be executable like the
      // two programs.
      EXPECT_EQ(fs::status(rel / f).permissions() & fs::perms::all, fs::perms(0755)) << f;
    }
    EXPECT_THAT(Leftovers(out), ::testing::IsEmpty());
    EXPECT_THAT(Leftovers(rel), ::testing::IsEmpty());
  }
}

}  // namespace
}  // namespace kavri
