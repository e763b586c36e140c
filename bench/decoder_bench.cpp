// parse_inbound on the messages a page sends most, against the floor of Boost.JSON's own
// json::parse of the same bytes (a DOM with no decoding at all). Prints each ratio at the end.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <boost/json.hpp>
#include <map>
#include <string>
#include <vector>

#include "main/wire_protocol.h"

namespace {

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
      {"clip_set_1k", R"({"kind":"rc-clip-set","kind2":"text","data":")" + std::string(1000, 'a') +
                          R"(\n\"caf\u00e9\""})"},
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
      "\nparse_inbound against the json::parse floor (CPU time per message; below 1.00 is "
      "faster)\n");
  for (const Sample& s : samples()) {
    const auto ours = reporter.ns_per_op.find(fmt::format("parse_inbound/{}", s.name));
    const auto floor = reporter.ns_per_op.find(fmt::format("json_parse/{}", s.name));
    if (ours == reporter.ns_per_op.end() || floor == reporter.ns_per_op.end()) continue;
    fmt::print("  {:<16} {:>9.1f} ns vs {:>9.1f} ns   ratio {:.2f}\n", s.name, ours->second,
               floor->second, ours->second / floor->second);
  }
  return 0;
}
