#include "internal/autoup/autoup.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kavri::autoup {
namespace {

TEST(AutoupTest, ParseEnv) {
  struct Case {
    const char* value;
    bool present;
    bool on, decided;
  };
  const Case cases[] = {
      {"1", false, false, false},    {"", true, false, false},   {"  \t", true, false, false},
      {" OFF ", true, false, true},  {"No", true, false, true},  {"false", true, false, true},
      {"0", true, false, true},      {"2", true, true, true},    {"yes", true, true, true},
      {"enabled", true, true, true}, {"TRUE", true, true, true},
  };
  for (const Case& c : cases) {
    Decision d = ParseEnv(c.value, c.present);
    EXPECT_EQ(d.on, c.on) << '"' << c.value << '"';
    EXPECT_EQ(d.decided, c.decided) << '"' << c.value << '"';
  }
}

TEST(AutoupTest, ArgvHasAutoUp) {
  struct Case {
    const char* argv;
    bool on;
  };
  const Case cases[] = {
      {"", false},
      {"{ path=/usr/bin/kavri-agent ; argv[]=/usr/bin/kavri-agent run --auto-up ; }", true},
      {"/usr/bin/kavri-agent run --auto-up=false", false},
      {"/usr/bin/kavri-agent -auto-up", true},
      {"/usr/bin/kavri-agent ---auto-up", true},
      {"/usr/bin/kavri-agent --auto-up=maybe", false},
      {"/usr/bin/kavri-agent --auto-up=", false},
      {"/usr/bin/kavri-agent --auto-up=True", true},
      {"/usr/bin/kavri-agent --auto-up= 1", false},  // the value is its own field
      {"/usr/bin/kavri-agent --auto-up --auto-up=0", false},
      {"/usr/bin/kavri-agent --auto-up=0 --auto-up", true},
      {"/usr/bin/kavri-agent auto-up --auto-upx", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ArgvHasAutoUp(c.argv), c.on) << c.argv;
}

TEST(AutoupTest, LookupEnvAssignment) {
  struct Case {
    const char* text;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"KAVRI_AUTO_UP=1", "1"},
      {"A=1 KAVRI_AUTO_UP=0 B=2", "0"},
      {"KAVRI_AUTO_UP=1\r\nKAVRI_AUTO_UP=0\r\n", "0"},  // the last one wins
      {"Environment=KAVRI_AUTO_UP=1", "1"},
      {"\"KAVRI_AUTO_UP=0\"", "0"},                            // double-quoted assignment
      {"'KAVRI_AUTO_UP=off'", "off"},                          // single-quoted
      {"KAVRI_AUTO_UP=\"yes\"", "yes"},                        // quoted value
      {"# KAVRI_AUTO_UP=1\n; KAVRI_AUTO_UP=1", std::nullopt},  // comments
      {"KAVRI_AUTO_UP=", ""},
      {"KAVRI_AUTO_UPX=1 XKAVRI_AUTO_UP=1", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(LookupEnvAssignment(c.text, "KAVRI_AUTO_UP"), c.want) << c.text;
}

TEST(AutoupTest, ShowProperty) {
  const std::string out = "LoadState=loaded\r\n  Environment=A=1 B=2  \r\nLoadState=other\n";
  EXPECT_EQ(ShowProperty(out, "LoadState"), "loaded");
  EXPECT_EQ(ShowProperty(out, "Environment"), "A=1 B=2");
  EXPECT_EQ(ShowProperty(out, "ExecStart"), std::nullopt);
}

TEST(AutoupTest, FromSystemdShow) {
  const std::string argv_up =
      "ExecStart={ path=/usr/bin/kavri-agent ; argv[]=/usr/bin/kavri-agent run --auto-up ; ignore_errors=no }";
  const std::string argv_plain = "ExecStart={ path=/usr/bin/kavri-agent ; argv[]=/usr/bin/kavri-agent run ; }";
  struct Case {
    std::string output;
    bool on, decided;
  };
  const Case cases[] = {
      {"LoadState=loaded\nEnvironment=KAVRI_AUTO_UP=0\n" + argv_up, false, true},
      {"LoadState=loaded\nEnvironment=KAVRI_AUTO_UP=\n" + argv_up, true, true},  // empty counts as absent
      {"LoadState=loaded\nEnvironment=\n" + argv_plain, false, true},
      {"LoadState=loaded\r\nEnvironment=KAVRI_AUTO_UP=1\r\n" + argv_plain + "\r\n", true, true},
      {"LoadState=loaded\nEnvironment=\"KAVRI_AUTO_UP=0\"\n" + argv_up, false, true},
      {"LoadState=loaded\n" + argv_up, true, true},
      {"LoadState=not-found\nEnvironment=KAVRI_AUTO_UP=1\n" + argv_up, false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    Decision d = FromSystemdShow(c.output);
    EXPECT_EQ(d.on, c.on) << c.output;
    EXPECT_EQ(d.decided, c.decided) << c.output;
  }
}

}  // namespace
}  // namespace kavri::autoup
