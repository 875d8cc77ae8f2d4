#include "app/application.hpp"

#include <cstdio>

namespace kiv {

int run_application(const ArgumentList&) {
  std::fputs("Kiv: the desktop application is not part of this build yet\n", stderr);
  return 1;
}

}  // namespace kiv
