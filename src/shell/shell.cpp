#include "shell/shell.hpp"

#include <cstdio>

namespace qv::shell {

int run_shell(const Configuration&, const Dispatcher&, AppContext&, const ShellOptions&, int,
              char**) {
  std::fputs("running the application failed: the window is not available in this build\n",
             stderr);
  return 101;
}

}  // namespace qv::shell
