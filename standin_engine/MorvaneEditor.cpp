// The stand-in engine's editor: a plain X11 child window of the host's window, embedded the
// XEMBED way, that shows the instrument's screen canvas above a list of the engine parameters.
// It asks its host to watch the X connection and to run a repaint timer, as an editor inside a
// plug-in must: it never blocks and never runs a loop of its own.

#include "standin_engine/MorvaneEngine.h"
#include "standin_engine/EditorCanvas.h"

#include "common/ParameterInfo.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace morvane {

namespace {

constexpr int32_t kRepaintTimer = 1;
constexpr int32_t kRepaintMs = 40;
constexpr int kRowHeight = 14;
constexpr unsigned long kXEmbedMapped = 1;

Display* display(void* p) { return static_cast<Display*>(p); }

// Xlib's default handler ends the process on any error; while the editor talks to a window
// that the host named, errors are counted instead.
int g_xErrors = 0;
int countXError(Display*, XErrorEvent*) {
  ++g_xErrors;
  return 0;
}

class XErrorTrap {
 public:
  explicit XErrorTrap(Display* d) : m_display(d) {
    g_xErrors = 0;
    m_previous = XSetErrorHandler(&countXError);
  }
  ~XErrorTrap() { XSetErrorHandler(m_previous); }
  // True when no error came back for the requests so far.
  bool clean() {
    XSync(m_display, False);
    return g_xErrors == 0;
  }

 private:
  Display* m_display;
  int (*m_previous)(Display*, XErrorEvent*);
};

}  // namespace

EditorInstance::EditorInstance(const Product& product, EngineInstance* engine)
    : m_engine(engine), m_width(product.editorWidth), m_height(product.editorHeight) {}

EditorInstance::~EditorInstance() { release(); }

void EditorInstance::release() {
  if (m_engine) {
    if (m_timer) m_engine->callHost(TSE_HostStopTimer, nullptr, nullptr, m_timer, 0, 0, 0.0f);
    if (m_fd >= 0) m_engine->callHost(TSE_HostUnwatchFD, nullptr, nullptr, m_fd, 0, 0, 0.0f);
  }
  m_timer = 0;
  m_fd = -1;
  if (!m_display) return;
  Display* d = display(m_display);
  if (m_image) {
    // The pixels belong to m_pixels, not to the image.
    static_cast<XImage*>(m_image)->data = nullptr;
    XDestroyImage(static_cast<XImage*>(m_image));
    m_image = nullptr;
  }
  if (m_gc) XFreeGC(d, static_cast<GC>(m_gc));
  if (m_window) XDestroyWindow(d, m_window);
  XCloseDisplay(d);
  m_display = nullptr;
  m_window = 0;
  m_gc = nullptr;
}

int32_t EditorInstance::embed(uint64_t parentWindow) {
  if (parentWindow == 0) return kBadArgument;
  release();
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    engineLog('E', "editor: cannot open the X display");
    return kFailed;
  }
  m_display = d;
  // Interned before the window exists, so that the host finds the atom when it looks.
  const Atom xembed = XInternAtom(d, "_XEMBED", False);
  const Atom xembedInfo = XInternAtom(d, "_XEMBED_INFO", False);
  (void)xembed;
  const int screen = DefaultScreen(d);
  {
    XErrorTrap trap(d);
    XWindowAttributes parent{};
    if (!XGetWindowAttributes(d, static_cast<Window>(parentWindow), &parent) || !trap.clean()) {
      engineLog('E',
                "editor: the host's window " + std::to_string(parentWindow) + " does not exist");
      release();
      return kBadArgument;
    }
    m_window = XCreateSimpleWindow(d, static_cast<Window>(parentWindow), 0, 0,
                                   static_cast<unsigned>(m_width), static_cast<unsigned>(m_height),
                                   0, BlackPixel(d, screen), BlackPixel(d, screen));
    if (!m_window || !trap.clean()) {
      engineLog('E', "editor: cannot create the editor window");
      m_window = 0;
      release();
      return kFailed;
    }
  }
  const unsigned long info[2] = {0, kXEmbedMapped};
  XChangeProperty(d, m_window, xembedInfo, xembedInfo, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(info), 2);
  XSelectInput(d, m_window, ExposureMask | ButtonPressMask | StructureNotifyMask);
  m_gc = XCreateGC(d, m_window, 0, nullptr);
  XSetForeground(d, static_cast<GC>(m_gc), WhitePixel(d, screen));
  m_pixels.assign(static_cast<size_t>(m_width) * static_cast<size_t>(m_height), 0);
  // The canvas needs a true-colour screen; on others only the parameter list is drawn.
  if (DefaultDepth(d, screen) >= 24)
    m_image =
        XCreateImage(d, DefaultVisual(d, screen), static_cast<unsigned>(DefaultDepth(d, screen)),
                     ZPixmap, 0, reinterpret_cast<char*>(m_pixels.data()),
                     static_cast<unsigned>(m_width), static_cast<unsigned>(m_height), 32, 0);
  XMapWindow(d, m_window);
  XSync(d, False);
  m_fd = ConnectionNumber(d);
  if (m_engine) {
    m_engine->callHost(TSE_HostWatchFD, nullptr, nullptr, m_fd, 0, 0, 0.0f);
    m_timer = kRepaintTimer;
    m_engine->callHost(TSE_HostStartTimer, nullptr, nullptr, m_timer, kRepaintMs, 0, 0.0f);
  }
  return kOk;
}

