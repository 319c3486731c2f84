// The WebSocket panel service in the real host with the scripted panel: from a
// request line that makes the panel raise Commit to the frame's arrival at a
// loopback client. Goal: p99 under 1 ms.
//
// Run with VEXA_TEST_SCRATCH, HOME, XDG_RUNTIME_DIR and VEXA_APP_DIR pointing
// at a scratch folder (as the tests do).
#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <thread>

#include "harness.h"
#include "percentiles.h"
#include "ws_client.h"

namespace {

using namespace vexa::test_panel;
using vexa::bench_dbus::micros_since;

int wait_port() {
  std::string path = std::string(getenv("XDG_RUNTIME_DIR")) + "/vexa/panel-ws";
  for (int i = 0; i < 6000; ++i) {
    std::ifstream in(path);
    int port = 0;
    if (in >> port && port > 0) return port;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

void BM_LineToCommitFrame(benchmark::State& state) {
  setenv("VEXA_SCRIPTED_PANEL_LOG", "/dev/null", 1);
  std::string ini = stage_application(build_paths().scripted_panel);
  ServiceProcess service("libvexa-panel-service-lws.so", ini);
  WsClient client("127.0.0.1", wait_port(), "/", "");
  std::string uid = signed_identity("bench#im.module=fcitx5|im.name=vexa");
  std::string encoded;
  for (char c : uid) {
    if (c == '|')
      encoded += "%7C";
    else if (c == '#')
      encoded += "%23";
    else if (c == '=')
      encoded += "%3D";
    else if (c == '%')
      encoded += "%25";
    else
      encoded += c;
  }
  std::string line = "rewrite_engine_stat#uid=" + encoded + "|key=script.emit|value=1025:x";
  std::vector<double> samples;
  size_t expected = 0;
  for (auto _ : state) {
    auto begin = std::chrono::steady_clock::now();
    client.send(line);
    client.wait_frames(++expected);
    samples.push_back(micros_since(begin));
  }
  vexa::bench_dbus::report(state, samples);
}
BENCHMARK(BM_LineToCommitFrame)->Iterations(2000);

}  // namespace

BENCHMARK_MAIN();
