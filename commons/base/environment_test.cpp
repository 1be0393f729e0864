#include "commons/base/environment.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

namespace installer_commons::base {
namespace {

TEST(Environment, AnEmptyValueIsSetAndTheFirstOptionStays) {
    Environment environment{{"EMPTY", ""}, {"NAME", "first"}};
    EXPECT_EQ(environment.variable("EMPTY"), std::optional<std::string_view>(""));
    EXPECT_EQ(environment.variable("MISSING"), std::nullopt);

    environment.set_variable("NAME", "second");
    EXPECT_EQ(environment.variable("NAME"), std::optional<std::string_view>("second"));
    environment.unset_variable("NAME");
    EXPECT_EQ(environment.variable("NAME"), std::nullopt);

    EXPECT_EQ(environment.option("NAME"), std::nullopt);
    environment.set_option("NAME", "");
    environment.set_option("NAME", "later");
    EXPECT_EQ(environment.option("NAME"), std::optional<std::string_view>(""));
    // An option does not stand in for the variable, nor the variable for it.
    EXPECT_EQ(environment.variable("NAME"), std::nullopt);
}

// The process environment is the process's own, so each case changes it only
// in a child of its own. The child answers with its exit code: 0 when every
// check held, else the number of the first that failed.
int in_child(const std::function<int()>& checks) {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(checks());
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST(Environment, ReadProcessTakesEveryVariableAsItStands) {
    EXPECT_EQ(in_child([] {
                  ::clearenv();
                  ::setenv("PLAIN", "value", 1);
                  ::setenv("EMPTY", "", 1);
                  ::setenv("WITH_EQUALS", "a=b=c", 1);
                  ::setenv("NOT_UTF8", "\xff\xfe", 1);
                  const Environment read = Environment::read_process();
                  if (read.variable("PLAIN") != "value") return 1;
                  if (read.variable("EMPTY") != "") return 2;
                  if (read.variable("WITH_EQUALS") != "a=b=c") return 3;
                  if (read.variable("NOT_UTF8") != "\xff\xfe") return 4;
                  if (read.variables().size() != 4) return 5;
                  if (read.option("PLAIN")) return 6;
                  return 0;
              }),
              0);
}

}  // namespace
}  // namespace installer_commons::base
