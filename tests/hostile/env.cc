// SPDX-License-Identifier: Apache-2.0
// Every test program here runs in a private runtime directory, with the library's debug lines
// switched on through the property file, so that each hostile input also goes through the
// code that logs it.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

class PrivateRuntime : public ::testing::Environment {
 public:
  void SetUp() override {
    char base[] = "/tmp/vesk-hostile-XXXXXX";
    ASSERT_NE(mkdtemp(base), nullptr);
    base_ = base;
    run_ = base_ + "/run";
    prop_ = base_ + "/debug.prop";
    ASSERT_EQ(mkdir(run_.c_str(), 0700), 0);
    std::FILE* f = std::fopen(prop_.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("persist.vendor.tarrow_debug=true\n", f);
    std::fclose(f);
    // Both are read later: the runtime directory at every connect, the property file at the
    // first property_get of the process.
    setenv("ZARN_RUNTIME_DIR", run_.c_str(), 1);
    setenv("VESK_PROPERTY_FILE", prop_.c_str(), 1);
  }
  void TearDown() override {
    unlink(prop_.c_str());
    rmdir(run_.c_str());
    rmdir(base_.c_str());
  }

 private:
  std::string base_, run_, prop_;
};

[[maybe_unused]] ::testing::Environment* const g_env =
    ::testing::AddGlobalTestEnvironment(new PrivateRuntime);

}  // namespace
