// The program binary itself under a private Xvfb: start-up with the engine's editor embedded,
// the File menu through a stub dialog program, quit, and the start-up failures.

#include "common/TestSupport.h"
#include "common/TestTiming.h"
#include "standalone/app/DropoutCheck.h"
#include "standalone/app/ProgramRun.h"
#include "standalone/app/SMFBuilder.h"
#include "standalone/app/XvfbSupport.h"

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tolvar {
namespace {

using namespace std::chrono_literals;
using testing::ProgramMachine;
using testing::readAll;

constexpr char kTitle[] = "Tolvarco kelvatone C64";

// The timeout grows in slow builds: a busy machine costs time, not a failure.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  return testing::waitUntil(done, timeout, 50ms);
}

// Runs a program from an argument vector and waits for it; its exit status, or -1.
int runTool(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A PulseAudio server with a null sink in a runtime folder of the test's own, and a recorder of
// the sink's monitor: what the program plays, as float samples.
class NullSink {
 public:
  NullSink() : m_env("XDG_RUNTIME_DIR", m_folder.path().c_str()) {
    chmod(m_folder.path().c_str(), 0700);
    m_server = spawn(
        {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "-L",
         "module-null-sink", "-L", "module-native-protocol-unix", "-L", "module-always-sink"},
        "/dev/null");
    const std::string socket = m_folder.path() + "/pulse/native";
    m_ready = waitFor([&] { return std::filesystem::exists(socket); }, 5s);
  }
  ~NullSink() {
    stopRecording();
    if (m_server > 0) {
      kill(m_server, SIGTERM);
      waitpid(m_server, nullptr, 0);
    }
  }
  bool ready() const { return m_ready; }
  void startRecording() {
    m_recorder = spawn({"parec", "-d", "null.monitor", "--format=float32le", "--rate=48000",
                        "--channels=2", "--raw"},
                       m_folder.file("monitor.raw"));
  }
  void stopRecording() {
    if (m_recorder <= 0) return;
    kill(m_recorder, SIGTERM);
    waitpid(m_recorder, nullptr, 0);
    m_recorder = -1;
  }
  std::vector<float> left() const {
    const std::string raw = readAll(m_folder.file("monitor.raw"));
    std::vector<float> samples(raw.size() / 8);
    for (size_t i = 0; i < samples.size(); ++i) std::memcpy(&samples[i], &raw[i * 8], 4);
    return samples;
  }

 private:
  pid_t spawn(std::vector<std::string> args, const std::string& output) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      const int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) dup2(fd, STDOUT_FILENO);
      const int quiet = open("/dev/null", O_WRONLY);
      if (quiet >= 0) dup2(quiet, STDERR_FILENO);
      setenv("HOME", m_folder.path().c_str(), 1);  // the server's cookie stays in here
      execvp(argv[0], argv.data());
      _exit(127);
    }
    return pid;
  }

  testing::ScratchFolder m_folder;
  testing::ScopedEnv m_env;
  pid_t m_server = -1;
  pid_t m_recorder = -1;
  bool m_ready = false;
};

struct WindowInfo {
  Window id = 0;
  XWindowAttributes attributes{};
};

