// End to end through the real binary in dry-run mode, each figure against a floor measured in the
// same run: a bare Beast WebSocket server in its own process that reads every message and echoes
// only the request message (so one-way traffic costs it what it costs the stub, minus our work).
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <fmt/format.h>
#include <fstream>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/stub.h"
#include "support/ws_client.h"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using net::ip::tcp;
using namespace testing_support;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kMove = R"({"kind":"rc-mouse-move","x":0.5,"y":0.25})";
constexpr std::string_view kClipRequest = R"({"kind":"rc-clip-request"})";

// The floor: a bare Beast server, one thread per connection, no decoding and no injector.
[[noreturn]] void run_floor_server(std::uint16_t port) {
  net::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), port));
  for (;;) {
    tcp::socket socket(ioc);
    acceptor.accept(socket);
    std::thread([s = std::move(socket)]() mutable {
      try {
        websocket::stream<tcp::socket> ws(std::move(s));
        ws.accept();
        ws.text(true);
        ws.write(net::buffer(std::string_view(R"({"kind":"rc-hello"})")));
        beast::flat_buffer buffer;
        for (;;) {
          ws.read(buffer);
          const auto text = beast::buffers_to_string(buffer.data());
          if (text == kClipRequest) ws.write(net::buffer(std::string_view(R"({"kind":"rc-clip-value","kind2":"text","data":""})")));
          buffer.clear();
        }
      } catch (...) {
      }
    }).detach();
  }
}

struct Figures {
  double moves_per_second;
  double p50_us;
  double p99_us;
};

Figures measure(std::uint16_t port) {
  auto page = WsClient::connect(port);
  page->read_text();
  constexpr int kMoves = 20000;
  // Warm up, then time a burst of moves closed by one request (its answer proves all were read).
  for (int i = 0; i < 1000; ++i) page->send_text(kMove);
  page->send_text(kClipRequest);
  page->read_text();
  const auto start = Clock::now();
  for (int i = 0; i < kMoves; ++i) page->send_text(kMove);
  page->send_text(kClipRequest);
  page->read_text();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  std::vector<double> rtts;
  for (int i = 0; i < 3000; ++i) {
    const auto t0 = Clock::now();
    page->send_text(kClipRequest);
    page->read_text();
    rtts.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(rtts.begin(), rtts.end());
  page->close();
  return {kMoves / seconds, rtts[rtts.size() / 2], rtts[rtts.size() * 99 / 100]};
}

long rss_kib(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace

int main() {
  const std::uint16_t floor_port = free_port();
  const pid_t floor_pid = fork();
  if (floor_pid == 0) run_floor_server(floor_port);
  wait_for_port(floor_port);

  const EnvChanges no_display{{"DISPLAY", std::nullopt}};
  auto stub = start_stub({"--dry-run", "--ignore-permissions"}, no_display);

  const Figures floor = measure(floor_port);
  const Figures ours = measure(stub.port);
  fmt::print("rc-mouse-move throughput: {:.0f} msg/s (floor {:.0f} msg/s) ratio {:.2f}x of floor\n",
             ours.moves_per_second, floor.moves_per_second, ours.moves_per_second / floor.moves_per_second);
  fmt::print("rc-clip-request round trip p50: {:.1f} us (floor {:.1f} us) ratio {:.2f}x\n", ours.p50_us,
             floor.p50_us, ours.p50_us / floor.p50_us);
  fmt::print("rc-clip-request round trip p99: {:.1f} us (floor {:.1f} us) ratio {:.2f}x\n", ours.p99_us,
             floor.p99_us, ours.p99_us / floor.p99_us);
  kill(floor_pid, SIGKILL);
  waitpid(floor_pid, nullptr, 0);

  // Memory: idle, then with 1,000 greeted idle sessions.
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 8192);
  setrlimit(RLIMIT_NOFILE, &limit);
  auto fresh = start_stub({"--dry-run", "--ignore-permissions"}, no_display);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long idle = rss_kib(fresh.process->pid());
  std::vector<std::unique_ptr<WsClient>> pages;
  for (int i = 0; i < 1000; ++i) {
    pages.push_back(WsClient::connect(fresh.port));
    pages.back()->read_text();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long loaded = rss_kib(fresh.process->pid());
  fmt::print("resident size idle: {} KiB ({:.2f} of the 6 MiB goal)\n", idle, idle / 6144.0);
  fmt::print("resident size per idle session (1,000 open): {:.1f} KiB ({:.2f} of the 24 KiB goal)\n",
             (loaded - idle) / 1000.0, (loaded - idle) / 1000.0 / 24.0);
  return 0;
}
