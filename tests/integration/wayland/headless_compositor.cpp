#include "wayland/headless_compositor.h"

#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "wayland/socket_ready.h"

namespace testing_support {

namespace {

namespace fs = std::filesystem;

using namespace std::chrono_literals;

constexpr const char* kSwayConfig =
    "output HEADLESS-1 mode 1280x800 position 0 0 scale 1\n"
    "output HEADLESS-2 mode 1600x1000 position 1400 0 scale 2\n";

std::string make_temp_dir() {
  std::string pattern = (fs::temp_directory_path() / "qrs-wayland-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  ::chmod(pattern.c_str(), 0755);
  return pattern;
}

// The X11 socket folder as a booted system has it (root's, sticky, everyone's), made before a
// compositor runs as nobody: sway starts Xwayland, which would make it nobody's and 0755, and
// mutter then refuses to start its own Xwayland there ("wrong ownership"), whichever test runs
// next. Only root can set it right; a developer's desktop has it already.
void ensure_x11_socket_folder() {
  if (::geteuid() != 0) return;
  const char* folder = "/tmp/.X11-unix";
  struct stat st = {};
  if (::lstat(folder, &st) != 0) {
    if (::mkdir(folder, 01777) != 0 && errno != EEXIST) return;
  } else if (!S_ISDIR(st.st_mode)) {
    return;
  }
  (void)::chown(folder, 0, 0);
  (void)::chmod(folder, 01777);
}

}  // namespace

// KWin as the test's user. /usr/bin/kwin_wayland carries a file capability, which a container
// refuses to exec; a copy drops it, and keeps the name its platform plugin checks for. D-Bus is
// left out: KWin runs without a session bus, and one started for it would outlive a kill by PID.
static std::vector<std::string> kwin_command(const std::string& dir, const std::string& runtime_dir,
                                             const std::string& layouts, bool grant_fake_input) {
  const std::string bin = dir + "/bin";
  fs::create_directory(bin);
  fs::copy_file("/usr/bin/kwin_wayland", bin + "/kwin_wayland");
  const std::string home = dir + "/home";
  fs::create_directories(home + "/.config");
  if (!layouts.empty()) {
    std::ofstream(home + "/.config/kxkbrc") << "[Layout]\nLayoutList=" << layouts << "\nUse=true\n";
  }
  // KWin 6 (KF6) finds desktop entries only through an XDG menu, which a Plasma session installs
  // and a bare home lacks: without one it never reads the grant below. KWin 5 reads the
  // applications folders directly and ignores the file.
  fs::create_directories(home + "/.config/menus");
  std::ofstream(home + "/.config/menus/applications.menu")
      << "<Menu>\n  <Name>Applications</Name>\n  <DefaultAppDirs/>\n"
         "  <Include><All/></Include>\n</Menu>\n";
  const std::string data = dir + "/data";
  fs::create_directories(data + "/applications");
  if (grant_fake_input) {
    // KWin compares Exec= with the client's /proc/PID/exe, which is the resolved path.
    std::ofstream(data + "/applications/quorvane-rc-stub-under-test.desktop")
        << "[Desktop Entry]\nType=Application\nName=stub under test\nExec="
        << fs::canonical(stub_binary()).string()
        << "\nNoDisplay=true\nX-KDE-Wayland-Interfaces=org_kde_kwin_fake_input\n";
  }
  return {"-i",
          "XDG_RUNTIME_DIR=" + runtime_dir,
          "HOME=" + home,
          "XDG_DATA_DIRS=" + data + ":/usr/share",
          "PATH=/usr/bin:/bin",
          bin + "/kwin_wayland",
          "--virtual",
          "--width",
          "1280",
          "--height",
          "720",
          "--socket",
          "wayland-k",
          "--no-lockscreen",
          "--no-global-shortcuts"};
}

HeadlessCompositor::HeadlessCompositor(Kind kind, const std::string& config_lines,
                                       bool grant_fake_input)
    : dir_(make_temp_dir()) {
  runtime_dir_ = dir_ + "/runtime";
  fs::create_directory(runtime_dir_);
  ::chmod(runtime_dir_.c_str(), 0700);
  const std::string config = dir_ + "/sway.config";
  std::ofstream(config) << kSwayConfig << config_lines << "\n";
  ::chmod(config.c_str(), 0644);

  std::vector<std::string> command;
  const bool as_nobody = ::geteuid() == 0 && kind != Kind::Kwin;
  if (as_nobody) {
    ensure_x11_socket_folder();
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) throw std::runtime_error("no user nobody");
    if (::chown(runtime_dir_.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) {
      throw std::runtime_error("chown of the runtime directory failed");
    }
    command = {"--reuid=" + std::to_string(nobody->pw_uid),
               "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups", "--", "/usr/bin/env"};
  }
  std::vector<std::string> environment = {"-i", "XDG_RUNTIME_DIR=" + runtime_dir_, "HOME=" + dir_,
                                          "PATH=/usr/bin:/bin"};
  if (kind == Kind::Kwin) {
    environment = kwin_command(dir_, runtime_dir_, config_lines, grant_fake_input);
  } else if (kind == Kind::Sway) {
    environment.insert(environment.end(),
                       {"WLR_BACKENDS=headless", "WLR_LIBINPUT_NO_DEVICES=1", "WLR_RENDERER=pixman",
                        "WLR_HEADLESS_OUTPUTS=2", "/usr/bin/sway", "-c", config});
  } else {
    environment.insert(environment.end(), {"/usr/bin/weston", "--backend=headless-backend.so",
                                           "--socket=wayland-q", "--idle-time=0"});
  }
  if (as_nobody) {
    command.insert(command.end(), environment.begin(), environment.end());
    process_ = Process::spawn("/usr/bin/setpriv", command);
  } else {
    process_ = Process::spawn("/usr/bin/env", environment);
  }

  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (socket_name_.empty()) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(runtime_dir_, ec)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("wayland-") && !name.ends_with(".lock") && entry.is_socket() &&
          accepts_connections(entry.path().string())) {
        socket_name_ = name;
      }
    }
    if (!socket_name_.empty()) break;
    if (std::chrono::steady_clock::now() >= deadline || process_->wait(0ms).has_value()) {
      throw std::runtime_error("the compositor did not come up; stderr:\n" + process_->err());
    }
    std::this_thread::sleep_for(20ms);
  }
}

HeadlessCompositor::~HeadlessCompositor() {
  process_.reset();  // kills and reaps it
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

EnvChanges HeadlessCompositor::env() const {
  return {{"XDG_RUNTIME_DIR", runtime_dir_},
          {"WAYLAND_DISPLAY", socket_name_},
          {"XDG_SESSION_TYPE", "wayland"},
          {"DISPLAY", std::nullopt}};
}

int HeadlessCompositor::swaymsg(const std::vector<std::string>& command) const {
  std::string socket;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(runtime_dir_, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("sway-ipc.")) socket = entry.path().string();
  }
  std::vector<std::string> args{"-s", socket};
  args.insert(args.end(), command.begin(), command.end());
  return run("/usr/bin/swaymsg", args, env()).status;
}

void HeadlessCompositor::kill() {
  process_->signal(SIGKILL);
  (void)process_->wait(5s);
}

}  // namespace testing_support