// The program's windows come and go while the test looks at the tree: a window gone between
// listing and asking is not an error (Xlib's default handler would end the test process).
int ignoreGoneWindows(Display*, XErrorEvent* e) {
  if (e->error_code == BadWindow || e->error_code == BadDrawable) return 0;
  char text[256];
  XGetErrorText(e->display, e->error_code, text, sizeof text);
  ADD_FAILURE() << "X error: " << text;
  return 0;
}

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!server.running()) GTEST_SKIP() << "no X server";
    XSetErrorHandler(ignoreGoneWindows);
    display = XOpenDisplay(server.display().c_str());
    ASSERT_NE(display, nullptr);
    machine.installEngine(MORVANE_ENGINE_FILE, TOLVAR_LIBRARY_FILE, 700, 350);
    ASSERT_EQ(runTool({FACTORY_STATE_TOOL, MORVANE_ENGINE_FILE, machine.product(),
                       machine.product() + "/default.morvane"}),
              0);
  }
  void TearDown() override {
    if (display) XCloseDisplay(display);
  }

  // Starts the program in the test's machine; false when no process could be made.
  // The log carries the developer traces these tests follow, unless the caller says otherwise.
  [[nodiscard]] bool start(const std::vector<std::string>& arguments = {},
                           std::vector<std::string> environment = {}) {
    if (std::none_of(environment.begin(), environment.end(), [](const std::string& e) {
          return e.rfind("TOLVAR_LOG_TRACE=", 0) == 0;
        }))
      environment.push_back("TOLVAR_LOG_TRACE=1");
    return machine.start(PROGRAM_FILE, arguments, environment);
  }

  WindowInfo findTopLevel(const std::string& title = kTitle) {
    WindowInfo found;
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count))
      return found;
    for (unsigned i = 0; i < count && !found.id; ++i) {
      char* name = nullptr;
      if (XFetchName(display, children[i], &name) && name) {
        XWindowAttributes a{};
        if (std::string(name) == title && XGetWindowAttributes(display, children[i], &a) &&
            a.map_state == IsViewable)
          found = {children[i], a};
        XFree(name);
      }
    }
    if (children) XFree(children);
    return found;
  }

  // The child window of the host that carries the XEMBED information property.
  WindowInfo findEmbedded(Window host) {
    WindowInfo found;
    const Atom info = XInternAtom(display, "_XEMBED_INFO", True);
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (info == None || !XQueryTree(display, host, &root, &parent, &children, &count)) return found;
    for (unsigned i = 0; i < count && !found.id; ++i) {
      Atom type = None;
      int format = 0;
      unsigned long items = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(display, children[i], info, 0, 2, False, AnyPropertyType, &type,
                             &format, &items, &after, &data) == Success &&
          type != None && items == 2) {
        XWindowAttributes a{};
        if (XGetWindowAttributes(display, children[i], &a)) found = {children[i], a};
      }
      if (data) XFree(data);
    }
    if (children) XFree(children);
    return found;
  }

  WindowInfo waitForWindow() {
    WindowInfo w;
    waitFor(
        [&] {
          w = findTopLevel();
          return w.id != 0 || !machine.running();
        },
        30s);
    return w;
  }

  void closeFromWindowManager(Window w) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    XSendEvent(display, w, False, NoEventMask, &ev);
    XFlush(display);
  }

  // Keys to the program's window through XTest; false when xdotool is missing.
  bool keys(Window w, const std::vector<std::string>& names) {
    if (runTool({"xdotool", "windowfocus", "--sync", std::to_string(w)}) != 0) return false;
    for (const std::string& k : names) {
      if (runTool({"xdotool", "key", k}) != 0) return false;
      std::this_thread::sleep_for(300ms);
    }
    return true;
  }

  int finish() {
    int status = -1;
    EXPECT_TRUE(machine.wait(status, testing::scaled(30s))) << "the program did not end";
    return status;
  }

  testing::Xvfb server;
  Display* display = nullptr;
  ProgramMachine machine;
};

