// The interpreter check of the GPU module's initialisation, on version strings as
// Py_GetVersion gives them.
#include "bindings/interpreter_version.h"

#include <gtest/gtest.h>

namespace wispen {
namespace {

// One interpreter version string and whether a module built for 3.13 accepts it.
struct VersionCase {
  const char* runtime;
  bool accepted;
};

TEST(InterpreterVersion, AcceptsOnlyTheMinorVersionItWasBuiltFor) {
  // The built version must stand at the very start and must not be followed by another digit.
  // "3.13.0rc2" and "3.13 experimental" pass, while "3.130" fails because the 0 continues the
  // minor number, and a leading space fails as well.
  const VersionCase cases[] = {
      {"3.13", true},
      {"3.13.0", true},
      {"3.13.1 (main, Dec  3 2026, 17:20:12) [GCC 12.2.0]", true},
      {"3.13.0rc2", true},
      {"3.13 experimental", true},
      {"3.12.4 (main, Jun  6 2024, 18:26:44) [GCC 12.2.0]", false},
      {"3.14.0", false},
      {"3.130", false},
      {"3.131.0", false},
      {"3.1", false},
      {"3", false},
      {"", false},
      {"2.7.18", false},
      {" 3.13.0", false},
  };
  for (const VersionCase& c : cases) {
    EXPECT_EQ(interpreter_version_matches("3.13", c.runtime), c.accepted)
        << '"' << c.runtime << '"';
  }
}

TEST(InterpreterVersion, MismatchMessageNamesBothVersions) {
  // The interpreter's string goes into the message whole, including the build details after the
  // number.
  EXPECT_EQ(interpreter_mismatch_message("3.13", "3.12.4 (main)"),
            "Python version mismatch: module was compiled for Python 3.13, but the interpreter "
            "version is incompatible: 3.12.4 (main).");
}

}  // namespace
}  // namespace wispen
