/*
 * Pins down what a user of the flag parser can observe: the exact usage layout, accepted value
 * spellings, error texts, leftover arguments and exit statuses. Most tests build a fresh
 * AgentFlags, whose set writes into a string, parse a short argument list, then compare the stored
 * values and the captured text. A fresh one per case matters because values, the record of set
 * flags and the output stay in place between calls. The two death tests cover paths that end the
 * process, so they run in a child process.
 */
#include "internal/base/flag.h"

#include <gtest/gtest.h>

#include "internal/base/duration.h"

namespace kavri::base {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// A set shaped like the agent's, writing into a string.
struct AgentFlags {
  // Must stay the first member: the pointers below are initialised by calls on it, and members are
  // initialised in declaration order.
  FlagSet fs{"kavri-agent"};
  std::string out;
  bool* auto_up = fs.Bool("auto-up", false, "bring the tunnel up at start");
  std::string* coord = fs.String("coord", "http://127.0.0.1:8080", "coordination server URL");
  Duration* probe = fs.DurationFlag("direct-probe-interval", 1min, "direct-retry interval");
  int64_t* mtu = fs.Int("mtu", 0, "tunnel MTU");
  // The back-quoted word replaces "string" after the flag name in the usage, and the quotes
  // themselves are dropped from the help text.
  std::string* socket = fs.String("socket", "", "local API socket `path`");
  bool* v = fs.Bool("v", false, "verbose");
  AgentFlags() {
    // The function holds this, so the object must stay where it was built; the set's deleted copy
    // constructor makes AgentFlags uncopyable too.
    fs.SetOutput([this](std::string_view s) { out += s; });
  }
};

// Defaults equal to the type's zero value are left out, so -mtu (0) and -socket (empty) show none
// while one minute shows as 1m0s. The help of a one-letter bool such as -v stays on the flag's own
// line.
constexpr const char* kAgentUsage =
    "Usage of kavri-agent:\n"
    "  -auto-up\n"
    "    \tbring the tunnel up at start\n"
    "  -coord string\n"
    "    \tcoordination server URL (default \"http://127.0.0.1:8080\")\n"
    "  -direct-probe-interval duration\n"
    "    \tdirect-retry interval (default 1m0s)\n"
    "  -mtu int\n"
    "    \ttunnel MTU\n"
    "  -socket path\n"
    "    \tlocal API socket path\n"
    "  -v\tverbose\n";

TEST(FlagTest, UsageLayout) {
  AgentFlags f;
  f.fs.Usage();
  EXPECT_EQ(f.out, kAgentUsage);
}

TEST(FlagTest, ValueForms) {
  struct Case {
    Args args;
    int64_t mtu;
  };
  // The prefix picks the base: 0x500 is 5*256 = 1280, and a leading zero means octal, so 01200 is
  // 512 + 2*64 = 640. An underscore between digits is ignored.
  const Case cases[] = {
      {{"--mtu", "0x500"}, 1280}, {{"--mtu", "01200"}, 640}, {{"--mtu", "1_200"}, 1200},
      {{"-mtu=+5"}, 5},           {{"--mtu=0b101"}, 5},      {{"-mtu", "-7"}, -7},
  };
  for (const Case& c : cases) {
    AgentFlags f;
    ASSERT_TRUE(f.fs.Parse(c.args)) << f.out;
    EXPECT_EQ(*f.mtu, c.mtu);
    EXPECT_TRUE(f.fs.IsSet("mtu"));
    EXPECT_TRUE(f.out.empty());
  }
  AgentFlags f;
  ASSERT_TRUE(f.fs.Parse(Args{"-auto-up", "--coord=https://c.example", "--direct-probe-interval", "90s", "-v=false",
                              "--socket", "/run/a.sock"}));
  EXPECT_TRUE(*f.auto_up);
  EXPECT_EQ(*f.coord, "https://c.example");
  EXPECT_EQ(*f.probe, 90s);
  EXPECT_FALSE(*f.v);
  EXPECT_EQ(*f.socket, "/run/a.sock");
  // -v=false counts as set although it equals the default: the record is of flags given, not of
  // values changed.
  EXPECT_EQ(f.fs.NFlag(), 5u);
  EXPECT_FALSE(f.fs.IsSet("mtu"));
}

TEST(FlagTest, Errors) {
  struct Case {
    Args args;
    std::string err;
  };
  // 01280 fails where 01200 passed because 8 is no octal digit. Twenty nines are well-formed
  // digits beyond 64 bits, hence the different "out of range" text. A duration without a unit,
  // such as 5, is a parse error.
  const Case cases[] = {
      {{"--mtu", "01280"}, R"(invalid value "01280" for flag -mtu: parse error)"},
      {{"--mtu=99999999999999999999"}, R"(invalid value "99999999999999999999" for flag -mtu: value out of range)"},
      {{"--mtu"}, "flag needs an argument: -mtu"},
      {{"--nope"}, "flag provided but not defined: -nope"},
      {{"-x=1"}, "flag provided but not defined: -x"},
      {{"---mtu", "1"}, "bad flag syntax: ---mtu"},
      {{"-=1"}, "bad flag syntax: -=1"},
      {{"--auto-up=yes"}, R"(invalid boolean value "yes" for -auto-up: parse error)"},
      {{"--direct-probe-interval", "5"}, R"(invalid value "5" for flag -direct-probe-interval: parse error)"},
  };
  for (const Case& c : cases) {
    AgentFlags f;
    Status st = f.fs.Parse(c.args);
    ASSERT_FALSE(st) << c.err;
    EXPECT_EQ(st.error().text(), c.err);
    // The message, then the usage.
    EXPECT_EQ(f.out, c.err + "\n" + kAgentUsage);
    EXPECT_EQ(FlagSet::ExitStatus(st), 2);
  }
}

TEST(FlagTest, Help) {
  for (const char* h : {"-h", "-help", "--h", "--help"}) {
    AgentFlags f;
    // The help flag stands in the middle to show that parsing stops there: -v has been applied by
    // then.
    Status st = f.fs.Parse(Args{"-v", h, "--mtu", "1"});
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), kErrHelp));
    EXPECT_EQ(st.error().text(), "flag: help requested");
    // Help prints the usage alone; unlike the error cases, no message line comes before it.
    EXPECT_EQ(f.out, kAgentUsage);
    EXPECT_EQ(FlagSet::ExitStatus(st), 0);
    EXPECT_TRUE(*f.v);  // flags before the help request keep their values
  }
  // A set that defines "h" itself gets it as a flag.
  FlagSet fs("x");
  bool* h = fs.Bool("h", false, "host mode");
  ASSERT_TRUE(fs.Parse(Args{"-h"}));
  EXPECT_TRUE(*h);
  EXPECT_EQ(FlagSet::ExitStatus(Ok()), -1);
}