// The text as a regular expression that matches it alone.
std::string literal(const std::string& text) {
  return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

bool endsWithCloseMark(const std::string& log) {
  std::string t = log;
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
  return !t.empty() && t.back() == '@';
}

TEST_F(ProgramTest, StartsWithTheEditorEmbeddedAndQuitsOnWindowManagerClose) {
  ASSERT_TRUE(start());
  WindowInfo host = waitForWindow();
  ASSERT_NE(host.id, 0u) << machine.standardError();
  // Mapped first, then given its place and size.
  waitFor(
      [&] {
        host = findTopLevel();
        const XWindowAttributes& a = host.attributes;
        return a.width == 700 && a.height == 375 && a.x == 50 && a.y == 50;
      },
      10s);
  EXPECT_EQ(host.attributes.width, 700);
  EXPECT_EQ(host.attributes.height, 375);
  EXPECT_EQ(host.attributes.x, 50);
  EXPECT_EQ(host.attributes.y, 50);
  WindowInfo editor;
  ASSERT_TRUE(waitFor(
      [&] {
        editor = findEmbedded(host.id);
        return editor.id != 0 && editor.attributes.y == 25;
      },
      10s));
  EXPECT_EQ(editor.attributes.x, 0);
  EXPECT_EQ(editor.attributes.y, 25);
  EXPECT_EQ(editor.attributes.width, 700);
  EXPECT_EQ(editor.attributes.height, 350);
  EXPECT_EQ(editor.attributes.map_state, IsViewable);
  // TOLVAR_SCREENSHOT=<file> keeps a picture of the running window (X window dump) to look at.
  if (const char* shot = std::getenv("TOLVAR_SCREENSHOT"); shot && *shot) {
    std::this_thread::sleep_for(500ms);  // let the editor draw
    const std::string id = std::to_string(host.id);
    char* argv[] = {const_cast<char*>("xwd"),
                    const_cast<char*>("-display"),
                    const_cast<char*>(server.display().c_str()),
                    const_cast<char*>("-id"),
                    const_cast<char*>(id.c_str()),
                    const_cast<char*>("-out"),
                    const_cast<char*>(shot),
                    nullptr};
    pid_t pid = -1;
    if (posix_spawnp(&pid, "xwd", nullptr, nullptr, argv, environ) == 0) waitpid(pid, nullptr, 0);
  }

  closeFromWindowManager(host.id);
  EXPECT_EQ(finish(), 0) << machine.standardError();

  // Quit saved the device choices and shut the host layer down; the log is closed cleanly.
  const std::string config = machine.userConfig();
  for (const char* key : {"\"audiodevice\"", "\"audiodeviceapi\"", "\"audiodevicestereopair\"",
                          "\"samplerate\"", "\"buffersize\"", "\"nbmididevice\"", "\"firstUse\":0"})
    EXPECT_NE(config.find(key), std::string::npos) << key << " in " << config;
  const std::string log = machine.logText();
  EXPECT_NE(log.find("TE_ENGINE_INSTRUMENT_GUI_SHOW"), std::string::npos);
  EXPECT_NE(log.find("TE_ENGINE_SHUTDOWN"), std::string::npos);
  EXPECT_TRUE(endsWithCloseMark(log)) << log.substr(log.size() > 300 ? log.size() - 300 : 0);
  // The first-use notice went through the dialog program.
  EXPECT_NE(machine.dialogArguments().find("This is the first time you are running"),
            std::string::npos);
  // The factory default state of the product folder was restored.
  EXPECT_NE(log.find("no user default.morvane found"), std::string::npos);
  EXPECT_NE(log.find("TE_ENGINE_APP_ARGUMENTS_GET"), std::string::npos);
}

TEST_F(ProgramTest, FileMenuSavesAndOpensStateFilesThroughTheDialogProgram) {
  ASSERT_TRUE(start());
  const WindowInfo host = waitForWindow();
  ASSERT_NE(host.id, 0u) << machine.standardError();
  const std::string saved = machine.file("saved.morvane");
  machine.choose(saved);
  // F10 opens the menu bar on "Application"; "File" is to its right.
  if (!keys(host.id, {"F10", "Right", "Down", "Down", "Return"}))
    GTEST_SKIP() << "xdotool is not installed";
  ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(saved); }, 10s))
      << machine.dialogArguments();
  const std::string bytes = readAll(saved);
  ASSERT_GE(bytes.size(), 16u);
  EXPECT_EQ(bytes.substr(0, 4), "MVN1");
  const std::string arguments = machine.dialogArguments();
  EXPECT_NE(arguments.find("--file-selection\n--save\n--confirm-overwrite\n"), std::string::npos)
      << arguments;

  // "Save as default": the user default in the application-support folder, no dialog.
  const std::string userDefault = machine.appSupport() + "/default.morvane";
  ASSERT_TRUE(keys(host.id, {"F10", "Right", "Down", "Down", "Down", "Return"}));
  ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(userDefault); }, 10s));
  EXPECT_EQ(readAll(userDefault), bytes);

  // "Open...": the chosen file is restored; the dialog opens in the folder used last.
  const std::string other = machine.file("other.morvane");
  std::filesystem::copy_file(saved, other);
  machine.choose(other);
  ASSERT_TRUE(keys(host.id, {"F10", "Right", "Down", "Return"}));
  ASSERT_TRUE(waitFor(
      [&] {
        return machine.logText().find("TE_ENGINE_INSTRUMENT_CHUNK_LOAD") != std::string::npos;
      },
      10s))
      << machine.dialogArguments();
  const std::string openArguments = machine.dialogArguments().substr(arguments.size());
  EXPECT_EQ(openArguments.find("--save"), std::string::npos) << openArguments;
  EXPECT_NE(openArguments.find("--filename=" + std::filesystem::path(saved).parent_path().string()),
            std::string::npos)
      << openArguments;

  ASSERT_TRUE(keys(host.id, {"ctrl+q"}));
  EXPECT_EQ(finish(), 0) << machine.standardError();
  EXPECT_TRUE(endsWithCloseMark(machine.logText()));
}

