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

// A character of 2, 3 or 4 bytes ending at every offset across the bound:
// the name is cut before a character the bound falls inside, and at the
// bound otherwise.
TEST(StoredName, LongNameIsCutAtAWholeUtf8Character) {
  constexpr size_t bound = 255;
  // The first and last lead of each length, each with continuations.
  for (std::string character :
       {"\xc2\x80", "\xc3\xa9", "\xdf\xbf", "\xe0\xa0\x80", "\xe2\x82\xac",
        "\xef\xbf\xbd", "\xf0\x90\x80\x80", "\xf0\x9f\x98\x80",
        "\xf4\x8f\xbf\xbf"}) {
    for (size_t end = bound - 2; end <= bound + character.size(); ++end) {
      size_t start = end - character.size();
      std::string name =
          std::string(start, 'a') + character + std::string(10, 'z');
      std::string expected = start < bound && bound < end
                                 ? name.substr(0, start)
                                 : name.substr(0, bound);
      EXPECT_EQ(stored_after({name}), expected)
          << character.size() << "-byte character ending at " << end;
    }
  }
}

// A byte that starts no UTF-8 character (the overlong leads 0xc0 and
// 0xc1, leads past U+10FFFF from 0xf5 on), followed by continuations
// across the bound: the name is cut at the bound, never before the byte.
TEST(StoredName, ByteThatStartsNoCharacterIsCutAtTheBound) {
  constexpr size_t bound = 255;
  for (unsigned char lead : {0xc0, 0xc1, 0xf5, 0xf7, 0xf8, 0xff}) {
    for (size_t at = bound - 3; at < bound; ++at) {
      std::string name = std::string(at, 'a') + static_cast<char>(lead) +
                         std::string(6, '\x80');
      EXPECT_EQ(stored_after({name}), name.substr(0, bound))
          << "lead " << static_cast<int>(lead) << " at " << at;
    }
  }
}

// Bytes that are not UTF-8 are cut where the bound is, as they are.
TEST(StoredName, InvalidUtf8AtTheBoundIsKept) {
  std::string lead_alone = std::string(254, 'a') + "\xc3" + "zz";
  EXPECT_EQ(stored_after({lead_alone}), lead_alone.substr(0, 255));
  std::string continuations = std::string(250, 'a') + std::string(10, '\x80');
  EXPECT_EQ(stored_after({continuations}), continuations.substr(0, 255));
  std::string whole_at_the_bound = std::string(253, 'a') + "\xc3\xa9";
  EXPECT_EQ(stored_after({whole_at_the_bound}), whole_at_the_bound);
}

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
