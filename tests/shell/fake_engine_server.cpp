// The stand-in engine as a program, for tests of the real shell: started by the shell in place
// of pexora-engine, it serves one canned JSON reply on 127.0.0.1:$PEXORA_COMPANION_PORT and
// writes the first line of every request to its standard output (the shell's engine output log).
//   FAKE_ENGINE_REPLY  the reply body (default: a running engine with no phone)
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "shell/fake_engine.hpp"

int main() {
  using pexora::shell::test_support::FakeEngine;
  const char* port = std::getenv("PEXORA_COMPANION_PORT");
  const char* body = std::getenv("FAKE_ENGINE_REPLY");
  FakeEngine::Reply reply{200, body != nullptr ? body : R"({"status":"running"})", false};
  FakeEngine engine(reply, static_cast<std::uint16_t>(std::atoi(port != nullptr ? port : "8765")),
                    [](const std::string& head) {
                      std::printf("%s\n", head.substr(0, head.find("\r\n")).c_str());
                      std::fflush(stdout);
                    });
  for (;;) ::pause();
}