size_t countLines(const std::string& log, const std::string& text) {
  size_t n = 0;
  for (size_t at = log.find(":" + text + "\n"); at != std::string::npos;
       at = log.find(":" + text + "\n", at + 1))
    ++n;
  return n;
}

// Application > Preferences stops audio while its dialog is open and starts it again when it
// closes; Application > About shows the box with the program's name.
TEST_F(ProgramTest, PreferencesAndAboutOpenFromTheApplicationMenu) {
  NullSink sink;
  if (!sink.ready()) GTEST_SKIP() << "pulseaudio did not start";
  ASSERT_TRUE(start());
  const WindowInfo host = waitForWindow();
  ASSERT_NE(host.id, 0u) << machine.standardError();
  if (!keys(host.id, {"F10", "Down", "Down", "Return"})) GTEST_SKIP() << "xdotool is not installed";
  WindowInfo dialog;
  ASSERT_TRUE(
      waitFor([&] { return (dialog = findTopLevel("Audio/MIDI Preferences")).id != 0; }, 10s));
  EXPECT_EQ(countLines(machine.logText(), "TE_ENGINE_AUDIO_STOP"), 1u);
  ASSERT_TRUE(keys(dialog.id, {"Escape"}));
  ASSERT_TRUE(waitFor([&] { return findTopLevel("Audio/MIDI Preferences").id == 0; }, 10s));
  ASSERT_TRUE(
      waitFor([&] { return countLines(machine.logText(), "TE_ENGINE_AUDIO_START") == 2; }, 10s));

  ASSERT_TRUE(keys(host.id, {"F10", "Down", "Return"}));
  WindowInfo about;
  ASSERT_TRUE(waitFor([&] { return (about = findTopLevel("About kelvatone C64")).id != 0; }, 10s));
  ASSERT_TRUE(keys(about.id, {"Escape"}));
  ASSERT_TRUE(waitFor([&] { return findTopLevel("About kelvatone C64").id == 0; }, 10s));

  closeFromWindowManager(host.id);
  EXPECT_EQ(finish(), 0) << machine.standardError();
  EXPECT_TRUE(endsWithCloseMark(machine.logText()));
}

TEST_F(ProgramTest, BoundedRunQuitsByItselfAndFileArgumentGoesToTheEngine) {
  // A PSID header that declares no songs: the instrument refuses it.
  const std::string tune = machine.file("tune.sid");
  std::ofstream(tune) << "PSID" + std::string("\x00\x02\x00\x7C", 4) + std::string(0x7C + 20, '\0');
  const auto begin = std::chrono::steady_clock::now();
  ASSERT_TRUE(start({tune}, {"TOLVAR_RUN_SECONDS=2"}));
  EXPECT_EQ(finish(), 0) << machine.standardError();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, testing::scaled(20s));
  const std::string log = machine.logText();
  EXPECT_TRUE(endsWithCloseMark(log));
  EXPECT_NE(log.find("TE_ENGINE_SHUTDOWN"), std::string::npos);
  // A file that is not a state file goes to the engine instead of any default state.
  EXPECT_NE(log.find("TE_ENGINE_APP_ARGUMENTS_GET"), std::string::npos);
  EXPECT_EQ(log.find("no user default.morvane found"), std::string::npos);
  EXPECT_EQ(machine.standardError().find("can not open files"), std::string::npos);
  // The instrument's refusal, shown in its window, is in the log too, with its reason.
  EXPECT_TRUE(std::regex_search(
      log, std::regex("\nE:[^\n]*cannot play " + literal(tune) + ": SID tune refused: no songs")))
      << log;
}

