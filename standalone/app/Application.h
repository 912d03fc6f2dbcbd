#pragma once

// The standalone's one front towards the windowing system: the application delegate, the menu
// model, the window list, the quit logic, and the GLib timers and descriptor watches that the
// engine asks for. Everything here runs on the GTK main thread.

#include "common/FileDialog.h"
#include "common/Types.h"

#include <gtkmm.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace tolvar {

class HostWindow;

class TimerListener {
 public:
  virtual ~TimerListener() = default;
  virtual void onTimer(int timerId) = 0;
};

class FDListener {
 public:
  virtual ~FDListener() = default;
  virtual void onFDReady(int fd) = 0;
};

struct WindowSize {
  int width = 0;
  int height = 0;
};

struct WindowPoint {
  int x = 0;
  int y = 0;
};

class WindowListenerAdapter {
 public:
  virtual ~WindowListenerAdapter() = default;
  virtual void windowResized(HostWindow*, WindowSize*) {}
  virtual void windowMoved(HostWindow*, WindowPoint*) {}
  virtual void windowShown(HostWindow*) {}
  virtual void windowReserved(HostWindow*) {}
  virtual void windowClosed(HostWindow*) {}
  virtual void windowFocusIn(HostWindow*) {}
  virtual void windowFocusOut(HostWindow*) {}
};

struct MenuItemId {
  tvgstring section;
  tvgstring item;
};

struct MenuItem {
  tvgstring section;
  tvgstring item;
  uint16_t key = 0;
  uint16_t order = 0;
};

struct MenuSection {
  tvgstring name;
  std::vector<MenuItem> items;
};

class DelegateAdapter {
 public:
  DelegateAdapter(tvgstring name, tvgstring version, tvgstring id)
      : applicationName(std::move(name)),
        version(std::move(version)),
        applicationId(std::move(id)) {}
  virtual ~DelegateAdapter() = default;
  virtual void onStartup() {}
  virtual void onQuit() {}
  virtual bool canQuit() { return true; }
  virtual void onAbout() {}
  virtual bool isAboutEnabled() { return true; }
  virtual void onPreferences() {}
  virtual bool isPreferencesEnabled() { return true; }
  virtual bool isOpenEnabled() { return true; }
  virtual void onOpen() {}
  virtual bool isSaveAsEnabled() { return true; }
  virtual void onSaveAs() {}
  virtual bool isSaveAsDefaultEnabled() { return true; }
  virtual void onSaveAsDefault() {}
  virtual void setFileDialogManager(PFileDialogManager*) {}
  virtual bool reservedQuery() { return false; }

  tvgstring applicationName;
  tvgstring version;
  tvgstring applicationId;
};

class Application : public TimerListener {
 public:
  static Application& instance();
  ~Application() override;
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  void setDelegate(DelegateAdapter* delegate);
  DelegateAdapter* getDelegate() const { return m_delegate.get(); }

  void addMenuItem(const MenuItemId& id, int key);
  void addDefaultMenus();
  std::vector<MenuSection> getMenus(HostWindow* window) const;
  const std::vector<MenuSection>& menus() const { return m_menus; }
  uint16_t menuItemCounter() const { return m_menuItemCounter; }
  void initialise(std::function<void()> quitHandler, std::function<void()> menuChangedHandler);

  bool dispatchMenuAction(const MenuItemId& id, bool query);
  bool isMenuItemEnabled(const MenuItemId& id) { return dispatchMenuAction(id, true); }
  bool executeMenuItem(const MenuItemId& id) { return dispatchMenuAction(id, false); }
  bool executeMenuItemIfEnabled(const MenuItemId& id);
  void quit() { executeMenuItem({"Application", "Quit"}); }
  bool canQuit() { return !m_delegate || m_delegate->canQuit(); }
  // Runs the GTK application's main loop (-1 without one) and asks it to end; main runs the
  // loop through the handle itself.
  int run();
  void stopMainLoop();

  // Windows.
  HostWindow* createWindow(int x, int y, int width, int height, const tvgstring& title);
  HostWindow* makeWindow(int x, int y, int width, int height, WindowListenerAdapter* listener);
  void destroyWindow(HostWindow* window);
  void raiseWindow(HostWindow* window);
  // Takes a window off the list; true when it was listed.
  bool unlistWindow(HostWindow* window);
  bool isListed(const HostWindow* window) const;
  const std::vector<HostWindow*>& windows() const { return m_windows; }
  void setWindowDelegate(WindowListenerAdapter* listener) { m_windowDelegate = listener; }

  // Timers and descriptor watches on the default main context.
  int addTimer(TimerListener* listener, int periodMs);
  void removeTimer(TimerListener* listener, int timerId);
  void addFDWatch(FDListener* listener, int fd);
  void removeFDWatch(FDListener* listener, int fd);
  void setFDPoll(int fd, FDListener* listener);
  void startFDPoll();
  bool fdPollRunning() const { return m_pollFd != -1 && m_pollTimerId != -1; }
  void onTimer(int timerId) override;

  void setFileDialogManager(PFileDialogManager* manager);

  // Forgets menus, handlers, windows and sources; for tests that run several start-ups.
  void resetForTest();

 private:
  Application() = default;

  std::vector<HostWindow*> m_windows;
  std::unique_ptr<DelegateAdapter> m_delegate;
  std::function<void()> m_quitHandler;
  std::function<void()> m_menuChangedHandler;
  std::vector<MenuSection> m_menus;
  uint64_t m_quitting = 0;
  uint16_t m_menuItemCounter = 0;
  int m_pollFd = -1;
  int m_pollTimerId = -1;
  FDListener* m_pollListener = nullptr;
  WindowListenerAdapter* m_windowDelegate = nullptr;
};

// The gtkmm application handle: null until GTKApplication::init.
Glib::RefPtr<Gtk::Application>& gtkApplicationHandle();
// A new reference to the handle's application (null while there is none).
Glib::RefPtr<Gtk::Application> gtkApplicationReference();

class GTKApplication {
 public:
  bool init(int argc, char** argv);
  void startup();
  void buildMenubar();
  bool started() const { return m_started; }

 private:
  bool m_started = false;
};

}  // namespace tolvar
