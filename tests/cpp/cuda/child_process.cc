/*
 * Runs the current binary again as a child process for one named scenario and brings its
 * observations back as text. Scenario bodies enter a table by name while static objects are
 * initialised. run_child then builds the changed environment, starts the child with stdout and
 * stderr on one pipe, reads that pipe to its end, collects the exit status, and only then parses
 * the output. In the child, run_scenario looks up the body, which calls report to write
 * "@@key=value" lines. The escaping in report and the decoding in unescape must stay inverses of
 * each other.
 */
#include "cuda/child_process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>

extern char** environ;

namespace wispen::test {
namespace {

// A local static, because scenarios register from static initialisers of other source files, whose
// order is not fixed; the first call builds the table.
std::map<std::string, ScenarioBody>& scenarios() {
  static std::map<std::string, ScenarioBody> table;
  return table;
}

std::string unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      ++i;
      out += text[i] == 'n' ? '\n' : text[i];
    } else {
      out += text[i];
    }
  }
  return out;
}

std::vector<std::string> child_environment(const EnvChanges& env) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (eq != nullptr) vars[std::string(*e, static_cast<std::size_t>(eq - *e))] = eq + 1;
  }
  for (const auto& [name, value] : env) {
    if (value) {
      vars[name] = *value;
    } else {
      vars.erase(name);
    }
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

}  // namespace

std::string ChildResult::operator[](const std::string& key) const {
  auto it = values.find(key);
  return it == values.end() ? std::string("<missing key>") : it->second;
}

ChildResult run_child(const std::string& scenario, const EnvChanges& env) {
  // The pointers in envp refer into these strings, so the vector must stay unchanged until execve.
  std::vector<std::string> env_text = child_environment(env);
  std::vector<char*> envp;
  for (auto& v : env_text) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe", flag = "--child-scenario", name = scenario;
  char* argv[] = {self.data(), flag.data(), name.data(), nullptr};

  ChildResult result;
  int pipe_fds[2];
  // The dup2 copies in the child do not inherit O_CLOEXEC, so they survive execve while the two
  // original descriptors close.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return result;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipe_fds[1], STDOUT_FILENO);
    dup2(pipe_fds[1], STDERR_FILENO);
    execve(argv[0], argv, envp.data());
    _exit(127);
  }
  // Without this close the parent would hold a write end itself and read would never see the end.
  close(pipe_fds[1]);
  char buffer[4096];
  // Reading comes before waitpid, since a child that filled the pipe would block and never exit.
  for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0) break;
    result.output.append(buffer, static_cast<std::size_t>(n));
  }
  close(pipe_fds[0]);
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid) {
    // A child killed by signal 9 gives 137; if fork failed, the code stays -1.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  std::size_t start = 0;
  while (start < result.output.size()) {
    std::size_t end = result.output.find('\n', start);
    if (end == std::string::npos) end = result.output.size();
    const std::string line = result.output.substr(start, end - start);
    if (line.rfind("@@", 0) == 0) {
      // Only the first '=' splits, so "@@a=b=c" gives key "a" and value "b=c".
      const std::size_t eq = line.find('=');
      if (eq != std::string::npos)
        result.values[line.substr(2, eq - 2)] = unescape(line.substr(eq + 1));
    }
    start = end + 1;
  }
  return result;
}

void report(const std::string& key, const std::string& value) {
  std::string escaped;
  for (char c : value) {
    if (c == '\n') {
      escaped += "\\n";
    } else if (c == '\\') {
      escaped += "\\\\";
    } else {
      escaped += c;
    }
  }
  std::cout << "@@" << key << "=" << escaped << std::endl;
}

void report(const std::string& key, long long value) {
  report(key, std::to_string(value));
}

bool register_scenario(const char* name, ScenarioBody body) {
  scenarios()[name] = body;
  return true;
}

int run_scenario(const std::string& name) {
  auto it = scenarios().find(name);
  if (it == scenarios().end()) {
    report("exception", "no scenario named " + name);
    return 2;
  }
  try {
    it->second();
  } catch (const std::exception& e) {
    report("exception", e.what());
    return 3;
  }
  std::cout.flush();
  return 0;
}

}  // namespace wispen::test