int32_t EditorInstance::onFD(int32_t fd) {
  if (!m_display || fd != m_fd) return kBadArgument;
  handleEvents();
  return kOk;
}

int32_t EditorInstance::onTimer(int32_t id) {
  if (!m_display || id != m_timer) return kBadArgument;
  ++m_ticks;
  handleEvents();
  draw();
  return kOk;
}

int32_t EditorInstance::idle() {
  if (m_display) handleEvents();
  return kOk;
}

void EditorInstance::handleEvents() {
  Display* d = display(m_display);
  while (XPending(d) > 0) {
    XEvent event;
    XNextEvent(d, &event);
    if (event.type == Expose && event.xexpose.count == 0) draw();
    if (event.type == ButtonPress) click(event.xbutton.x, event.xbutton.y, event.xbutton.button);
  }
}

// The canvas in the upper part, the parameter list below it.
void EditorInstance::draw() {
  Display* d = display(m_display);
  const int canvasHeight = m_height * 3 / 5;
  std::fill(m_pixels.begin(), m_pixels.end(), 0x202028u);
  uint16_t cw = 0, ch = 0;
  const uint8_t* palette = nullptr;
  const uint8_t* pixels = nullptr;
  if (m_engine && m_engine->canvas(cw, ch, palette, pixels) && cw > 0 && ch > 0)
    drawScaledCanvas(m_pixels.data(), m_width, canvasHeight, cw, ch, palette, pixels);
  if (m_image)
    XPutImage(d, m_window, static_cast<GC>(m_gc), static_cast<XImage*>(m_image), 0, 0, 0, 0,
              static_cast<unsigned>(m_width), static_cast<unsigned>(m_height));
  if (m_engine) {
    char line[160];
    const int rows = (m_height - canvasHeight) / kRowHeight;
    for (int r = 0; r < rows; ++r) {
      const int32_t index = m_firstRow + r;
      const ParameterInfo* info = m_engine->parameterInfo(index);
      if (!info) break;
      float value = 0;
      m_engine->getParameter(index, value);
      char shown[64];
      info->toString(shown, value, sizeof shown);
      std::snprintf(line, sizeof line, "%3d %-32s %s", index, info->m_name ? info->m_name : "",
                    shown);
      XDrawString(d, m_window, static_cast<GC>(m_gc), 4, canvasHeight + (r + 1) * kRowHeight - 3,
                  line, static_cast<int>(std::strlen(line)));
    }
  }
  XFlush(d);
}

// Wheel scrolls the list; a click on a row steps its value by a tenth of the range (left half
// down, right half up) and tells the host about the edit.
void EditorInstance::click(int x, int y, int button) {
  if (!m_engine) return;
  const int canvasHeight = m_height * 3 / 5;
  if (button == 4 || button == 5) {
    m_firstRow = std::clamp(m_firstRow + (button == 5 ? 1 : -1), 0,
                            std::max(0, m_engine->engineParameterCount() - 1));
    draw();
    return;
  }
  if (y < canvasHeight || button != 1) return;
  const int32_t index = m_firstRow + (y - canvasHeight) / kRowHeight;
  const ParameterInfo* info = m_engine->parameterInfo(index);
  if (!info) return;
  float value = 0;
  m_engine->getParameter(index, value);
  const float step = (info->m_maximum - info->m_minimum) / 10.0f;
  value = std::clamp(value + (x < m_width / 2 ? -step : step), info->m_minimum, info->m_maximum);
  m_engine->callHost(TSE_HostBeginEdit, nullptr, nullptr, 0, index, 0, 0.0f);
  m_engine->setParameter(index, value);
  m_engine->callHost(TSE_HostParameterEdited, const_cast<ParameterInfo*>(info), nullptr, 0, index,
                     0, value);
  m_engine->callHost(TSE_HostEndEdit, nullptr, nullptr, 0, index, 0, 0.0f);
  draw();
}

}  // namespace morvane
