// The test program built by clang, linked the three ways: the main cases
// give the same report as the build's own compiler's programs.

#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

namespace {

using e2e::killed_by_sigabrt;
using e2e::Linkage;
using tavrin::probe::Options;
using tavrin::probe::Outcome;

// Each case below runs once for each linkage in this list, which the instantiation at the end
// hands to the fixture. SetUp finds the program for that linkage or ends the case, run starts it,
// and the case compares the returned Outcome with the expected text, log record and signal.
constexpr Linkage every_linkage[] = {Linkage::static_archive,
                                     Linkage::shared_library, Linkage::preload};

class ClangBuilt : public testing::TestWithParam<Linkage> {
protected:
  void SetUp() override {
    program_ = e2e::victim_path(GetParam(), "victim-clang");
    if (access(program_.c_str(), X_OK) == 0)
      return;
    // Under CI a missing program fails the case, so that it cannot pass unnoticed as a skip.
    // Either way the test body does not run.
    if (getenv("CI") != nullptr)
      FAIL() << "no clang-built victim " << program_;
    GTEST_SKIP() << "clang is not installed (apt-get install clang lld)";
  }

  Outcome run(const std::vector<std::string> &argv, Options options = {}) {
    return e2e::run_program(program_, GetParam(), argv, options);
  }

  std::string program_;
};

TEST_P(ClangBuilt, CanaryFailureReportsOnStandardErrorAndLogThenAborts) {
  Outcome o = run({"victim", "smash"});
  REQUIRE_SANDBOX(o);
  std::string text = e2e::canary_text("victim");
  // Only standard error gets the line feed: the handler's last write is "()\n", while its log
  // format ends in "()".
  EXPECT_EQ(o.error_text, text + "\n");
  EXPECT_EQ(o.records, e2e::only_record(o, text));
  EXPECT_TRUE(killed_by_sigabrt(o));
}

TEST_P(ClangBuilt, LegacyEntryNamesProgramAndFunction) {
  Outcome o = run({"victim", "legacy", "frobnicate", "7"});
  REQUIRE_SANDBOX(o);
  std::string text = e2e::legacy_text("victim", "frobnicate");
  EXPECT_EQ(o.error_text, text + "\n");
  EXPECT_EQ(o.records, e2e::only_record(o, text));
  EXPECT_TRUE(killed_by_sigabrt(o));
}

TEST_P(ClangBuilt, WorkerThreadDetectionEndsBySigabrt) {
  // Thread timing differs between runs, so a single pass would prove little.
  for (int i = 0; i < 10; ++i) {
    Outcome o = run({"victim", "worker"});
    REQUIRE_SANDBOX(o);
    EXPECT_EQ(o.records, e2e::only_record(o, e2e::canary_text("victim")))
        << "run " << i;
    EXPECT_TRUE(killed_by_sigabrt(o)) << "run " << i;
  }
}

TEST_P(ClangBuilt, DamageInAConstructorReportsTheProgramName) {
  Options options;
  // The name must be stored before this constructor runs, or the report would lack "victim".
  options.extra_env.push_back("VICTIM_DAMAGE_BEFORE_MAIN=constructor");
  Outcome o = run({"victim", "smash"}, options);
  REQUIRE_SANDBOX(o);
  std::string text = e2e::canary_text("victim");
  EXPECT_EQ(o.error_text, text + "\n");
  EXPECT_EQ(o.records, e2e::only_record(o, text));
  EXPECT_TRUE(killed_by_sigabrt(o));
}

INSTANTIATE_TEST_SUITE_P(Linkages, ClangBuilt, testing::ValuesIn(every_linkage),
                         e2e::linkage_test_name);

} // namespace
