#include "standalone/app/OfflineThread.h"

#include "common/Log.h"
#include "common/TestSupport.h"
#include "standalone/app/GraphManager.h"
#include "standalone/host/DeviceManager.h"
#include "standalone/host/Streamer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

namespace tolvar {
namespace {

std::atomic<int> g_blocks{0};
std::atomic<int> g_lastFrames{0};

class CountingInstrument : public Module {
 public:
  void processEvents(std::vector<MIDIEvent>*, float**, float** out, uint32_t frames) override {
    out[0][frames - 1] = 1.0f;
    g_lastFrames = static_cast<int>(frames);
    ++g_blocks;
  }
};

TEST(OfflineThread, RendersBackToBackUntilStoppedAndEndsOnRequest) {
  using namespace std::chrono_literals;
  OfflineThread::setHandOverMicroseconds(20000);
  Instance context;
  context.init();
  context.resetStaticDSP(48000, 256);
  DeviceManager::instance()->addInstance(&context);  // the frames are counted in its record
  GraphManager* graph = GraphManager::instance();
  graph->init(&context, context.getDSPInfo());
  ASSERT_TRUE(graph->addInstrument(0, new CountingInstrument));

  auto* thread = new OfflineThread();
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(g_blocks, 0);  // idle until started
  const auto begun = std::chrono::steady_clock::now();
  ASSERT_TRUE(thread->start(&context));
  EXPECT_GE(std::chrono::steady_clock::now() - begun, 20ms);
  EXPECT_TRUE(thread->isRunning());
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(thread->stop());
  const int rendered = g_blocks;
  // No pacing: far more than the 25 blocks real time would give in 120 ms.
  EXPECT_GT(rendered, 100);
  EXPECT_EQ(g_lastFrames, 256);
  EXPECT_EQ(DeviceManager::instance()->getRenderedFrames(&context) % 256, 0);
  EXPECT_GE(DeviceManager::instance()->getRenderedFrames(&context), int64_t(rendered) * 256);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(g_blocks, rendered);

  // A larger block after a restart on the same thread uses the size then in force.
  context.resetStaticDSP(48000, 1024);
  graph->resetDSP(context.getDSPInfo());
  ASSERT_TRUE(thread->start(&context));
  thread->stop();
  EXPECT_EQ(g_lastFrames, 1024);

  thread->requestExit();
  std::this_thread::sleep_for(20ms);
  GraphManager::destroy();
  DeviceManager::destroy();
  if (Streamer* s = Streamer::existing()) {
    int done = 0;
    s->die(&done);
    Streamer::clear();
  }
}

class ThrowingInstrument : public Module {
 public:
  std::atomic<int> blocks{0};
  void processEvents(std::vector<MIDIEvent>*, float**, float** out, uint32_t frames) override {
    if (++blocks == 3) throw std::runtime_error("instrument block failed");
    out[0][frames - 1] = 1.0f;
  }
};

TEST(OfflineThread, AnExceptionCostsOneBlockAndIsLoggedOnce) {
  using namespace std::chrono_literals;
  testing::ScratchFolder folder;
  ConsoleLogger logger;
  ASSERT_TRUE(logger.open(folder.file("offline.log")));
  OfflineThread::setHandOverMicroseconds(20000);
  Instance context;
  context.init();
  context.resetStaticDSP(48000, 64);
  DeviceManager::instance()->addInstance(&context);
  GraphManager* graph = GraphManager::instance();
  graph->init(&context, context.getDSPInfo());
  auto* instrument = new ThrowingInstrument;
  ASSERT_TRUE(graph->addInstrument(0, instrument));
  auto* thread = new OfflineThread();
  ASSERT_TRUE(thread->start(&context));
  std::this_thread::sleep_for(30ms);
  thread->stop();
  // Blocks after the failed one reach the instrument again: the graph is not left locked.
  EXPECT_GT(instrument->blocks.load(), 10);
  const std::string log = testing::readAll(folder.file("offline.log"));
  size_t lines = 0;
  for (size_t at = log.find("instrument block failed"); at != std::string::npos;
       at = log.find("instrument block failed", at + 1))
    ++lines;
  EXPECT_EQ(lines, 1u);
  EXPECT_NE(log.find("E:"), std::string::npos);
  thread->requestExit();
  std::this_thread::sleep_for(20ms);
  GraphManager::destroy();
  DeviceManager::destroy();
  if (Streamer* s = Streamer::existing()) {
    int done = 0;
    s->die(&done);
    Streamer::clear();
  }
}

}  // namespace
}  // namespace tolvar