TEST_F(ProgramTest, BadRunSecondsIsIgnoredWithAMessage) {
  ASSERT_TRUE(start({}, {"TOLVAR_RUN_SECONDS=soon"}));
  const WindowInfo host = waitForWindow();
  ASSERT_NE(host.id, 0u);
  EXPECT_NE(machine.standardError().find("TOLVAR_RUN_SECONDS ignored"), std::string::npos);
  closeFromWindowManager(host.id);
  EXPECT_EQ(finish(), 0) << machine.standardError();
}

TEST_F(ProgramTest, AnotherGDKBackendIsReplacedByX11) {
  ASSERT_TRUE(start({}, {"GDK_BACKEND=wayland", "TOLVAR_RUN_SECONDS=3"}));
  EXPECT_NE(waitForWindow().id, 0u) << machine.standardError();
  EXPECT_EQ(finish(), 0) << machine.standardError();
}

// Start-up failures end the program at once with status 1 and one line on standard error that
// names the reason; the log keeps the error and lacks its clean-close mark.
TEST_F(ProgramTest, FatalStartupFailuresExitNonZeroWithOneLineReason) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string reason;
    std::vector<std::string> environment = {};
  };
  const Case cases[] = {
      {"no display",
       [] {},
       "kelvatone C64: cannot open the X display \"\" \\(is DISPLAY set\\?\\)",
       {"DISPLAY="}},
      {"engine not installed", [&] { machine.removeSystemSection("Tolvar/Morvane"); },
       "kelvatone C64: no engine \"path\" in the system configuration " +
           literal(machine.systemRoot()) +
           "/Tolvar/Morvane/.config \\(engine not installed\\?\\)"},
      {"no product folder", [&] { machine.removeSystemSection("Tolvar/kelvatone C64"); },
       "kelvatone C64: no \"base_dir\" in the system configuration "},
      {"engine library missing", [&] { machine.setEnginePath(machine.root() + "/gone.so"); },
       "kelvatone C64: Can't load engine from : [^\n]*/gone.so dlerror\\(\\):[^\n]+"},
      {"product folder overlong", [&] { machine.setBaseDir("/" + std::string(2100, 'p')); },
       "kelvatone C64: base_dir too long: 2101 bytes, at most 2047"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    machine.installEngine(MORVANE_ENGINE_FILE, TOLVAR_LIBRARY_FILE, 700, 350);
    c.arrange();
    ASSERT_TRUE(start({}, c.environment));
    EXPECT_EQ(finish(), 1);
    std::string ours;
    const std::string err = machine.standardError();
    size_t lines = 0;
    for (size_t at = 0; (at = err.find("kelvatone C64: ", at)) != std::string::npos; ++at) {
      if (at != 0 && err[at - 1] != '\n') continue;
      ++lines;
      ours = err.substr(at, err.find('\n', at) - at);
    }
    EXPECT_EQ(lines, 1u) << err;
    EXPECT_TRUE(std::regex_search(ours, std::regex(c.reason))) << ours;
    const std::string log = machine.logText();
    EXPECT_NE(log.find("E:"), std::string::npos);
    EXPECT_FALSE(endsWithCloseMark(log));
    EXPECT_EQ(findTopLevel().id, 0u);
  }
}

// What the sink heard in the stretch of 2.2 s from `from` (where the sound began, or later).
struct Heard {
  size_t stray = 0;
  double rms = 0;
  double peak = 0;
  bool clean() const { return stray < 6 && rms > 0.02 && std::fabs(peak - 440.0) <= 2.0; }
};
// Reads 2.2 s from `from`: nothing past the end.
Heard listen(const std::vector<float>& all, size_t from) {
  Heard heard;
  if (from + 9600 + 96000 + 2 > all.size()) return heard;
  // No stray samples: the filtered triangle's second difference stays under 0.006; a stale
  // sample of a starved stream jumps by a good part of its range. A loaded machine may cost one
  // glitch now and then.
  for (size_t i = from + 9600; i < from + 9600 + 96000; ++i)
    heard.stray += std::fabs(all[i - 1] - 2 * all[i] + all[i + 1]) > 0.03f;
  // Half a second from 0.2 s on; the strongest partial between 200 and 1000 Hz, in 2 Hz steps.
  std::vector<double> part(all.begin() + from + 9600, all.begin() + from + 33600);
  double mean = 0;
  for (double v : part) mean += v;
  mean /= part.size();
  double power = 0;
  for (double& v : part) {
    v -= mean;
    power += v * v;
  }
  const auto magnitude = [&](double hz) {
    const double c = 2 * std::cos(2 * M_PI * hz / 48000.0);
    double s1 = 0, s2 = 0;
    for (double v : part) {
      const double s0 = v + c * s1 - s2;
      s2 = s1;
      s1 = s0;
    }
    return s1 * s1 + s2 * s2 - c * s1 * s2;
  };
  double peakValue = -1;
  for (double hz = 200; hz <= 1000; hz += 2)
    if (const double m = magnitude(hz); m > peakValue) heard.peak = hz, peakValue = m;
  heard.rms = std::sqrt(power / part.size());
  return heard;
}

