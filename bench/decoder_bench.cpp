// parse_inbound on every message kind a page sends, against the floor of Boost.JSON's own
// json::parse of the same bytes (a DOM with no decoding at all), then the hostile messages: how
// long the decoder takes to describe them, and how far the real stub's peak resident size grows
// while it reads a 16 MiB `mods` array. Prints each ratio at the end.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <boost/json.hpp>
#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/stub.h"
#include "support/ws_client.h"
#include "wire/wire_protocol.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Sample {
  const char* name;
  std::string text;
};

const std::vector<Sample>& samples() {
  static const std::vector<Sample> all = {
      {"mouse_move", R"({"kind":"rc-mouse-move","x":0.4183,"y":0.7712,"t":1712345678901})"},
      {"mouse_button",
       R"({"kind":"rc-mouse-button","button":"left","down":true,"x":0.4183,"y":0.7712})"},
      {"mouse_wheel", R"({"kind":"rc-mouse-wheel","dx":0,"dy":-1.25,"x":0.5,"y":0.5})"},
      {"key",
       R"({"kind":"rc-key","usage":4,"down":true,"mods":{"shift":true,"ctrl":false,"alt":false,"meta":false},"t":1712345678901})"},
      {"key_array_form", R"(["rc-key",4,true,[true,false,false,false]])"},
      {"clip_set", R"({"kind":"rc-clip-set","kind2":"text","data":"hello"})"},
      {"clip_set_1k", R"({"kind":"rc-clip-set","kind2":"text","data":")" + std::string(1000, 'a') +
                          R"(\n\"caf\u00e9\""})"},
      {"clip_request", R"({"kind":"rc-clip-request"})"},
      {"release_all", R"({"kind":"rc-release-all"})"},
      {"request_permissions", R"({"kind":"rc-request-permissions"})"},
      {"kind_last", R"({"x":0.4183,"y":0.7712,"t":1712345678901,"kind":"rc-mouse-move"})"},
  };
  return all;
}

void decoder(benchmark::State& state, const std::string* text) {
  for (auto _ : state) {
    auto decoded = parse_inbound(*text);
    if (!decoded) state.SkipWithError(decoded.error().message.c_str());
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text->size()));
}

void floor_json_parse(benchmark::State& state, const std::string* text) {
  for (auto _ : state) {
    boost::json::error_code ec;
    auto value = boost::json::parse(*text, ec);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text->size()));
}

// Keeps each benchmark's CPU time per iteration (the median when repeated) so the ratios can be
// printed after the table. CPU time, because the machine is shared and wall time is not ours.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ns_per_op;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (median || run.run_type == Run::RT_Iteration) {
        ns_per_op[run.run_name.str()] = run.GetAdjustedCPUTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

// ---------------------------------------------------------------------------------------------
// Hostile messages: 16 MiB each, made of what no rule keeps.

constexpr std::size_t kHostileSize = 16 * 1024 * 1024;

// `head` + `item` repeated (with `separator` between) until the text reaches kHostileSize, +
// `tail`.
std::string repeated(std::string_view head, std::string_view item, std::string_view separator,
                     std::string_view tail) {
  std::string text(head);
  text.reserve(kHostileSize + item.size() + tail.size());
  text += item;
  while (text.size() + separator.size() + item.size() + tail.size() <= kHostileSize) {
    text += separator;
    text += item;
  }
  text += tail;
  return text;
}

std::string mods_of_ones() {
  return repeated(R"({"kind":"rc-key","usage":4,"down":true,"mods":[)", "1", ",", "]}");
}

std::string unknown_members() {
  return repeated("{", R"("unknown":0)", ",", R"(,"kind":"rc-mouse-move","x":1})");
}

std::string duplicate_names() {
  return repeated(R"({"kind":"rc-mouse-move","y":0,)", R"("x":1)", ",", "}");
}

struct HostileFigure {
  const char* name;
  std::size_t bytes;
  double ms;
  std::string description;
};

