#include "standalone/app/Application.h"

#include "standalone/app/HostWindow.h"
#include "standalone/app/StartupFailure.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace tolvar {

namespace {

struct TimerEntry {
  TimerListener* listener = nullptr;
  GSource* source = nullptr;
  int id = 0;
};

struct FDWatch {
  FDListener* listener = nullptr;
  GSource* source = nullptr;
  GIOChannel* channel = nullptr;
  int fd = -1;
};

// The GLib sources of timers and watches, attached to the default main context.
struct MainLoopSources {
  GMainContext* context = g_main_context_ref(g_main_context_default());
  std::vector<std::unique_ptr<FDWatch>> fdWatches;
  std::vector<std::unique_ptr<TimerEntry>> timers;
  ~MainLoopSources() { g_main_context_unref(context); }
};

MainLoopSources& sources() {
  static MainLoopSources s;
  return s;
}

gboolean timerDispatch(gpointer data) {
  auto* entry = static_cast<TimerEntry*>(data);
  entry->listener->onTimer(entry->id);
  return G_SOURCE_CONTINUE;
}

gboolean fdDispatch(GIOChannel* channel, GIOCondition, gpointer data) {
  static_cast<FDListener*>(data)->onFDReady(g_io_channel_unix_get_fd(channel));
  return G_SOURCE_CONTINUE;
}

}  // namespace

Glib::RefPtr<Gtk::Application>& gtkApplicationHandle() {
  static Glib::RefPtr<Gtk::Application> handle;
  return handle;
}

Glib::RefPtr<Gtk::Application> gtkApplicationReference() { return gtkApplicationHandle(); }

Application& Application::instance() {
  static Application app;
  return app;
}

Application::~Application() = default;

void Application::setDelegate(DelegateAdapter* delegate) { m_delegate.reset(delegate); }

void Application::addMenuItem(const MenuItemId& id, int key) {
  MenuItem item{id.section, id.item, static_cast<uint16_t>(key), ++m_menuItemCounter};
  auto section = std::find_if(m_menus.begin(), m_menus.end(),
                              [&](const MenuSection& s) { return s.name == id.section; });
  if (section != m_menus.end()) {
    for (const MenuItem& existing : section->items)
      if (existing.section == id.section && existing.item == id.item) return;
    section->items.push_back(item);
  } else {
    m_menus.push_back({id.section, {item}});
  }
  if (m_menuChangedHandler) m_menuChangedHandler();
}

void Application::addDefaultMenus() {
  addMenuItem({"Application", "About"}, 0);
  addMenuItem({"Application", "Preferences"}, 0);
  addMenuItem({"Application", "Quit"}, 'q');
  addMenuItem({"File", "Open"}, 0);
  addMenuItem({"File", "Saveas"}, 0);
  addMenuItem({"File", "Saveasdefault"}, 0);
}

std::vector<MenuSection> Application::getMenus(HostWindow* window) const {
  if (window && !isListed(window)) return {};
  return m_menus;
}

void Application::initialise(std::function<void()> quitHandler,
                             std::function<void()> menuChangedHandler) {
  m_quitHandler = std::move(quitHandler);
  m_menuChangedHandler = std::move(menuChangedHandler);
  addDefaultMenus();
  if (m_delegate) m_delegate->onStartup();
}

bool Application::dispatchMenuAction(const MenuItemId& id, bool query) {
  DelegateAdapter* d = m_delegate.get();
  if (id.section == "Application" && id.item == "Quit") {
    if (query) return canQuit();
    if (m_quitting & 1) return true;
    if (!canQuit()) return true;
    m_quitting |= 1;
    if (m_quitHandler) m_quitHandler();
    m_quitting &= ~uint64_t{1};
    return true;
  }
  struct Entry {
    const char* section;
    const char* item;
    bool (DelegateAdapter::*enabled)();
    void (DelegateAdapter::*action)();
  };
  static const Entry kEntries[] = {
      {"Application", "About", &DelegateAdapter::isAboutEnabled, &DelegateAdapter::onAbout},
      {"Application", "Preferences", &DelegateAdapter::isPreferencesEnabled,
       &DelegateAdapter::onPreferences},
      {"File", "Open", &DelegateAdapter::isOpenEnabled, &DelegateAdapter::onOpen},
      {"File", "Saveas", &DelegateAdapter::isSaveAsEnabled, &DelegateAdapter::onSaveAs},
      {"File", "Saveasdefault", &DelegateAdapter::isSaveAsDefaultEnabled,
       &DelegateAdapter::onSaveAsDefault},
  };
  for (const Entry& e : kEntries) {
    if (id.section != e.section || id.item != e.item) continue;
    if (query) return d ? (d->*e.enabled)() : true;
    if (d) (d->*e.action)();
    return true;
  }
  return false;
}