// The whole program: a register log named on the command line plays through the first audio
// device (here PulseAudio's through ALSA) and reaches the sink as a 440 Hz tone.
TEST_F(ProgramTest, PlaysAFileArgumentThroughTheFirstAudioDevice) {
  NullSink sink;
  if (!sink.ready()) GTEST_SKIP() << "pulseaudio did not start";
  const long freq = std::lround(440.0 * 16777216.0 / 985248.0);
  char text[1024];
  std::snprintf(text, sizeof text,
                "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<VGM version=\"1\">\n<Chip id=\"0\" "
                "type=\"SID\" clock=\"985248\" rate=\"44100\">\n<W hr=\"18\" hv=\"0F\" />\n<W "
                "hr=\"05\" hv=\"00\" />\n<W hr=\"06\" hv=\"F0\" />\n<W hr=\"00\" hv=\"%02lX\" />\n"
                "<W hr=\"01\" hv=\"%02lX\" />\n<W hr=\"04\" hv=\"11\" />\n<D dt=\"882000\" />\n"
                "<D dt=\"882000\" />\n<D dt=\"882000\" />\n<D dt=\"882000\" />\n"
                "<D dt=\"882000\" />\n<D dt=\"882000\" />\n<D dt=\"882000\" />\n"
                "<D dt=\"882000\" />\n"
                "</Chip>\n</VGM>\n",
                freq & 0xFF, freq >> 8);
  const std::string tone = machine.file("tone.vgmx");
  std::ofstream(tone) << text;
  sink.startRecording();
  // The whole stretch measured (11 s from a fifth of a second after the sound began) must be
  // free of drop-outs: a glitch now and then is forgiven, a starved moment is not. A loaded
  // machine may be slow to start the stream: the wait for the sound has a long deadline.
  ASSERT_TRUE(start({tone}));
  const WindowInfo host = waitForWindow();
  ASSERT_NE(host.id, 0u) << machine.standardError();
  testing::DropoutCheck check;
  check.settleSeconds = 0.2;
  check.jump = 0.03f;
  testing::Heard whole;
  size_t samples = 0;
  const auto hear = [&] {
    std::vector<float> all = sink.left();
    samples = all.size();
    whole = testing::listenForDropouts(all, check);
    return all;
  };
  testing::waitUntil([&] { return hear(), whole.complete; }, 120s, 500ms);
  closeFromWindowManager(host.id);
  EXPECT_EQ(finish(), 0) << machine.standardError();
  sink.stopRecording();
  // Judged on the finished recording: a file read while the recorder appends to it may end in a
  // page not yet filled, which would stand still like a drop-out.
  const std::vector<float> all = hear();
  EXPECT_NE(machine.logText().find("TE_ENGINE_AUDIO_START"), std::string::npos);
  EXPECT_TRUE(endsWithCloseMark(machine.logText()));
  // Quit remembered the device that played and its format.
  const std::string config = machine.userConfig();
  EXPECT_EQ(config.find("\"audiodevice\":\"\""), std::string::npos) << config;
  EXPECT_NE(config.find("\"samplerate\":48000"), std::string::npos) << config;
  EXPECT_NE(config.find("\"buffersize\":512"), std::string::npos) << config;

  ASSERT_TRUE(whole.started) << "nothing reached the sink in " << samples << " samples";
  ASSERT_TRUE(whole.complete) << "the sound stopped after " << samples << " samples";
  // Real time is measured in the normal build: a sanitized one runs several times slower.
  if (!testing::kSanitizedBuild) {
    EXPECT_EQ(whole.gaps, 0u) << "drop-outs, the longest " << whole.longestGapSeconds
                              << " s, ending at sample " << whole.longestGapEnd << " ("
                              << whole.start << " began the sound), between samples "
                              << whole.from << " and " << whole.to;
    EXPECT_LT(whole.stray, 6u) << "between samples " << whole.from << " and " << whole.to;
  }
  const Heard heard = listen(all, whole.start);
  EXPECT_GT(heard.rms, 0.02) << "from sample " << whole.start;
  EXPECT_NEAR(heard.peak, 440.0, 2.0) << "from sample " << whole.start;
}

