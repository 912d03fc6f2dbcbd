// The program kelvatone C64: stores its arguments with the command layer, then runs the GTK
// application whose start-up brings the host layer, the instrument and its editor up.

#include "common/System.h"
#include "common/TextEncoding.h"
#include "standalone/app/Application.h"
#include "standalone/app/EngineCommands.h"
#include "standalone/app/MyApplication.h"
#include "standalone/app/StartupFailure.h"

#include <cstdlib>
#include <vector>

namespace {

// Installed before main, so that the GTK application takes its id and name from it.
const bool g_delegateInstalled = [] {
  tolvar::Application::instance().setDelegate(new tolvar::MyApplication());
  return true;
}();

}  // namespace

int main(int argc, char** argv) {
  (void)g_delegateInstalled;
  std::vector<tvgstring> arguments;
  for (int i = 0; i < argc; ++i)
    arguments.push_back(
        tolvar::convertToUTF8(tvgstring(argv[i] ? argv[i] : ""), tolvar::TextEncoding{0}));
  engineCommand(TE_ENGINE_APP_ARGUMENTS_SET, &arguments, nullptr, 0, 0, 0, 0.0f);
  tolvar::setMaxFileHandles();
  setenv("GDK_BACKEND", "x11", 1);

  tolvar::GTKApplication application;
  if (!application.init(argc, argv)) return -1;
  const int status = tolvar::gtkApplicationHandle()->run();
  if (tolvar::DelegateAdapter* delegate = tolvar::Application::instance().getDelegate())
    delegate->onQuit();
  return status;
}
