#include "support/stub.h"

#include <stdexcept>

namespace testing_support {

RunningStub start_stub(std::vector<std::string> args, EnvChanges env) {
  RunningStub stub;
  stub.port = free_port();
  args.push_back("--port");
  args.push_back(std::to_string(stub.port));
  env.emplace("NO_COLOR", "1");
  stub.process = Process::spawn(stub_binary(), args, env);
  // Longer than start-up's own bound: it may wait 20 s for a desktop's consent dialog, then
  // probe again.
  if (!stub.process->wait_for_out("listening (localhost only)", std::chrono::seconds(60))) {
    throw std::runtime_error("stub did not listen; stdout:\n" + stub.process->out() +
                             "\nstderr:\n" + stub.process->err());
  }
  return stub;
}

}  // namespace testing_support
