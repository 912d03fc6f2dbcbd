#pragma once

// The command layer's process-wide state: the log, the stored program arguments and the
// processing context. Created by the first command, destroyed right after TE_ENGINE_SHUTDOWN.

#include "common/Log.h"
#include "common/Singleton.h"
#include "common/Types.h"
#include "standalone/app/EngineCommands.h"

#include <memory>
#include <vector>

namespace tolvar {

class Instance;

class EngineManager : public Singleton<EngineManager> {
 public:
  EngineManager();
  ~EngineManager() override;
  EngineManager(const EngineManager&) = delete;
  EngineManager& operator=(const EngineManager&) = delete;

  int dispatch(int code, void* p, int* out, int a, int b, int e, float x);

  const tvgstring& appSupportFolder() const { return m_appSupportFolder; }
  const tvgstring& logPath() const;
  Instance* context() const { return m_instance; }
  void setContext(Instance* instance) { m_instance = instance; }

 private:
  int addInstrument();

  tvgstring m_appSupportFolder;
  std::vector<tvgstring> m_arguments;
  std::unique_ptr<ConsoleLogger> m_logger;
  Instance* m_instance = nullptr;
};

}  // namespace tolvar
