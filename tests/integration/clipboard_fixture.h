#pragma once
// What the clipboard tests share: xclip as the other application on a display, a fixture with
// its own Xvfb, a clipboard handle opened or the test stops, texts of any size that show a piece
// lost or out of order, and the log set up once so that tests can read the clipboard's lines.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "backends/x11/x11_clipboard.h"
#include "support/logging.h"
#include "support/process.h"
#include "support/xvfb.h"

namespace clipboard_test {

/// Valid UTF-8 of exactly `bytes` bytes, numbered line by line so a piece delivered twice, lost or
/// out of order shows; multi-byte characters fall across every transfer boundary somewhere.
inline std::string sample_text(std::size_t bytes) {
  std::string text;
  text.reserve(bytes + 64);
  for (std::size_t line = 0; text.size() < bytes; ++line) {
    text += "line " + std::to_string(line) + ": Grüße — 世界 𝄞 ✓\n";
  }
  while (text.size() > bytes) text.pop_back();
  // Cut back to a character boundary, then pad with ASCII to the exact size.
  while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) text.pop_back();
  if (!text.empty() && static_cast<unsigned char>(text.back()) >= 0xC0) text.pop_back();
  text.append(bytes - text.size(), '.');
  return text;
}

/// The log output is process-wide and installed once; these tests read the clipboard layer's and
/// the injector's lines from it.
inline void install_logging_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    setenv("NO_COLOR", "1", 1);  // plain lines to match against
    logging::init_logging("info,quorvane_rc_stub::desktop_injector=debug");
  });
}

/// xclip as the other application on one display.
class Xclip {
 public:
  explicit Xclip(std::string display) : display_(std::move(display)) {}
  ~Xclip() {
    for (const auto& path : files_) unlink(path.c_str());
  }
  Xclip(const Xclip&) = delete;
  Xclip& operator=(const Xclip&) = delete;

  /// What a paste in another application gets: xclip reading CLIPBOARD.
  testing_support::RunResult paste(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"-selection", "clipboard", "-o"};
    args.insert(args.end(), extra.begin(), extra.end());
    return testing_support::run("/usr/bin/xclip", args, env(), std::chrono::seconds(60));
  }

  /// xclip owning CLIPBOARD with `bytes` under `target` (xclip's default when empty), serving in
  /// the foreground until the returned process is dropped.
  std::unique_ptr<testing_support::Process> copy_elsewhere(const std::string& bytes,
                                                           const std::string& target = "") {
    char path[] = "/tmp/clipboard_test_XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    close(fd);
    files_.emplace_back(path);
    std::ofstream(path, std::ios::binary) << bytes;
    std::vector<std::string> args = {"-quiet", "-selection", "clipboard"};
    if (!target.empty()) args.insert(args.end(), {"-t", target});
    args.insert(args.end(), {"-i", path});
    const std::uint32_t before = clipboard_owner();
    auto xclip = testing_support::Process::spawn("/usr/bin/xclip", args, env());
    // xclip says it waits for requests before the server has seen its claim, and an xclip killed
    // a moment ago may still be listed as owner: wait until the server names a new owner.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      const std::uint32_t owner = clipboard_owner();
      if (owner != 0 && owner != before) break;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "xclip did not take the clipboard: " << xclip->err();
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return xclip;
  }

 private:
  testing_support::EnvChanges env() const { return {{"DISPLAY", display_}}; }

  /// The window that owns CLIPBOARD now, as the server sees it (0 for none).
  std::uint32_t clipboard_owner() const {
    xcb_connection_t* c = xcb_connect(display_.c_str(), nullptr);
    std::uint32_t owner = 0;
    if (xcb_connection_has_error(c) == 0) {
      auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 9, "CLIPBOARD"), nullptr);
      if (atom != nullptr) {
        auto* reply =
            xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom->atom), nullptr);
        if (reply != nullptr) owner = reply->owner;
        std::free(reply);
        std::free(atom);
      }
    }
    xcb_disconnect(c);
    return owner;
  }

  std::string display_;
  std::vector<std::string> files_;
};

class ClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_logging_once();
    setenv("DISPLAY", xvfb_.display().c_str(), 1);
  }

  testing_support::RunResult paste(const std::vector<std::string>& extra = {}) {
    return xclip_.paste(extra);
  }
  std::unique_ptr<testing_support::Process> copy_elsewhere(const std::string& bytes,
                                                           const std::string& target = "") {
    return xclip_.copy_elsewhere(bytes, target);
  }

  testing_support::Xvfb xvfb_;
  Xclip xclip_{xvfb_.display()};
};

inline X11Clipboard open_clipboard(
    std::chrono::milliseconds per_target_timeout = std::chrono::seconds(4)) {
  auto clipboard = X11Clipboard::open(per_target_timeout);
  if (!clipboard) throw std::runtime_error(clipboard.error().message);
  return std::move(*clipboard);
}

}  // namespace clipboard_test
