// TWPerchUpdate <installer>: stops the service, runs the installer, starts the
// service again; every step goes to its log.
#include <string>
#include <vector>

#include "updater/ServiceControl.h"
#include "updater/TWPerchUpdate.h"

int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  twp::updater::TSystemdServiceControl control;
  return twp::updater::RunUpdater(args, control);
}
