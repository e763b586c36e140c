#include "wayland/headless_mutter.h"

#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "wayland/socket_ready.h"

namespace testing_support {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kControl = "org.quorvane.PortalStandin";

std::string make_temp_dir() {
  std::string pattern = (fs::temp_directory_path() / "qrs-gnome-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  ::chmod(pattern.c_str(), 0755);
  return pattern;
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
  ::chmod(path.c_str(), 0644);
}

// The session bus of a desktop session, less service activation (an activated service would be
// the bus's child and outlive it) and open to every user, so that a stub running as root in CI
// reaches a bus that runs as nobody. EXTERNAL authentication still names each peer's user.
std::string bus_config(const std::string& runtime_dir) {
  return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n"
         "  <type>session</type>\n"
         "  <listen>unix:path=" +
         runtime_dir +
         "/bus</listen>\n"
         "  <auth>EXTERNAL</auth>\n"
         "  <policy context=\"default\">\n"
         "    <allow user=\"*\"/>\n"
         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
         "    <allow eavesdrop=\"true\"/>\n"
         "    <allow own=\"*\"/>\n"
         "  </policy>\n"
         "</busconfig>\n";
}

}  // namespace

HeadlessMutter::HeadlessMutter(Options options)
    : options_(std::move(options)), dir_(make_temp_dir()) {
  runtime_dir_ = dir_ + "/runtime";
  const std::string home = dir_ + "/home";
  for (const auto& d : {runtime_dir_, home, home + "/.config", home + "/.config/glib-2.0",
                        home + "/.config/glib-2.0/settings"}) {
    fs::create_directory(d);
  }
  ::chmod(runtime_dir_.c_str(), 0700);
  as_nobody_ = ::geteuid() == 0;
  if (as_nobody_) {
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) throw std::runtime_error("no user nobody");
    uid_ = nobody->pw_uid;
    gid_ = nobody->pw_gid;
  }
  write_file(dir_ + "/bus.conf", bus_config(runtime_dir_));
  // GSettings from a key file of this session's own, so that the user's settings do not leak in.
  write_file(home + "/.config/glib-2.0/settings/keyfile", "");
  // A copy the unprivileged user can read wherever the source tree lives.
  fs::copy_file(PORTAL_STANDIN_SCRIPT, dir_ + "/portal_standin.py");
  ::chmod((dir_ + "/portal_standin.py").c_str(), 0644);
  if (as_nobody_) {
    for (const auto& entry : fs::recursive_directory_iterator(dir_)) {
      (void)::lchown(entry.path().c_str(), uid_, gid_);
    }
  }

  const auto deadline = std::chrono::steady_clock::now() + 20s;
  auto fail = [&](const std::string& what) {
    throw std::runtime_error("headless mutter: " + what + "\n" + logs());
  };
  auto wait_for = [&](const std::function<bool()>& ready, Process& process,
                      const std::string& what) {
    while (!ready()) {
      if (std::chrono::steady_clock::now() >= deadline || process.wait(0ms).has_value()) {
        fail(what + " did not come up");
      }
      std::this_thread::sleep_for(10ms);
    }
  };

  bus_ = spawn({"/usr/bin/dbus-daemon", "--config-file=" + dir_ + "/bus.conf", "--nofork",
                "--print-address=1"});
  wait_for([&] { return accepts_connections(runtime_dir_ + "/bus"); }, *bus_, "the bus");

  pipewire_ = spawn({"/usr/bin/pipewire"});
  wait_for([&] { return accepts_connections(runtime_dir_ + "/pipewire-0"); }, *pipewire_,
           "PipeWire");

