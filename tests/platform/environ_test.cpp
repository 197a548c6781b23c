/*
 * Checks the environment helpers. A snapshot is a plain copy of the process environment, and
 * is_set and env_value treat missing, empty and whitespace-only values alike. expand_user replaces
 * a leading "~" from HOME in the map, and home_dir falls back to the account database.
 */
#include "platform/environ.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace {

TEST(Environ, SnapshotSeesTheProcessEnvironment) {
  // The value holds "=" and a blank, so the snapshot must split each entry only at its first "=".
  ASSERT_EQ(::setenv("MRV_ENVIRON_PROBE", "a=b c", 1), 0);
  platform::Environ env = platform::process_environ();
  ::unsetenv("MRV_ENVIRON_PROBE");
  EXPECT_EQ(platform::env_get(env, "MRV_ENVIRON_PROBE"), "a=b c");
  // A snapshot is a copy: later changes to the process do not reach it.
  EXPECT_FALSE(platform::env_get(platform::process_environ(), "MRV_ENVIRON_PROBE").has_value());
}

TEST(Environ, IsSetMeansPresentAndNotBlank) {
  // "0" counts as set; only missing, empty or whitespace-only values do not.
  platform::Environ env{{"EMPTY", ""}, {"BLANK", " \t\n"}, {"PADDED", "  x "}, {"ZERO", "0"}};
  EXPECT_FALSE(platform::is_set(env, "MISSING"));
  EXPECT_FALSE(platform::is_set(env, "EMPTY"));
  EXPECT_FALSE(platform::is_set(env, "BLANK"));
  EXPECT_TRUE(platform::is_set(env, "ZERO"));
  EXPECT_EQ(platform::env_value(env, "PADDED"), "  x ");  // used untrimmed
  EXPECT_EQ(platform::env_value(env, "BLANK"), std::nullopt);
  // env_get returns the raw value even when is_set says no.
  EXPECT_EQ(platform::env_get(env, "BLANK"), " \t\n");
}

TEST(Environ, ExpandUserUsesTheMapsHome) {
  platform::Environ env{{"HOME", "/home/alice"}};
  EXPECT_EQ(platform::expand_user("~", env), "/home/alice");
  EXPECT_EQ(platform::expand_user("~/data/x", env), "/home/alice/data/x");
  // "~name" forms and a "~" not at the start are left unchanged.
  EXPECT_EQ(platform::expand_user("~bob/x", env), "~bob/x");
  EXPECT_EQ(platform::expand_user("/srv/~/x", env), "/srv/~/x");
  // Without HOME the account database answers; it is never empty.
  EXPECT_FALSE(platform::home_dir(platform::Environ{}).empty());
}

}  // namespace
