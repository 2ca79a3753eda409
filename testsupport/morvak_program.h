// Runs the built morvak program as a subprocess, so a test sees the real
// streams and exit code. Header-only: the including test target defines
// MORVAK_BINARY_VALUE, the program's path.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/subprocess.h"

namespace morvak::testsupport {

struct MorvakRun {
  int exit = -1;
  std::string out;
  std::string err;
};

inline std::string MorvakPath() {
#ifdef MORVAK_BINARY_VALUE
  return MORVAK_BINARY_VALUE;
#else
  return "";
#endif
}

// Runs spec (morvak, or a shell that becomes it) and collects its streams.
inline MorvakRun RunMorvakSpec(const ProcessSpec& spec) {
  MorvakRun r;
  auto result = RunProcess(spec);
  if (!result) {
    ADD_FAILURE() << "cannot run " << MorvakPath() << ": " << result.error().message();
    return r;
  }
  r.exit = result->term_signal != 0 ? -1 : result->exit_status;
  r.out = std::move(result->out);
  r.err = std::move(result->err);
  return r;
}

// Runs morvak with args and an empty environment, in this process's working
// directory, or in dir when it is given.
inline MorvakRun RunMorvak(const std::vector<std::string>& args, const std::string& dir = "") {
  ProcessSpec spec;
  if (dir.empty()) {
    spec.program = MorvakPath();
    spec.args = args;
  } else {
    // The runner has no working-directory setting; a shell changes into dir
    // and then becomes the program, handed the words as its own arguments.
    spec.program = "/bin/sh";
    spec.args = {"-c", "cd \"$1\" && shift && exec \"$0\" \"$@\"", MorvakPath(), dir};
    spec.args.insert(spec.args.end(), args.begin(), args.end());
  }
  spec.env = std::vector<std::string>{};
  return RunMorvakSpec(spec);
}

// Runs morvak with args and exactly the environment env ("NAME=value").
inline MorvakRun RunMorvakWithEnv(const std::vector<std::string>& args, std::vector<std::string> env) {
  ProcessSpec spec;
  spec.program = MorvakPath();
  spec.args = args;
  spec.env = std::move(env);
  return RunMorvakSpec(spec);
}

// A refused run: exit code, nothing on standard output, and standard error
// equal to err, or beginning with it when err ends before another part's
// own cause (without a final line feed).
inline void ExpectRefusal(const MorvakRun& r, int exit, const std::string& err, const std::string& name) {
  EXPECT_EQ(r.exit, exit) << name;
  if (!err.empty() && err.back() == '\n') {
    EXPECT_EQ(r.err, err) << name;
  } else {
    EXPECT_EQ(r.err.rfind(err, 0), 0u) << name << ": " << r.err;
  }
  EXPECT_EQ(r.out, "") << name;
}

}  // namespace morvak::testsupport
