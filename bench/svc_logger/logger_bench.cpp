// One info line through the service logger into a file, beside spdlog
// writing a line of the same fields with its own formatter.
#include <benchmark/benchmark.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "logger/logger.h"

namespace {

std::string TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "svclogbench-XXXXXX").string();
  return ::mkdtemp(tmpl.data());
}

void BM_ServiceLogger(benchmark::State& state) {
  std::string dir = TempDir();
  auto log = logger::InitLogger(dir, "bench.log", 2, 100, "debug");
  int64_t i = 0;
  for (auto _ : state) {
    log->Info({"message", "Uploaded file", "path", "/Users/alice/Documents/report 2024.pdf", "size",
               i++, "elapsed_ms", 12});
  }
  log->Close();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ServiceLogger);

// flush_each_line: our logger hands every line to the file at once (a crash
// loses nothing); spdlog buffers unless told to flush.
void BM_SpdlogReference(benchmark::State& state) {
  std::string dir = TempDir();
  auto log = spdlog::basic_logger_st("ref", dir + "/ref.log");
  if (state.range(0)) log->flush_on(spdlog::level::info);
  log->set_pattern("level=%l ts=%Y-%m-%dT%H:%M:%S.%F%z filename=%s:%# %v");
  int64_t i = 0;
  for (auto _ : state) {
    SPDLOG_LOGGER_INFO(log, "message=\"{}\" path=\"{}\" size={} elapsed_ms={}", "Uploaded file",
                       "/Users/alice/Documents/report 2024.pdf", i++, 12);
  }
  log->flush();
  spdlog::drop("ref");
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SpdlogReference)->ArgName("flush_each_line")->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
