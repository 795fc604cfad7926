// Decode and encode of session-shaped records: a small one (about 300 bytes) and a large one
// (about 64 KB: 500 status lines spread over nested children).
//
//   bench_json [benchmark flags]        run the cases
//   bench_json --dump-inputs=DIR        write the inputs (small.json, large.json) for the Go peer
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "tests/json/records.h"

namespace {
using jsontest::Session;

// Times decoding and encoding of a small and a large Session. The records are built from constants
// and counters alone, so every run and every dump works on the same bytes. Both builders start
// from base, text marshals their results once and keeps them, and decode, encode and dumpInputs
// all take their input from there. A dump request makes main write the two inputs and leave before
// the benchmark library starts.
std::string statusLine(int i) {
  // Mostly plain ASCII, now and then a character that has to be escaped or is multi-byte, as
  // build and test logs have.
  std::string s = "step " + std::to_string(i) + "/500: compiling src/module_" +
                  std::to_string(i % 37) +
                  "/file.cpp -> build/obj/module.o (cache miss, 2 jobs running, 00:01:23)";
  if (i % 7 == 0) s += " warning: comparison a < b && c > d";
  if (i % 11 == 0) s += " r\xc3\xa9sum\xc3\xa9 \xe2\x9c\x93";
  if (i % 13 == 0) s += "\t\"quoted\" path\\to\\file";
  return s;
}

Session base(const std::string& key) {
  Session s;
  s.SessionKey = key;
  s.PostID = "q8x1k9f3z7bmtgq5w4e2r6y0u1";
  s.ChannelID = "h4d8s2n6m1j7k3l9p0o5i2u8y4";
  s.AgentID = "agent-build-runner-07";
  s.Status = "running";
  // Engages an empty list, because largeRecord's fill appends through Lines-> and needs one to be
  // there.
  s.Lines.emplace();
  s.ElapsedMs = 1234567;
  s.TokenCount = 987654;
  s.StartTimeMs = 1766380000000;
  return s;
}

Session smallRecord() {
  Session s = base("run-42");
  s.RootID = "r1";
  s.Lines =
      std::vector<std::string>{"cloning repository", "running unit tests: 128 passed", "a<b check"};
  return s;
}

Session largeRecord() {
  int n = 0;
  auto fill = [&n](Session& s, int lines) {
    for (int i = 0; i < lines; ++i) s.Lines->push_back(statusLine(n++));
  };
  Session top = base("run-large");
  fill(top, 200);
  top.Children.emplace();
  for (int c = 0; c < 3; ++c) {
    Session child = base("child-" + std::to_string(c));
    fill(child, 80);
    Session grandchild = base("grandchild-" + std::to_string(c));
    fill(grandchild, 20);
    // Records are copied into their parent, so each must be filled before it is attached.
    child.Children = std::vector<Session>{grandchild};
    top.Children->push_back(child);
  }
  return top;
}

// The first call marshals both records, whichever is asked for; callers fetch the text before
// their timed loop, which keeps that cost out.
const std::string& text(bool large) {
  static const std::string small = json::Marshal(smallRecord());
  static const std::string big = json::Marshal(largeRecord());
  return large ? big : small;
}

void decode(benchmark::State& state, bool large) {
  const std::string& in = text(large);
  for (auto _ : state) {
    // A fresh Session each pass, so no pass decodes into storage left by the one before.
    Session s;
    auto err = json::Unmarshal(in, s);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(in.size()));
}

void encode(benchmark::State& state, bool large) {
  Session s;
  // Unmarshal's result tests true on failure.
  if (json::Unmarshal(text(large), s)) state.SkipWithError("input does not read");
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = json::Marshal(s);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(bytes));
}

BENCHMARK_CAPTURE(decode, small, false);
BENCHMARK_CAPTURE(decode, large, true);
BENCHMARK_CAPTURE(encode, small, false);
BENCHMARK_CAPTURE(encode, large, true);

bool dumpInputs(const std::string& dir) {
  for (const bool large : {false, true}) {
    std::ofstream f(dir + (large ? "/large.json" : "/small.json"), std::ios::binary);
    f << text(large);
    if (!f) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    constexpr std::string_view flag = "--dump-inputs=";
    // Looked for before Initialize, since the library would report this flag as unrecognized.
    if (std::strncmp(argv[i], flag.data(), flag.size()) == 0) {
      if (dumpInputs(argv[i] + flag.size())) return 0;
      std::fprintf(stderr, "bench_json: cannot write inputs to %s\n", argv[i] + flag.size());
      return 1;
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