HostileFigure decode_hostile(const char* name, const std::string& text) {
  double best = 1e300;
  std::string description;
  for (int i = 0; i < 3; ++i) {
    const auto start = Clock::now();
    auto decoded = parse_inbound(text);
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    description = decoded ? "(decoded)" : decoded.error().message;
  }
  return {name, text.size(), best, description};
}

// "VmHWM" (peak) or "VmRSS" (now) of a process, in KiB.
long status_kib(pid_t pid, std::string_view field) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stol(line.substr(field.size() + 1));
    }
  }
  return -1;
}

struct StubMemory {
  long idle_kib;
  long peak_kib;
  double answered_ms;
};

// The real binary in dry-run mode: its peak resident size once greeted and idle, then after it
// read the 16 MiB message and logged why it dropped it.
StubMemory stub_reading(const std::string& text) {
  using namespace testing_support;
  const EnvChanges no_display{{"DISPLAY", std::nullopt}};
  auto stub = start_stub({"--dry-run", "--ignore-permissions"}, no_display);
  auto page = WsClient::connect(stub.port);
  page->read_text();
  // One small message first, so the session's own first-use costs count as idle.
  page->send_text(R"({"kind":"rc-clip-request"})");
  page->read_text();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const pid_t pid = stub.process->pid();
  const long idle = status_kib(pid, "VmHWM");
  const auto start = Clock::now();
  page->send_text(text);
  if (!stub.process->wait_for_out("malformed message", std::chrono::seconds(120))) {
    fmt::print("the stub did not answer the hostile message in 120 s\n");
  }
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  const long peak = status_kib(pid, "VmHWM");
  page->close();
  return {idle, peak, ms};
}

}  // namespace

int main(int argc, char** argv) {
  for (const Sample& s : samples()) {
    benchmark::RegisterBenchmark(fmt::format("parse_inbound/{}", s.name).c_str(), decoder, &s.text);
    benchmark::RegisterBenchmark(fmt::format("json_parse/{}", s.name).c_str(), floor_json_parse,
                                 &s.text);
  }
  // Five repetitions and their median unless the command line says otherwise.
  std::vector<char*> args(argv, argv + argc);
  std::string repetitions = "--benchmark_repetitions=5";
  std::string aggregates = "--benchmark_report_aggregates_only=true";
  args.insert(args.begin() + 1, {repetitions.data(), aggregates.data()});
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  fmt::print(
      "\nparse_inbound against the json::parse floor (CPU time per message; goal: at most "
      "0.80)\n");
  for (const Sample& s : samples()) {
    const auto ours = reporter.ns_per_op.find(fmt::format("parse_inbound/{}", s.name));
    const auto floor = reporter.ns_per_op.find(fmt::format("json_parse/{}", s.name));
    if (ours == reporter.ns_per_op.end() || floor == reporter.ns_per_op.end()) continue;
    fmt::print("  {:<20} {:>9.1f} ns vs {:>9.1f} ns   ratio {:.2f}\n", s.name, ours->second,
               floor->second, ours->second / floor->second);
  }

  fmt::print("\nhostile messages, decoder alone (best of 3)\n");
  const std::string mods = mods_of_ones();
  for (const HostileFigure& f :
       {decode_hostile("mods_of_ones", mods), decode_hostile("unknown_members", unknown_members()),
        decode_hostile("duplicate_names", duplicate_names())}) {
    fmt::print("  {:<16} {:>5.1f} MiB  {:>8.1f} ms  -> {}\n", f.name, f.bytes / 1048576.0, f.ms,
               f.description);
  }

  const StubMemory memory = stub_reading(mods);
  const double growth_kib = static_cast<double>(memory.peak_kib - memory.idle_kib);
  const double message_kib = static_cast<double>(mods.size()) / 1024.0;
  fmt::print(
      "\nstub peak resident size with a {:.1f} MiB mods array: idle {} KiB, peak {} KiB, "
      "answered in {:.0f} ms\n",
      message_kib / 1024.0, memory.idle_kib, memory.peak_kib, memory.answered_ms);
  fmt::print("  growth / message size: {:.2f} (goal: at most 2.00)\n", growth_kib / message_kib);
  return 0;
}
