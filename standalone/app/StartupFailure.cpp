#include "standalone/app/StartupFailure.h"

#include "common/Log.h"
#include "standalone/app/ProductNames.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace tolvar {

void endStartup(const tvgstring& reason, int status) {
  tvgstring line = reason;
  for (char& c : line)
    if (c == '\n' || c == '\r') c = ' ';
  logLine('E', "start-up failed: ", line);
  std::cerr << productName() << ": " << line << std::endl;
  std::cout.flush();
  std::fflush(nullptr);
  // Destructors of the half-built GTK application must not run from inside its start-up.
  std::_Exit(status);
}

}  // namespace tolvar