TEST(FlagTest, PositionalArguments) {
  struct Case {
    Args args;
    Args rest;
    bool v;
  };
  // The first "--" is consumed and later ones are plain arguments, so "-v -- --" leaves one "--".
  // A lone "-" stops parsing but stays in the list.
  const Case cases[] = {
      {{"--", "--mtu", "1"}, {"--mtu", "1"}, false},
      {{"x", "--mtu", "1"}, {"x", "--mtu", "1"}, false},
      {{"-v", "false"}, {"false"}, true},
      {{"-", "-v"}, {"-", "-v"}, false},
      {{"-v", "--", "--"}, {"--"}, true},
      {{}, {}, false},
  };
  for (const Case& c : cases) {
    AgentFlags f;
    ASSERT_TRUE(f.fs.Parse(c.args));
    EXPECT_EQ(f.fs.Args(), c.rest);
    EXPECT_EQ(*f.v, c.v);
    EXPECT_EQ(f.fs.NArg(), c.rest.size());
    // The rest[0] access is guarded for the empty case, where Arg(0) has to give "".
    EXPECT_EQ(f.fs.Arg(0), c.rest.empty() ? "" : c.rest[0]);
  }
}

// A comma-separated list, as a custom flag type.
class ListValue : public FlagValue {
 public:
  std::string String() const override {
    std::string s;
    // An empty s stands for "no item yet", which works because Set refuses empty items; a and b
    // give "a,b".
    for (const auto& v : items) s += (s.empty() ? "" : ",") + v;
    return s;
  }
  // Appends where the built-in types replace, so a repeated flag adds to the default items.
  Status Set(std::string_view text) override {
    if (text.empty()) return Fail(Error::New("empty item"));
    items.emplace_back(text);
    return Ok();
  }
  std::vector<std::string> items;
};

