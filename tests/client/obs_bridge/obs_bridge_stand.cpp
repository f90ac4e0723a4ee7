// The OBS bridge as the page tests meet it: starts the real bridge with its
// settings in the folder given as the first argument, prints its status as one
// JSON line, then relays every input line "NAME<TAB>PAYLOAD" to the broker and
// answers each with "ok". The end of the input stops the bridge.
#include <cstdio>
#include <iostream>
#include <string>

#include "client/obs_bridge/broker.h"
#include "client/obs_bridge/streaming.h"
#include "core/runtime/runtime.h"

int main(int argc, char** argv) {
  using namespace kavrel;
  if (argc != 2) {
    std::fprintf(stderr, "usage: obs_bridge_stand DATA_DIR\n");
    return 2;
  }
  runtime::RuntimeOptions options;
  options.name = "obs-stand";
  auto rt = runtime::Runtime::create(options);
  if (!rt) return 1;
  client::obs_bridge::Bridge bridge(**rt, argv[1]);
  auto started = (*rt)->block_on(client::obs_bridge::streaming::start(bridge));
  if (!started || !*started) {
    std::fprintf(stderr, "the bridge did not start: %s\n", started && !*started ? started->error().c_str() : "");
    return 1;
  }
  std::cout << (*started)->serialize() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    const auto tab = line.find('\t');
    if (tab == std::string::npos) continue;
    client::obs_bridge::broker::broadcast(line.substr(0, tab), line.substr(tab + 1));
    std::cout << "ok" << std::endl;
  }
  (void)(*rt)->block_on(client::obs_bridge::streaming::stop(bridge));
  return 0;
}
