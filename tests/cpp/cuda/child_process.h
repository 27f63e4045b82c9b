// Scenarios that need a fresh process. The driver and compiler tables, the availability answer
// and the compile caches live for the whole process, so "what happens at first use" can only be
// observed once per process. A parent test runs a named scenario of this same binary in a child
// with a changed environment; the child reports what it saw as "key=value" lines and the parent
// asserts on them, so every failure is reported by the parent test that asked.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace wispen::test {

// Environment changes for a child: a value sets the variable, nullopt removes it.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

struct ChildResult {
  int exit_code = -1;                         // 0 when the scenario ran to its end
  std::string output;                         // everything the child wrote
  std::map<std::string, std::string> values;  // its "key=value" reports
  // The reported value of `key`, or "<missing key>" when the child did not report it.
  std::string operator[](const std::string& key) const;
};

// Runs `scenario` in a fresh process of this binary with `env` applied to the current
// environment, and collects its reports.
ChildResult run_child(const std::string& scenario, const EnvChanges& env);

// Inside a scenario: reports one observation (newlines in `value` are escaped as "\n").
void report(const std::string& key, const std::string& value);
void report(const std::string& key, long long value);

using ScenarioBody = void (*)();
bool register_scenario(const char* name, ScenarioBody body);
// Runs a registered scenario (called by main); an escaping exception is reported as
// "exception" and gives exit code 3.
int run_scenario(const std::string& name);

}  // namespace wispen::test

// Defines a scenario body that run_child can start by name.
#define CHILD_SCENARIO(name)                                            \
  static void child_scenario_##name();                                  \
  [[maybe_unused]] static const bool child_scenario_registered_##name = \
      ::wispen::test::register_scenario(#name, &child_scenario_##name); \
  static void child_scenario_##name()