int Application::run() {
  auto& handle = gtkApplicationHandle();
  return handle ? handle->run() : -1;
}

void Application::stopMainLoop() {
  if (auto& handle = gtkApplicationHandle()) handle->quit();
}

bool Application::executeMenuItemIfEnabled(const MenuItemId& id) {
  if (!isMenuItemEnabled(id)) return false;
  return executeMenuItem(id);
}

HostWindow* Application::createWindow(int x, int y, int width, int height, const tvgstring& title) {
  HostWindow* w = makeWindow(x, y, width, height, m_windowDelegate);
  if (w) w->setTitle(title);
  return w;
}

HostWindow* Application::makeWindow(int x, int y, int width, int height,
                                    WindowListenerAdapter* listener) {
  auto* w = new HostWindow();
  if (!w->initialise(x, y, width, height, listener)) {
    delete w;
    return nullptr;
  }
  m_windows.push_back(w);
  w->addListener(listener);
  return w;
}

bool Application::unlistWindow(HostWindow* window) {
  auto it = std::find(m_windows.begin(), m_windows.end(), window);
  if (it == m_windows.end()) return false;
  m_windows.erase(it);
  return true;
}

bool Application::isListed(const HostWindow* window) const {
  return std::find(m_windows.begin(), m_windows.end(), window) != m_windows.end();
}

void Application::destroyWindow(HostWindow* window) {
  if (unlistWindow(window)) delete window;
}

void Application::raiseWindow(HostWindow* window) {
  auto it = std::find(m_windows.begin(), m_windows.end(), window);
  if (it != m_windows.end()) std::rotate(m_windows.begin(), it, it + 1);
}

int Application::addTimer(TimerListener* listener, int periodMs) {
  auto entry = std::make_unique<TimerEntry>();
  entry->listener = listener;
  GSource* source = g_timeout_source_new(static_cast<guint>(std::max(periodMs, 0)));
  g_source_set_callback(source, &timerDispatch, entry.get(), nullptr);
  entry->id = static_cast<int>(g_source_attach(source, sources().context));
  entry->source = source;
  const int id = entry->id;
  sources().timers.push_back(std::move(entry));
  return id;
}

void Application::removeTimer(TimerListener* listener, int timerId) {
  auto& timers = sources().timers;
  auto it = std::find_if(timers.begin(), timers.end(), [&](const auto& t) {
    return t->listener == listener && t->id == timerId;
  });
  if (it == timers.end()) return;
  g_source_destroy((*it)->source);
  g_source_unref((*it)->source);
  timers.erase(it);
}

void Application::addFDWatch(FDListener* listener, int fd) {
  auto watch = std::make_unique<FDWatch>();
  watch->listener = listener;
  watch->channel = g_io_channel_unix_new(fd);
  watch->source =
      g_io_create_watch(watch->channel, static_cast<GIOCondition>(G_IO_IN | G_IO_ERR | G_IO_HUP));
  g_source_set_callback(watch->source, G_SOURCE_FUNC(&fdDispatch), listener, nullptr);
  g_source_attach(watch->source, sources().context);
  watch->fd = fd;
  sources().fdWatches.push_back(std::move(watch));
  if (fd != -1) {
    m_pollFd = fd;
    m_pollListener = listener;
  } else if (fdPollRunning()) {
    m_pollListener = nullptr;
    removeTimer(this, m_pollTimerId);
    m_pollFd = -1;
  }
}

