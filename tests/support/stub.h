#pragma once
// The real stub binary, started on a free port and waited for until it listens.

#include <memory>
#include <string>
#include <vector>

#include "support/process.h"

namespace testing_support {

struct RunningStub {
  std::uint16_t port = 0;
  std::unique_ptr<Process> process;
};

/// Starts the stub with `args` plus `--port <free port>` and waits for its listening line.
/// NO_COLOR is set so log lines can be matched as plain text. Throws when it does not listen.
RunningStub start_stub(std::vector<std::string> args, EnvChanges env = {});

}  // namespace testing_support
