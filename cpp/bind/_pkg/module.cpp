// Module body of kestrix.backtest._pkg: imports, constants and functions.
#include "pkg.h"

namespace kx::pkg {

using namespace nb::literals;

// The definition of the name space that pkg.h declares extern; it stays unattached until the
// module body binds it to m.
kx::ModuleNamespace global;

}  // namespace kx::pkg

NB_MODULE(_pkg, m) {
    using namespace kx::pkg;
    using namespace nb::literals;

    nb::module_ exceptions = nb::module_::import_("kestrix.exceptions");
    nb::module_ httpx = nb::module_::import_("httpx");
    nb::object api_prefix = nb::module_::import_("kestrix._http").attr("API_PREFIX");

    m.attr("API_PREFIX") = api_prefix;
    m.attr("NetworkError") = exceptions.attr("NetworkError");
    m.attr("KestrixError") = exceptions.attr("KestrixError");
    m.attr("logger") = nb::module_::import_("kestrix.logger").attr("logger");
    m.attr("httpx") = httpx;
    m.attr("tqdm") = nb::module_::import_("tqdm");
    m.attr("zipfile") = nb::module_::import_("zipfile");
    m.attr("shutil") = nb::module_::import_("shutil");
    m.attr("pathlib") = nb::module_::import_("pathlib");

    // A Python addition of two str objects: the resource constant brings its own leading slash, so
    // the prefix is joined without a separator.
    m.attr("_BENCHMARK_DATA_PATH") = api_prefix + nb::str(kBenchmarkDataResource);
    m.attr("_CONTENT_TYPE_ZIP") = kContentTypeZip;
    // In httpx the first number is the default for read, write and pool waits, 300 seconds here,
    // while connect is overridden to 10, so an unreachable host fails early without cutting off a
    // slow transfer.
    m.attr("_DOWNLOAD_TIMEOUT") = httpx.attr("Timeout")(kDownloadTimeout, "connect"_a = kDownloadConnectTimeout);
    m.attr("_DOWNLOAD_CHUNK_SIZE") = kDownloadChunkSize;
    m.attr("_TEMP_DIR_NAME") = kTempDirName;
    m.attr("_PART_FILE_NAME") = kPartFileName;

    global.bind(m);

    register_extract(m);
    register_download(m);
}
