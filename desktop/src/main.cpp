// Kiv: voice input for any application.
#include <iostream>

#include "app/application.hpp"
#include "app/process_modes.hpp"
#include "context/arguments.hpp"
#include "context/build_info.hpp"
#include "context/fatal.hpp"
#include "models/http_transport.hpp"

int main(int argc, char** argv) {
  (void)kiv::build_info();
  // Before any thread: a failure shows later as each request's own error.
  (void)kiv::init_http_client();
  auto args = kiv::collect_arguments(argc, argv);
  if (!args) kiv::fatal_error(args.error());
  kiv::set_process_arguments(*args);

  kiv::ModeIo io{std::cout, std::cerr, std::cin};
  if (auto code = kiv::run_process_mode(*args, io)) {
    std::cout.flush();
    return *code;
  }
  return kiv::run_application(*args);
}