  std::vector<std::string> mutter{
      "/usr/bin/mutter",   "--headless", "--wayland",         "--wayland-display=wayland-0",
      "--virtual-monitor", "1280x720",   "--virtual-monitor", "1024x768"};
  if (!options_.xwayland) mutter.push_back("--no-x11");
  // A window mapped while its map animation runs (a quarter of a second, scaled up from half
  // its size) reports the pointer through that scale: a pointer that stays put keeps the position
  // it entered at (measured: 560, 340 on a 1280 x 720 window for the point 600, 350).
  mutter_ = spawn(mutter, {"MUTTER_DEBUG_DISABLE_ANIMATIONS=1"});
  wait_for([&] { return accepts_connections(socket_path()); }, *mutter_, "mutter");
  if (options_.xwayland) {
    static const std::regex public_display("Using public X11 display (:[0-9]+)");
    std::smatch match;
    wait_for(
        [&] {
          const std::string log = mutter_->err();
          if (!std::regex_search(log, match, public_display)) return false;
          x_display_ = match[1];
          return true;
        },
        *mutter_, "Xwayland");
    for (const auto& entry : fs::directory_iterator(runtime_dir_)) {
      if (entry.path().filename().string().starts_with(".mutter-Xwaylandauth.")) {
        x_authority_ = entry.path().string();
      }
    }
    if (x_authority_.empty()) fail("Xwayland has no authority file");
  }

  std::vector<std::string> portal{"/usr/bin/python3", dir_ + "/portal_standin.py",
                                  "--version",        std::to_string(options_.portal_version),
                                  "--start-delay-ms", std::to_string(options_.start_delay.count())};
  if (options_.refuse) portal.push_back("--refuse");
  if (!options_.interaction) portal.push_back("--no-interaction");
  if (options_.silent_stream_loss) portal.push_back("--silent-stream-loss");
  portal_ = spawn(portal);
  wait_for([&] { return portal_->out().starts_with("ready\n"); }, *portal_, "the portal stand-in");
}

