#include "standalone/app/HostWindow.h"

#include "standalone/app/GuiTestSupport.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>

#include <chrono>
#include <functional>

namespace tolvar {
namespace {

using testing::guiReady;
using testing::pump;

WindowSize xSize(uint64_t id) {
  XWindowAttributes a{};
  XGetWindowAttributes(gdk_x11_get_default_xdisplay(), id, &a);
  return {a.width, a.height};
}

struct Listener : WindowListenerAdapter {
  int shown = 0, closed = 0, resized = 0, moved = 0;
  WindowSize lastSize;
  WindowPoint lastPoint;
  bool destroyOnClose = false;
  void windowShown(HostWindow*) override { ++shown; }
  void windowResized(HostWindow*, WindowSize* s) override {
    ++resized;
    lastSize = *s;
  }
  void windowMoved(HostWindow*, WindowPoint* p) override {
    ++moved;
    lastPoint = *p;
  }
  void windowClosed(HostWindow* w) override {
    ++closed;
    if (destroyOnClose) Application::instance().destroyWindow(w);
  }
};

class HostWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!guiReady()) GTEST_SKIP() << "no X server";
  }
  void TearDown() override { Application::instance().resetForTest(); }
};

TEST_F(HostWindowTest, WindowIsTallerByTheMenuStripAndResizesToo) {
  Listener listener;
  HostWindow* w = Application::instance().makeWindow(50, 50, 700, 350, &listener);
  ASSERT_TRUE(w);
  EXPECT_TRUE(Application::instance().isListed(w));
  w->show();
  const uint64_t id = w->nativeId();
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(pump([&] { return listener.shown > 0 && xSize(id).height == 375; }));
  EXPECT_EQ(xSize(id).width, 700);

  w->resize(640, 480);
  EXPECT_EQ(w->storedSize().width, 640);
  EXPECT_EQ(w->storedSize().height, 480);
  ASSERT_TRUE(pump([&] { return xSize(id).height == 505; }));
  EXPECT_EQ(xSize(id).width, 640);

  w->resize(0, 300);
  EXPECT_TRUE(w->resizePending());
  pump([] { return false; }, 100);
  EXPECT_EQ(xSize(id).height, 505);
}

TEST_F(HostWindowTest, EditorChildIsMappedNotifiedAndPlacedBelowTheMenu) {
  Listener listener;
  HostWindow* w = Application::instance().makeWindow(50, 50, 700, 350, &listener);
  w->show();
  const Window host = static_cast<Window>(w->nativeId());
  ASSERT_TRUE(pump([&] { return listener.shown > 0; }));

  // The engine's side: its own connection creates the editor as a child of the host window.
  Display* engine = XOpenDisplay(nullptr);
  ASSERT_TRUE(engine);
  XInternAtom(engine, "_XEMBED", False);
  const Window editor = XCreateSimpleWindow(engine, host, 0, 0, 700, 350, 0, 0, 0);
  XSelectInput(engine, editor, StructureNotifyMask);
  XFlush(engine);

  XEvent notify{};
  bool got = false;
  ASSERT_TRUE(pump([&] {
    while (XPending(engine)) {
      XNextEvent(engine, &notify);
      if (notify.type == ClientMessage) got = true;
      if (got) break;
    }
    return got;
  }));
  EXPECT_EQ(notify.xclient.window, editor);
  EXPECT_EQ(notify.xclient.message_type, XInternAtom(engine, "_XEMBED", True));
  EXPECT_EQ(notify.xclient.data.l[1], 0);  // XEMBED_EMBEDDED_NOTIFY
  EXPECT_EQ(static_cast<Window>(notify.xclient.data.l[3]), host);
  EXPECT_EQ(notify.xclient.data.l[4], 1);
  XWindowAttributes a{};
  ASSERT_TRUE(pump([&] {
    XGetWindowAttributes(engine, editor, &a);
    return a.map_state != IsUnmapped;
  }));

  w->placeEditor();
  ASSERT_TRUE(pump([&] {
    XGetWindowAttributes(engine, editor, &a);
    return a.x == 0 && a.y == kMenuBarHeight;
  })) << "editor at "
      << a.x << "," << a.y;
  XDestroyWindow(engine, editor);
  XCloseDisplay(engine);
}

TEST_F(HostWindowTest, PlaceEditorWithoutAnEditorMovesNothing) {
  HostWindow* w = Application::instance().makeWindow(10, 10, 200, 100, nullptr);
  w->placeEditor();  // no child yet: nothing to move, nothing leaked
  SUCCEED();
}

TEST_F(HostWindowTest, WindowManagerCloseReachesTheListenerOnce) {
  Listener listener;
  listener.destroyOnClose = true;
  HostWindow* w = Application::instance().makeWindow(50, 50, 300, 200, &listener);
  w->show();
  ASSERT_TRUE(pump([&] { return listener.shown > 0; }));
  Display* d = gdk_x11_get_default_xdisplay();
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = static_cast<Window>(w->nativeId());
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, ev.xclient.window, False, NoEventMask, &ev);
  XFlush(d);
  ASSERT_TRUE(pump([&] { return listener.closed > 0; }));
  pump([] { return false; }, 100);
  EXPECT_EQ(listener.closed, 1);
  EXPECT_TRUE(Application::instance().windows().empty());
}

struct Ticks : TimerListener, FDListener {
  std::vector<int> ids;
  std::vector<int> fds;
  void onTimer(int id) override { ids.push_back(id); }
  void onFDReady(int fd) override { fds.push_back(fd); }
};

TEST_F(HostWindowTest, TimersPassTheirOwnIdsAndStopAlone) {
  Application& app = Application::instance();
  Ticks t;
  const int a = app.addTimer(&t, 10);
  const int b = app.addTimer(&t, 10);
  ASSERT_NE(a, b);
  ASSERT_TRUE(pump([&] {
    return std::count(t.ids.begin(), t.ids.end(), a) >= 2 &&
           std::count(t.ids.begin(), t.ids.end(), b) >= 2;
  }));
  app.removeTimer(&t, a);
  app.removeTimer(&t, 12345);  // not registered: nothing
  t.ids.clear();
  pump([&] { return t.ids.size() >= 3; });
  EXPECT_EQ(std::count(t.ids.begin(), t.ids.end(), a), 0);
  EXPECT_GE(std::count(t.ids.begin(), t.ids.end(), b), 3);
}

TEST_F(HostWindowTest, DescriptorWatchAndPollCallTheListener) {
  Application& app = Application::instance();
  Ticks t;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  app.addFDWatch(&t, fds[0]);
  pump([] { return false; }, 50);
  EXPECT_TRUE(t.fds.empty());
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  ASSERT_TRUE(pump([&] { return !t.fds.empty(); }));
  EXPECT_EQ(t.fds[0], fds[0]);
  char c;
  ASSERT_EQ(read(fds[0], &c, 1), 1);

  // The start-up poll calls the latest watched descriptor every 25 ms, ready or not.
  app.startFDPoll();
  ASSERT_TRUE(app.fdPollRunning());
  t.fds.clear();
  ASSERT_TRUE(pump([&] { return t.fds.size() >= 3; }));
  app.removeFDWatch(&t, fds[0]);
  EXPECT_FALSE(app.fdPollRunning());
  t.fds.clear();
  app.addFDWatch(&t, fds[0]);  // watched again: the poll stays stopped
  pump([] { return false; }, 150);
  EXPECT_TRUE(t.fds.empty());
  app.removeFDWatch(&t, fds[0]);
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
}  // namespace tolvar
