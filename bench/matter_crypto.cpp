// Matter encryption throughput against OpenSSL's own AES-256-GCM speed, measured in the same
// run: sealing and opening 1 MiB and 50 MiB blobs in memory through the store (its key lookup,
// key-file check and associated data included, output buffers reused as a server reuses them)
// against `openssl speed -evp aes-256-gcm` at 16 KiB blocks. Both sides are timed in CPU time
// (openssl speed's default), which a shared, busy machine disturbs far less than wall time.
// The last line is "ratio: X", the worst of the four rates over OpenSSL's rate. Target: 0.7.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ondrel/security/matter_store.h"
#include "platform/crypto.h"
#include "platform/process.h"

namespace fs = std::filesystem;
using ondrel::security::MatterStore;
using ondrel::security::StaticKeyProvider;

namespace {

// Bytes per second of `openssl speed -evp aes-256-gcm -bytes 16384` (machine-readable form).
double openssl_rate() {
  platform::ProcessResult r =
      platform::run_process({"/usr/bin/openssl", "speed", "-evp", "aes-256-gcm", "-bytes", "16384",
                             "-seconds", "3", "-mr"},
                            std::chrono::seconds(120));
  if (!r.ok()) return 0;
  // "+F:<n>:AES-256-GCM:<bytes per second>"
  size_t at = r.output.find("+F:");
  if (at == std::string::npos) return 0;
  size_t end = r.output.find('\n', at);
  std::string line = r.output.substr(at, end == std::string::npos ? std::string::npos : end - at);
  size_t colon = line.rfind(':');
  return colon == std::string::npos ? 0 : std::atof(line.c_str() + colon + 1);
}

class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      auto it = run.counters.find("bytes_per_second");
      if (it != run.counters.end() && run.run_type == Run::RT_Iteration)
        rates[run.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
  std::string tmpl = (fs::temp_directory_path() / "bench-matter-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  const fs::path root = tmpl;
  auto provider = std::make_shared<StaticKeyProvider>(platform::random_secret(32));
  MatterStore store(root, provider, true, "matters");
  const platform::Environ env;

  const double reference = openssl_rate();
  benchmark::Initialize(&argc, argv);
  for (size_t mib : {size_t{1}, size_t{50}}) {
    auto plain = std::make_shared<std::string>(mib << 20, 'p');
    auto blob = std::make_shared<std::string>(store.encrypt_blob("bench", *plain, env));
    // Output buffers live across runs and are touched once before timing: the first touch of
    // fresh pages is the kernel's cost (very high on this kind of virtual machine), paid once
    // by a server that reuses its buffers.
    auto sealed_out = std::make_shared<std::string>(*blob);
    auto opened_out = std::make_shared<std::string>(*plain);
    benchmark::RegisterBenchmark(
        ("encrypt/" + std::to_string(mib) + "MiB").c_str(),
        [&store, &env, plain, sealed_out](benchmark::State& state) {
          for (auto _ : state) {
            store.encrypt_blob_into("bench", *plain, *sealed_out, env);
            benchmark::DoNotOptimize(sealed_out->data());
          }
          state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(plain->size()));
        })
        ->MinTime(1.0);
    benchmark::RegisterBenchmark(
        ("decrypt/" + std::to_string(mib) + "MiB").c_str(),
        [&store, blob, plain, opened_out](benchmark::State& state) {
          for (auto _ : state) {
            store.decrypt_blob_into("bench", *blob, *opened_out);
            benchmark::DoNotOptimize(opened_out->data());
          }
          state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(plain->size()));
        })
        ->MinTime(1.0);
  }
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(root, ec);

  std::printf("openssl speed -evp aes-256-gcm (16 KiB): %.1f MB/s\n", reference / 1e6);
  double worst = reference > 0 && collector.rates.size() == 4 ? 1e300 : 0;
  for (const auto& [name, rate] : collector.rates) {
    std::printf("%s: %.1f MB/s (%.3f of openssl)\n", name.c_str(), rate / 1e6,
                reference > 0 ? rate / reference : 0.0);
    if (reference > 0) worst = std::min(worst, rate / reference);
  }
  std::printf("target: 0.7\n");
  std::printf("ratio: %.3f\n", worst);
  return 0;
}
