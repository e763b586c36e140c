// Typed text end to end: characters per second of rc-type through the real binary against
// `xdotool type` (its default delay) of the same text on the same Xvfb in the same run, each
// checked character for character by a client reading the keys as they come, and then once more
// in xterm, a real terminal client.
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "support/process.h"
#include "support/stub.h"
#include "support/text_watcher.h"
#include "support/ws_client.h"
#include "support/xvfb.h"

using namespace testing_support;
using Clock = std::chrono::steady_clock;

namespace {

// Letters, digits, the signs of a US keyboard and a few letters the German layout reaches only
// with AltGr or has no key for; no newline (a raw terminal would read it as a carriage return).
std::string bench_text() {
  const std::string piece =
      "The quick brown fox jumps over the lazy dog; 0123456789 {x} [y] <z> @home ~/path \\ | "
      "\"quoted\" 'single' `tick` ^caret $5 % & * ( ) _ + = - / ? ! # \u00e9t\u00e9 Stra\u00dfe "
      "\u20ac12 \u0142\u00f3d\u017a ";
  std::string text;
  while (text.size() < 1200) text += piece;
  return text;
}

std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::size_t characters(const std::string& utf8) {
  std::size_t n = 0;
  for (const char c : utf8) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

struct Figure {
  double chars_per_second;
  bool exact;
};

Figure through_stub(const Xvfb& xvfb, const std::string& text) {
  TextWatcher watcher(xvfb.display());
  auto stub = start_stub({"--ignore-permissions"}, {{"DISPLAY", xvfb.display()}});
  stub.process->wait_for_out("DesktopInjector ready");
  auto page = WsClient::connect(stub.port);
  page->read_text();
  const auto start = Clock::now();
  page->send_text(R"({"kind":"rc-type","text":)" + json_string(text) + "}");
  const bool all = watcher.wait_for_bytes(text.size(), std::chrono::minutes(2));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return {characters(text) / seconds, all && watcher.text() == text};
}

Figure through_xdotool(const Xvfb& xvfb, const std::string& text) {
  TextWatcher watcher(xvfb.display());
  const EnvChanges env{{"DISPLAY", xvfb.display()}, {"LC_ALL", "C.UTF-8"}};
  const auto start = Clock::now();
  const RunResult typed =
      run("/usr/bin/xdotool", {"type", "--", text}, env, std::chrono::minutes(2));
  const bool all = watcher.wait_for_bytes(text.size(), std::chrono::seconds(5));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return {characters(text) / seconds, typed.status == 0 && all && watcher.text() == text};
}

// What xterm received, typed by `type` (which gets the display and the xterm window).
std::string in_xterm(const Xvfb& xvfb, const std::string& text, const std::function<void()>& type) {
  const auto out = std::filesystem::temp_directory_path() / fmt::format("text_bench_{}", getpid());
  std::filesystem::remove(out);
  const EnvChanges env{{"DISPLAY", xvfb.display()}, {"LC_ALL", "C.UTF-8"}};
  auto term =
      Process::spawn("/usr/bin/xterm",
                     {"-u8", "-class", "BenchTerm", "-e", "sh", "-c",
                      fmt::format("stty raw -echo; head -c {} > {}", text.size(), out.string())},
                     env);
  const RunResult found =
      run("/usr/bin/xdotool", {"search", "--sync", "--class", "BenchTerm"}, env);
  std::string window = found.out.substr(0, found.out.find('\n'));
  run("/usr/bin/xdotool", {"windowfocus", "--sync", window}, env);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the shell reaches `head`
  type();
  term->wait(std::chrono::seconds(30));
  std::ifstream read(out);
  std::stringstream got;
  got << read.rdbuf();
  std::filesystem::remove(out);
  return got.str();
}

}  // namespace

int main() {
  Xvfb xvfb;
  if (std::system(("setxkbmap -display " + xvfb.display() + " de").c_str()) != 0) return 1;
  const std::string text = bench_text();
  fmt::print("text: {} characters, German layout\n", characters(text));

  const Figure ours = through_stub(xvfb, text);
  const Figure theirs = through_xdotool(xvfb, text);
  fmt::print("rc-type: {:.0f} chars/s ({})\n", ours.chars_per_second,
             ours.exact ? "exact" : "NOT exact");
  fmt::print("xdotool type: {:.0f} chars/s ({})\n", theirs.chars_per_second,
             theirs.exact ? "exact" : "NOT exact");
  fmt::print("ratio: {:.2f}x (goal: 1x or more, every character exact)\n",
             ours.chars_per_second / theirs.chars_per_second);

  const std::string by_stub = in_xterm(xvfb, text, [&] {
    auto stub = start_stub({"--ignore-permissions"}, {{"DISPLAY", xvfb.display()}});
    stub.process->wait_for_out("DesktopInjector ready");
    auto page = WsClient::connect(stub.port);
    page->read_text();
    page->send_text(R"({"kind":"rc-type","text":)" + json_string(text) + "}");
    // The stub is stopped with this scope: wait for the text to be typed first.
    page->send_text(R"({"kind":"rc-clip-request"})");
    page->read_text();
  });
  fmt::print("xterm, rc-type: {}\n", by_stub == text ? "exact" : "NOT exact");
  const std::string by_xdotool = in_xterm(xvfb, text, [&] {
    run("/usr/bin/xdotool", {"type", "--", text},
        {{"DISPLAY", xvfb.display()}, {"LC_ALL", "C.UTF-8"}}, std::chrono::minutes(2));
  });
  fmt::print("xterm, xdotool type: {}\n", by_xdotool == text ? "exact" : "NOT exact");
  return ours.exact && by_stub == text ? 0 : 1;
}
