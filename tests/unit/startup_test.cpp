// The start-up's copy of argv[0]: bounded, always terminated, each control
// byte shown as '?', and left alone when there is no name to copy.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tavrin/ssp.h>

#include "runtime/startup.h"

namespace {

std::string stored_after(std::vector<std::string> argv_text) {
  std::vector<char *> argv;
  for (std::string &word : argv_text)
    argv.push_back(word.data());
  argv.push_back(nullptr);
  __tavrin_copy_progname(static_cast<int>(argv_text.size()), argv.data(),
                         nullptr);
  return __tavrin_progname;
}

struct NameCase {
  const char *label;
  std::string argv0;
  std::string stored;
};

void PrintTo(const NameCase &c, std::ostream *out) { *out << c.label; }

const NameCase name_cases[] = {
    {"Plain", "server", "server"},
    {"Empty", "", ""},
    {"JustUnderTheBound", std::string(254, 'a'), std::string(254, 'a')},
    {"AtTheBound", std::string(255, 'b'), std::string(255, 'b')},
    {"OneOverTheBound", std::string(256, 'c'), std::string(255, 'c')},
    {"FarOverTheBound", std::string(4096, 'd'), std::string(255, 'd')},
    {"ControlBytes", "a\nb\rc\x1b[2J\x7f", "a?b?c?[2J?"},
    {"Utf8AndHighBytes", "caf\xc3\xa9\xff", "caf\xc3\xa9\xff"},
};

class StoredName : public testing::TestWithParam<NameCase> {};

TEST_P(StoredName, IsTheBoundedShownCopy) {
  EXPECT_EQ(stored_after({GetParam().argv0, "arg"}), GetParam().stored);
}

INSTANTIATE_TEST_SUITE_P(Names, StoredName, testing::ValuesIn(name_cases),
                         [](const testing::TestParamInfo<NameCase> &info) {
                           return info.param.label;
                         });

// A copy never points into argv: changing argv afterwards changes nothing.
TEST(StoredNameCopy, DoesNotFollowLaterChangesToArgv) {
  std::string argv0 = "before";
  char *argv[] = {argv0.data(), nullptr};
  __tavrin_copy_progname(1, argv, nullptr);
  argv0.replace(0, 6, "after!");
  EXPECT_STREQ(__tavrin_progname, "before");
}

// With no name to copy the stored one stays as it was.
TEST(StoredNameCopy, NoArgumentsLeaveTheNameAlone) {
  stored_after({"kept"});
  char *no_words[] = {nullptr};
  __tavrin_copy_progname(0, no_words, nullptr);
  EXPECT_STREQ(__tavrin_progname, "kept");
  __tavrin_copy_progname(1, nullptr, nullptr);
  EXPECT_STREQ(__tavrin_progname, "kept");
  __tavrin_copy_progname(1, no_words, nullptr);
  EXPECT_STREQ(__tavrin_progname, "kept");
}

} // namespace