HeadlessMutter::~HeadlessMutter() {
  // mutter removes its X11 lock file and socket when it ends on SIGTERM; SIGKILL would leave them.
  portal_.reset();
  if (mutter_) {
    mutter_->signal(SIGTERM);
    (void)mutter_->wait(5s);
  }
  mutter_.reset();
  pipewire_.reset();
  bus_.reset();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::unique_ptr<Process> HeadlessMutter::spawn(const std::vector<std::string>& command,
                                               const std::vector<std::string>& env) const {
  // setpriv sets the parent-death signal after it changed the user (a change of user clears it).
  std::vector<std::string> args;
  if (as_nobody_) {
    args = {"--reuid=" + std::to_string(uid_), "--regid=" + std::to_string(gid_), "--clear-groups"};
  }
  args.insert(args.end(), {"--pdeathsig", "KILL", "--", "/usr/bin/env", "-i",
                           "XDG_RUNTIME_DIR=" + runtime_dir_, "HOME=" + dir_ + "/home",
                           "PATH=/usr/bin:/bin", "DBUS_SESSION_BUS_ADDRESS=" + bus_address(),
                           "GSETTINGS_BACKEND=keyfile", "XDG_CURRENT_DESKTOP=GNOME"});
  args.insert(args.end(), env.begin(), env.end());
  args.insert(args.end(), command.begin(), command.end());
  return Process::spawn("/usr/bin/setpriv", args);
}

EnvChanges HeadlessMutter::env() const {
  EnvChanges changes{{"XDG_RUNTIME_DIR", runtime_dir_},
                     {"WAYLAND_DISPLAY", "wayland-0"},
                     {"DBUS_SESSION_BUS_ADDRESS", bus_address()},
                     {"XDG_SESSION_TYPE", "wayland"},
                     {"XDG_CURRENT_DESKTOP", "GNOME"},
                     {"DISPLAY", std::nullopt},
                     {"XAUTHORITY", std::nullopt}};
  if (!x_display_.empty()) {
    changes["DISPLAY"] = x_display_;
    changes["XAUTHORITY"] = x_authority_;
  }
  return changes;
}

void HeadlessMutter::arrange_monitors(const WaylandObserver::Layout& layout) const {
  std::vector<std::string> places{ARRANGE_MONITORS_SCRIPT};
  for (const auto& [connector, place] : layout) {
    places.push_back(connector + ":" + std::to_string(place[0]) + ":" + std::to_string(place[1]));
  }
  const RunResult result =
      run("/usr/bin/python3", places, {{"DBUS_SESSION_BUS_ADDRESS", bus_address()}}, 10s);
  if (result.status != 0) {
    throw std::runtime_error("mutter did not take the monitors' places: " + result.err);
  }
}

std::string HeadlessMutter::control(const std::string& method,
                                    const std::vector<std::string>& args) const {
  std::vector<std::string> command{
      "--address=" + bus_address(),  "call",   "org.freedesktop.portal.Desktop",
      "/org/quorvane/PortalStandin", kControl, method};
  command.insert(command.end(), args.begin(), args.end());
  const RunResult result = run("/usr/bin/busctl", command, {}, 10s);
  if (result.status != 0) {
    throw std::runtime_error("portal stand-in " + method + " failed: " + result.err);
  }
  return result.out;
}

void HeadlessMutter::refuse_consent(bool refuse) {
  (void)control("SetRefuse", {"b", refuse ? "true" : "false"});
}

void HeadlessMutter::set_start_delay(std::chrono::milliseconds delay) {
  (void)control("SetStartDelay", {"u", std::to_string(delay.count())});
}

void HeadlessMutter::allow_interaction(bool allowed) {
  (void)control("SetInteraction", {"b", allowed ? "true" : "false"});
}

void HeadlessMutter::answer_start(bool answers) {
  (void)control("SetStartAnswers", {"b", answers ? "true" : "false"});
}

void HeadlessMutter::drop_streams_silently(bool silent) {
  (void)control("SetSilentStreamLoss", {"b", silent ? "true" : "false"});
}

std::string HeadlessMutter::keep_grant(unsigned devices) {
  std::istringstream reply(control("KeepGrant", {"u", std::to_string(devices)}));  // s "abc"
  std::string type;
  std::string token;
  reply >> type >> token;
  return token.size() >= 2 ? token.substr(1, token.size() - 2) : token;
}

unsigned HeadlessMutter::control_count(const std::string& method) {
  std::istringstream reply(control(method));  // "u 1"
  std::string type;
  unsigned count = 0;
  reply >> type >> count;
  return count;
}

unsigned HeadlessMutter::drop_streams() { return control_count("DropStreams"); }

unsigned HeadlessMutter::revoke() { return control_count("Revoke"); }

HeadlessMutter::PortalCounts HeadlessMutter::portal_counts() const {
  std::istringstream reply(control("Counts"));  // "uu 1 2"
  std::string type;
  PortalCounts counts;
  reply >> type >> counts.sessions >> counts.prompts;
  return counts;
}

std::vector<std::string> HeadlessMutter::portal_events() const {
  std::vector<std::string> lines;
  std::istringstream out(portal_->out());
  for (std::string line; std::getline(out, line);) {
    if (line != "ready") lines.push_back(line);
  }
  return lines;
}

bool HeadlessMutter::wait_for_portal_event(const std::string& prefix,
                                           std::chrono::milliseconds deadline) const {
  return portal_->wait_for_out_if(
      [&](const std::string& out) {
        return out.find("\n" + prefix) != std::string::npos || out.starts_with(prefix);
      },
      deadline);
}

void HeadlessMutter::kill_compositor() {
  mutter_->signal(SIGKILL);
  (void)mutter_->wait(5s);
}

void HeadlessMutter::kill_pipewire() {
  pipewire_->signal(SIGKILL);
  (void)pipewire_->wait(5s);
}

void HeadlessMutter::kill_portal() {
  portal_->signal(SIGKILL);
  (void)portal_->wait(5s);
}

void HeadlessMutter::pause_portal(bool paused) { portal_->signal(paused ? SIGSTOP : SIGCONT); }

std::string HeadlessMutter::logs() const {
  std::string out;
  auto add = [&](const char* name, const std::unique_ptr<Process>& process) {
    if (process) out += std::string("--- ") + name + "\n" + process->out() + process->err();
  };
  add("dbus-daemon", bus_);
  add("pipewire", pipewire_);
  add("mutter", mutter_);
  add("portal stand-in", portal_);
  return out;
}

}  // namespace testing_support
