// The clipboard against a private Xvfb, each figure against a floor measured in the same run:
// xclip copying to xclip, the plain way two X clients hand text to each other.
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "backends/x11/x11_clipboard.h"
#include "support/process.h"
#include "support/stub.h"
#include "support/ws_client.h"
#include "support/xvfb.h"

using namespace testing_support;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kXclip = "/usr/bin/xclip";

/// Median wall time of `runs` calls, in microseconds.
double median_us(int runs, const std::function<void()>& body) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    body();
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

void check(bool ok, const char* what) {
  if (ok) return;
  fmt::print(stderr, "clipboard_bench: {} failed\n", what);
  std::exit(1);
}

std::string text_of(std::size_t bytes) {
  std::string text;
  for (std::size_t line = 0; text.size() < bytes; ++line) text += fmt::format("{} Grüße ✓\n", line);
  text.resize(bytes);
  while ((static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) text.pop_back();
  if (static_cast<unsigned char>(text.back()) >= 0xC0) text.pop_back();
  return text;
}

class XclipOwner {
 public:
  XclipOwner(const EnvChanges& env, const std::string& text) {
    std::ofstream(path_, std::ios::binary) << text;
    process_ = Process::spawn(kXclip, {"-quiet", "-selection", "clipboard", "-i", path_}, env);
    const auto deadline = Clock::now() + 20s;
    while (process_->err().find("Waiting for selection requests") == std::string::npos) {
      check(Clock::now() < deadline, "xclip taking the clipboard");
      std::this_thread::sleep_for(200us);
    }
  }
  ~XclipOwner() {
    process_.reset();
    unlink(path_.c_str());
  }

 private:
  std::string path_ = fmt::format("/tmp/clipboard_bench_{}", getpid());
  std::unique_ptr<Process> process_;
};

std::string xclip_paste(const EnvChanges& env) {
  auto r = run(kXclip, {"-selection", "clipboard", "-o"}, env, 60s);
  check(r.status == 0, "xclip -o");
  return std::move(r.out);
}

void report(const char* name, double ours_us, double floor_us, const char* unit_note) {
  fmt::print("{:<44} {:>10.1f} us   floor {:>10.1f} us   ratio {:>8.3g}   ({})\n", name, ours_us,
             floor_us, ours_us / floor_us, unit_note);
}

}  // namespace

int main() {
  Xvfb xvfb;
  setenv("DISPLAY", xvfb.display().c_str(), 1);
  const EnvChanges env = {{"DISPLAY", xvfb.display()}};
  auto opened = X11Clipboard::open();
  check(opened.has_value(), "opening the clipboard");
  X11Clipboard clipboard = std::move(*opened);

  // 1. Set then get a short text through the layer, against xclip copying and xclip reading it.
  {
    const std::string text = "a short text to copy, Grüße ✓";
    const double ours = median_us(2000, [&] {
      check(clipboard.set_text(text).has_value(), "set_text");
      check(clipboard.get_text().value_or("") == text, "get_text");
    });
    const double floor = median_us(20, [&] {
      XclipOwner owner(env, text);
      check(xclip_paste(env) == text, "xclip to xclip");
    });
    report("set+get, short text, through the layer", ours, floor, "floor: xclip -i then xclip -o");
  }

  // 2. Another application pasting 10 MiB that we own, against pasting it from xclip.
  {
    const std::string text = text_of(10 << 20);
    check(clipboard.set_text(text).has_value(), "set_text 10 MiB");
    const double ours = median_us(10, [&] { check(xclip_paste(env) == text, "paste of ours"); });
    XclipOwner owner(env, text);
    const double floor =
        median_us(10, [&] { check(xclip_paste(env) == text, "paste of xclip's"); });
    report("paste of 10 MiB we own, by xclip -o", ours, floor, "floor: xclip -o from xclip -i");

    // 3. Reading those 10 MiB from xclip through the layer, against xclip -o reading them.
    const double read =
        median_us(10, [&] { check(clipboard.get_text().value_or("") == text, "get 10 MiB"); });
    report("get_text of 10 MiB owned by xclip", read, floor, "floor: xclip -o from xclip -i");
  }

  // 4. The same short round trip as a page makes it, through the stub binary and its desktop
  //    injector: rc-clip-set, then rc-clip-request answered by rc-clip-value.
  {
    auto stub = start_stub({"--ignore-permissions"}, env);
    auto page = WsClient::connect(stub.port);
    page->read_text();  // rc-hello
    const std::string text = "a short text to copy, Gr\u00fc\u00dfe \u2713";
    const std::string set = R"({"kind":"rc-clip-set","kind2":"text","data":")" + text + R"("})";
    const std::string expected = "a short text to copy, Grüße ✓";
    const double ours = median_us(500, [&] {
      page->send_text(set);
      page->send_text(R"({"kind":"rc-clip-request"})");
      const auto reply = boost::json::parse(page->read_text());
      check(reply.at("data").as_string() == expected, "rc-clip-value");
    });
    const double floor = median_us(20, [&] {
      XclipOwner owner(env, expected);
      check(xclip_paste(env) == expected, "xclip to xclip");
    });
    report("set+get, short text, page through the stub", ours, floor,
           "floor: xclip -i then xclip -o");
    page->close();
  }
  return 0;
}