TEST(FlagTest, TypesDefaultsAndCustomValues) {
  FlagSet fs("kavri status");
  std::string out;
  fs.SetOutput([&](std::string_view s) { out += s; });
  double* ratio = fs.Float("quality-ratio", 0.8, "quality ratio");
  uint64_t* n = fs.Uint("n", 0, "count");
  Duration* wait = fs.DurationFlag("wait", 0s, "wait time\nsecond line");
  ListValue list;
  // Filled before Var, since the default shown in the usage is the value's text at definition
  // time.
  list.items = {"a"};
  fs.Var(&list, "peer", "peer `key` (repeatable)");
  int64_t port;
  fs.IntVar(&port, "listen-port", 51820, "tunnel UDP port");
  // The variable was left uninitialised on purpose of the check: IntVar itself has to store the
  // default, before any parsing.
  EXPECT_EQ(port, 51820);

  fs.PrintDefaults();
  // Defined last, -listen-port still comes first because the output is sorted by name. A line
  // break in the help text continues at the same indentation.
  EXPECT_EQ(out,
            "  -listen-port int\n"
            "    \ttunnel UDP port (default 51820)\n"
            "  -n uint\n"
            "    \tcount\n"
            "  -peer key\n"
            "    \tpeer key (repeatable) (default a)\n"
            "  -quality-ratio float\n"
            "    \tquality ratio (default 0.8)\n"
            "  -wait duration\n"
            "    \twait time\n"
            "    \tsecond line\n");
  out.clear();

  ASSERT_TRUE(fs.Parse(Args{"-peer", "b", "-quality-ratio=1.5", "-n", "0x10", "-wait=1m30s"}));
  // The default "a" survives and "b" is appended to it.
  EXPECT_EQ(list.items, (Args{"a", "b"}));
  EXPECT_EQ(*ratio, 1.5);
  EXPECT_EQ(*n, 16u);
  EXPECT_EQ(*wait, 90s);

  // "-peer=" passes an empty text to Set, whose own error text then ends the message.
  Status st = fs.Parse(Args{"-peer="});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), R"(invalid value "" for flag -peer: empty item)");
  // A minus sign is a parse error for an unsigned flag, not a range error.
  EXPECT_EQ(fs.Parse(Args{"-n", "-1"}).error().text(), R"(invalid value "-1" for flag -n: parse error)");
  EXPECT_EQ(fs.Parse(Args{"-quality-ratio", "x"}).error().text(),
            R"(invalid value "x" for flag -quality-ratio: parse error)");
}

TEST(FlagTest, LookupSetVisit) {
  AgentFlags f;
  const Flag* mtu = f.fs.Lookup("mtu");
  ASSERT_NE(mtu, nullptr);
  EXPECT_EQ(mtu->usage, "tunnel MTU");
  EXPECT_EQ(mtu->def_value, "0");
  EXPECT_EQ(f.fs.Lookup("nope"), nullptr);
  EXPECT_EQ(f.fs.Lookup("coord")->def_value, "http://127.0.0.1:8080");

  ASSERT_TRUE(f.fs.Set("mtu", "1400"));
  EXPECT_EQ(*f.mtu, 1400);
  // The Flag pointer taken before Set still sees the new value, as it refers to the live
  // FlagValue.
  EXPECT_EQ(mtu->value->String(), "1400");
  EXPECT_EQ(f.fs.Set("nope", "1").error().text(), "no such flag -nope");
  EXPECT_FALSE(f.fs.Set("mtu", "x"));

  ASSERT_TRUE(f.fs.Parse(Args{"-v", "-auto-up"}));
  std::vector<std::string> set, all;
  f.fs.Visit([&](const Flag& fl) { set.push_back(fl.name); });
  f.fs.VisitAll([&](const Flag& fl) { all.push_back(fl.name); });
  // mtu comes from the earlier Set call and the others from Parse: both feed one record, which is
  // visited by name and not in the order given.
  EXPECT_EQ(set, (Args{"auto-up", "mtu", "v"}));
  EXPECT_EQ(all, (Args{"auto-up", "coord", "direct-probe-interval", "mtu", "socket", "v"}));
  EXPECT_TRUE(f.fs.Parsed());
}

TEST(FlagTest, UnnamedSetUsage) {
  FlagSet fs("");
  std::string out;
  fs.SetOutput([&](std::string_view s) { out += s; });
  fs.Bool("q", false, "quiet");
  fs.Usage();
  EXPECT_EQ(out, "Usage:\n  -q\tquiet\n");
  out.clear();
  bool custom = false;
  fs.SetUsage([&] { custom = true; });
  EXPECT_FALSE(fs.Parse(Args{"-z"}));
  EXPECT_TRUE(custom);
  // A custom usage function replaces just the usage; the error message still goes to the output.
  EXPECT_EQ(out, "flag provided but not defined: -z\n");
}

TEST(FlagTest, ParseOrExitUsesGoStatuses) {
  // Other tests of this binary leave threads behind; re-executing is safer
  // than a plain fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto run = [](const Args& args) {
    FlagSet fs("t");
    fs.SetOutput([](std::string_view) {});
    fs.Bool("v", false, "verbose");
    fs.ParseOrExit(args);
    // Status 7 is neither 0 nor 2, so it proves that ParseOrExit returned instead of exiting.
    std::exit(7);  // NOLINT(concurrency-mt-unsafe): parsing succeeded; the death test's own process
  };
  EXPECT_EXIT(run({"-h"}), testing::ExitedWithCode(0), "");
  EXPECT_EXIT(run({"-x"}), testing::ExitedWithCode(2), "");
  EXPECT_EXIT(run({"-v"}), testing::ExitedWithCode(7), "");
}

TEST(FlagTest, RedefinitionAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The second definition has another type, yet the name alone is what clashes.
  EXPECT_DEATH(
      {
        FlagSet fs("kavri");
        fs.Bool("v", false, "");
        fs.Int("v", 0, "");
      },
      "kavri flag redefined: v");
}

}  // namespace
}  // namespace kavri::base