// A standard MIDI file on the command line plays its notes through the program's MIDI file
// player and the instrument's default sound: A4 held, heard at 440 Hz.
TEST_F(ProgramTest, PlaysAMIDIFileArgumentsNotes) {
  NullSink sink;
  if (!sink.ready()) GTEST_SKIP() << "pulseaudio did not start";
  smf::Track track;
  track.event(0, {0x90, 69, 110}).event(96 * 60, {0x80, 69, 0}).end();  // 30 s at 120 bpm
  const std::string song = machine.file("song.mid");
  smf::write(song, smf::file(0, 96, {track}));
  sink.startRecording();
  ASSERT_TRUE(start({song}));
  const WindowInfo host = waitForWindow();
  ASSERT_NE(host.id, 0u) << machine.standardError();
  testing::DropoutCheck check;
  check.settleSeconds = 0.3;
  check.windowSeconds = 2.5;  // as much as the pitch measurement reads
  testing::Heard whole;
  std::vector<float> all;
  const auto hear = [&] {
    all = sink.left();
    whole = testing::listenForDropouts(all, check);
  };
  testing::waitUntil([&] { return hear(), whole.started; }, 60s, 500ms);
  if (whole.started) testing::waitUntil([&] { return hear(), whole.complete; }, 20s, 500ms);
  closeFromWindowManager(host.id);
  EXPECT_EQ(finish(), 0) << machine.standardError();
  sink.stopRecording();
  const std::string log = machine.logText();
  EXPECT_NE(log.find("playing MIDI file " + song), std::string::npos) << log;
  ASSERT_TRUE(whole.complete) << "nothing, or too little, reached the sink: " << all.size();
  const Heard heard = listen(all, whole.start + 4800);
  EXPECT_GT(heard.rms, 0.01);
  EXPECT_NEAR(heard.peak, 440.0, 2.0);
}

// Files on the command line that cannot be used: one box each, as File > Open... shows it, and
// one error line in the log naming the file; the program starts with its default state.
TEST_F(ProgramTest, UnusableFileArgumentsShowOneBoxAndOneLogLineEach) {
  const std::string pipe = machine.file("pipe.sid");
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  const std::string damaged = machine.file("damaged.morvane");
  std::ofstream(damaged) << "not a state at all";
  for (const std::string& file : {machine.file("gone.morvane"), pipe, damaged}) {
    SCOPED_TRACE(file);
    const size_t shownBefore = machine.dialogArguments().size();
    ASSERT_TRUE(start({file}, {"TOLVAR_RUN_SECONDS=3"}));
    EXPECT_EQ(finish(), 0) << machine.standardError();
    waitFor([&] { return machine.dialogArguments().find(file, shownBefore) != std::string::npos; },
            10s);
    // Boxes of other matters (no audio device here) may come and go; this file gets one.
    const std::string shown = machine.dialogArguments().substr(shownBefore);
    size_t boxes = 0;
    for (size_t at = shown.find("--text="); at != std::string::npos;) {
      const size_t next = shown.find("--text=", at + 1);
      boxes += shown.substr(at, next - at).find(file) != std::string::npos;
      at = next;
    }
    EXPECT_EQ(boxes, 1u) << shown;
    EXPECT_NE(shown.find(file), std::string::npos) << shown;
    EXPECT_EQ(shown.find("first time"), std::string::npos) << shown;
    size_t errors = 0;
    std::istringstream lines(machine.logText());
    for (std::string line; std::getline(lines, line);)
      errors += line.rfind("E:", 0) == 0 && line.find(file) != std::string::npos;
    EXPECT_EQ(errors, 1u) << machine.logText();
    EXPECT_NE(machine.logText().find("state restored from " + machine.product()),
              std::string::npos);
  }
}

