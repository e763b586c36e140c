// End to end through the real binary in dry-run mode, each figure against floors measured in the
// same run: bare Beast WebSocket servers in processes of their own that read every message and
// answer only the request message (so one-way traffic costs them what it costs the stub, minus our
// decoding, injector call, encoding and logging).
#include <fmt/format.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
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

constexpr std::string_view kFloorReply = R"({"kind":"rc-clip-value","kind2":"text","data":""})";

// Floor A: a bare Beast server in the stub's own shape (coroutines on a pool of one thread per
// processor, the accept loop on the main thread), without decoding, injector or logging.
net::awaitable<void> floor_session(tcp::socket socket) {
  constexpr auto nothrow = net::as_tuple(net::use_awaitable);
  websocket::stream<tcp::socket> ws(std::move(socket));
  if (auto [ec] = co_await ws.async_accept(nothrow); ec) co_return;
  ws.text(true);
  if (auto [ec, n] =
          co_await ws.async_write(net::buffer(std::string_view(R"({"kind":"rc-hello"})")), nothrow);
      ec)
    co_return;
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await ws.async_read(buffer, nothrow);
    if (ec) co_return;
    const bool request = beast::buffers_to_string(buffer.data()) == kClipRequest;
    buffer.clear();
    if (request) {
      auto [wec, wn] = co_await ws.async_write(net::buffer(kFloorReply), nothrow);
      if (wec) co_return;
    }
  }
}

[[noreturn]] void run_async_floor(std::uint16_t port) {
  net::io_context main_context(1);
  net::thread_pool workers(std::max(1U, std::thread::hardware_concurrency()));
  tcp::acceptor acceptor(main_context, tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), port));
  for (;;) {
    tcp::socket socket(workers);
    acceptor.accept(socket);
    net::co_spawn(workers, floor_session(std::move(socket)), net::detached);
  }
}

// Floor B: a blocking Beast server, one thread per connection: the least a WebSocket round trip
// costs on this machine, whatever the runtime.
[[noreturn]] void run_blocking_floor(std::uint16_t port) {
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
          if (beast::buffers_to_string(buffer.data()) == kClipRequest)
            ws.write(net::buffer(kFloorReply));
          buffer.clear();
        }
      } catch (...) {
      }
    }).detach();
  }
}

pid_t start_floor(void (*server)(std::uint16_t), std::uint16_t port) {
  const pid_t pid = fork();
  if (pid == 0) server(port);
  wait_for_port(port);
  return pid;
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
  const std::uint16_t async_port = free_port();
  const pid_t async_floor = start_floor(run_async_floor, async_port);
  const std::uint16_t blocking_port = free_port();
  const pid_t blocking_floor = start_floor(run_blocking_floor, blocking_port);

  const EnvChanges no_display{{"DISPLAY", std::nullopt}};
  auto stub = start_stub({"--dry-run", "--ignore-permissions"}, no_display);

  const Figures floor = measure(async_port);
  const Figures bare = measure(blocking_port);
  const Figures ours = measure(stub.port);
  fmt::print(
      "floor: bare Beast server on the same runtime shape; (blocking one-thread-per-connection "
      "server)\n");
  fmt::print(
      "rc-mouse-move throughput: {:.0f} msg/s, floor {:.0f} ({:.0f}), ratio {:.2f}x ({:.2f}x)\n",
      ours.moves_per_second, floor.moves_per_second, bare.moves_per_second,
      ours.moves_per_second / floor.moves_per_second,
      ours.moves_per_second / bare.moves_per_second);
  fmt::print(
      "rc-clip-request round trip p50: {:.1f} us, floor {:.1f} ({:.1f}), ratio {:.2f}x ({:.2f}x)\n",
      ours.p50_us, floor.p50_us, bare.p50_us, ours.p50_us / floor.p50_us,
      ours.p50_us / bare.p50_us);
  fmt::print(
      "rc-clip-request round trip p99: {:.1f} us, floor {:.1f} ({:.1f}), ratio {:.2f}x ({:.2f}x)\n",
      ours.p99_us, floor.p99_us, bare.p99_us, ours.p99_us / floor.p99_us,
      ours.p99_us / bare.p99_us);
  for (const pid_t pid : {async_floor, blocking_floor}) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }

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
  fmt::print(
      "resident size per idle session (1,000 open): {:.1f} KiB ({:.2f} of the 24 KiB goal)\n",
      (loaded - idle) / 1000.0, (loaded - idle) / 1000.0 / 24.0);
  return 0;
}
