// kestrix.backtest._pkg: the benchmark data package. It asks the service for
// the package's address, downloads the zip archive into a part file that
// survives an interrupted call (the next call resumes from its size), and
// unpacks it into a store directory after every member name has been shown to
// stay inside that directory.
#pragma once

#include "conventions.h"
#include "function.h"

#include <Python.h>

namespace kx::pkg {

namespace nb = nanobind;

// The module's own names, looked up at each call.
extern kx::ModuleNamespace global;

using kx::raise_instance;
using kx::truthy;

constexpr const char *kBenchmarkDataResource = "/backtest-data/benchmark-data";
constexpr const char *kContentTypeZip = "application/zip";
constexpr double kDownloadTimeout = 300.0;
constexpr double kDownloadConnectTimeout = 10.0;
constexpr long kDownloadChunkSize = 1048576;
constexpr const char *kTempDirName = "temp";
constexpr const char *kPartFileName = "benchmark.part";

void register_extract(nb::module_ &m);
void register_download(nb::module_ &m);

}  // namespace kx::pkg