// A second start while the program runs, here one that fails for want of a display, leaves the
// running program's log alone: it stays readable text, holds its own lines to the end, and is
// not copied aside. The second program logs to a file of its own.
TEST_F(ProgramTest, ASecondStartLeavesTheRunningProgramsLogWhole) {
  ASSERT_TRUE(start());
  const WindowInfo host = waitForWindow();
  ASSERT_NE(host.id, 0u) << machine.standardError();
  ProgramMachine second;
  ASSERT_TRUE(second.start(PROGRAM_FILE, {},
                           {"HOME=" + machine.home(), "DISPLAY=",
                            "TOLVAR_TEST_SYSTEM_ROOT=" + machine.systemRoot()}));
  int status = -1;
  ASSERT_TRUE(second.wait(status, testing::scaled(30s)));
  EXPECT_EQ(status, 1);
  closeFromWindowManager(host.id);
  EXPECT_EQ(finish(), 0) << machine.standardError();
  const std::string log = machine.logText();
  EXPECT_EQ(log.find('\0'), std::string::npos) << "NUL bytes in the running program's log";
  EXPECT_NE(log.find("TE_ENGINE_INSTRUMENT_GUI_SHOW"), std::string::npos);
  EXPECT_NE(log.find("TE_ENGINE_SHUTDOWN"), std::string::npos);
  EXPECT_EQ(log.find("cannot open the X display"), std::string::npos);
  EXPECT_TRUE(endsWithCloseMark(log));
  for (const auto& e : std::filesystem::directory_iterator(machine.appSupport()))
    EXPECT_EQ(e.path().filename().string().find("Standalone.log_"), std::string::npos)
        << e.path();
  const std::string other = readAll(machine.appSupport() + "/kelvatone C64 Standalone 2.log");
  EXPECT_NE(other.find("E:"), std::string::npos) << other;
}

// The everyday log says what the user needs: the medium that played and the device it played
// on, with no developer traces (locks, pointers, request counters, every engine command).
TEST_F(ProgramTest, TheEverydayLogNamesTheMediumAndTheDevice) {
  NullSink sink;
  if (!sink.ready()) GTEST_SKIP() << "pulseaudio did not start";
  const std::string tone = machine.file("tone.vgmx");
  std::ofstream(tone) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<VGM version=\"1\">\n"
                         "<Chip id=\"0\" type=\"SID\" clock=\"985248\" rate=\"44100\">\n"
                         "<W hr=\"18\" hv=\"0F\" />\n<D dt=\"441000\" />\n</Chip>\n</VGM>\n";
  ASSERT_TRUE(start({tone}, {"TOLVAR_RUN_SECONDS=4", "TOLVAR_LOG_TRACE="}));
  EXPECT_EQ(finish(), 0) << machine.standardError();
  const std::string log = machine.logText();
  EXPECT_NE(log.find(":playing " + tone + "\n"), std::string::npos) << log;
  EXPECT_TRUE(std::regex_search(log, std::regex(":sound plays on [^\n]+ at 48000 Hz")))
      << log;
  for (const char* trace : {"PSR LOCK", "playReq", "stopReq", "Instance::", ":TE_ENGINE_"})
    EXPECT_EQ(log.find(trace), std::string::npos) << trace;
  EXPECT_TRUE(endsWithCloseMark(log));
}

// Without a sound card or audio server, listing the devices makes ALSA and JACK complain about
// every card and server that is missing; none of that reaches the program's output.
TEST_F(ProgramTest, AudioLibrariesAddNoNoiseToTheOutput) {
  const std::string runtime = machine.file("runtime");
  std::filesystem::create_directories(runtime);
  ASSERT_TRUE(start({}, {"TOLVAR_RUN_SECONDS=2", "XDG_RUNTIME_DIR=" + runtime}));
  EXPECT_EQ(finish(), 0) << machine.standardError();
  EXPECT_NE(machine.logText().find("Passed Pa_Initialize()"), std::string::npos);
  const std::regex noise("^(ALSA lib |Cannot connect to server|jack server is not running|Jack)");
  std::string noisy;
  for (const std::string& text : {machine.standardOutput(), machine.standardError()}) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
      if (std::regex_search(line, noise)) noisy += line + "\n";
  }
  EXPECT_EQ(noisy, "");
}

}  // namespace
}  // namespace tolvar