void Application::removeFDWatch(FDListener* listener, int fd) {
  if (fdPollRunning()) {
    m_pollListener = nullptr;
    removeTimer(this, m_pollTimerId);
    m_pollFd = -1;
  }
  auto& watches = sources().fdWatches;
  auto it = std::find_if(watches.begin(), watches.end(), [&](const auto& w) {
    return w->listener == listener && g_io_channel_unix_get_fd(w->channel) == fd;
  });
  if (it == watches.end()) return;
  g_source_destroy((*it)->source);
  g_source_unref((*it)->source);
  g_io_channel_unref((*it)->channel);
  watches.erase(it);
}

void Application::setFDPoll(int fd, FDListener* listener) {
  m_pollFd = fd;
  m_pollListener = listener;
}

void Application::startFDPoll() {
  if (m_pollFd != -1 && m_pollListener) m_pollTimerId = addTimer(this, 25);
}

void Application::onTimer(int timerId) {
  if (timerId == m_pollTimerId && m_pollFd != -1 && m_pollListener)
    m_pollListener->onFDReady(m_pollFd);
}

void Application::setFileDialogManager(PFileDialogManager* manager) {
  if (m_delegate) m_delegate->setFileDialogManager(manager);
}

void Application::resetForTest() {
  for (HostWindow* w : m_windows) delete w;
  m_windows.clear();
  m_menus.clear();
  m_quitHandler = nullptr;
  m_menuChangedHandler = nullptr;
  m_menuItemCounter = 0;
  m_quitting = 0;
  m_pollFd = -1;
  m_pollTimerId = -1;
  m_pollListener = nullptr;
  m_windowDelegate = nullptr;
  for (auto& t : sources().timers) {
    g_source_destroy(t->source);
    g_source_unref(t->source);
  }
  sources().timers.clear();
  for (auto& w : sources().fdWatches) {
    g_source_destroy(w->source);
    g_source_unref(w->source);
    g_io_channel_unref(w->channel);
  }
  sources().fdWatches.clear();
}

bool GTKApplication::init(int argc, char** argv) {
  DelegateAdapter* d = Application::instance().getDelegate();
  const tvgstring id = d ? d->applicationId : "com.tolvar.kelvatone.C64";
  gtkApplicationHandle() = Gtk::Application::create(argc, argv, id, Gio::APPLICATION_FLAGS_NONE);
  if (d) Glib::set_application_name(d->applicationName);
  gtkApplicationHandle()->signal_startup().connect([this] { startup(); }, true);
  return true;
}

void GTKApplication::startup() {
  char path[4096];
  if (readlink("/proc/self/exe", path, sizeof path) < 0)
    endStartup("cannot read /proc/self/exe", -1);
  Application& app = Application::instance();
  buildMenubar();
  app.initialise(
      [] {
        if (auto& h = gtkApplicationHandle()) h->quit();
      },
      [this] { buildMenubar(); });
  m_started = true;
  app.startFDPoll();
}

void GTKApplication::buildMenubar() {
  auto bar = Gio::Menu::create();
  const std::vector<MenuSection> model = Application::instance().menus();
  for (const MenuSection& section : model) {
    auto menu = Gio::Menu::create();
    for (const MenuItem& item : section.items) {
      if (item.item == "~") continue;
      tvgstring action = "win." + item.section + "." + item.item;
      std::replace(action.begin(), action.end(), ' ', '_');
      tvgstring label = item.item;
      if (label == "Open")
        label = "Open...";
      else if (label == "Saveas")
        label = "Save as...";
      else if (label == "Saveasdefault")
        label = "Save as default";
      auto entry = Gio::MenuItem::create(label, action);
      if (item.key != 0)
        entry->set_attribute_value("accel",
                                   Glib::Variant<Glib::ustring>::create(
                                       "<Primary>" + tvgstring(1, static_cast<char>(item.key))));
      menu->append_item(entry);
    }
    bar->append_submenu(section.name, menu);
  }
  if (auto& h = gtkApplicationHandle()) h->set_menubar(bar);
}

}  // namespace tolvar
