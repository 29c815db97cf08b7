// Module body of kestrix._http: imports, constants, and the HttpClient class.
#include "http.h"

#include <cstdlib>

namespace kx::http {

kx::ModuleNamespace mod;

nb::object checked(PyObject *result) {
    if (!result) throw nb::python_error();
    return nb::steal(result);
}

}  // namespace kx::http

NB_MODULE(_http, m) {
    using namespace kx::http;

    nb::module_ json = nb::module_::import_("json");
    nb::module_ httpx = nb::module_::import_("httpx");
    nb::module_ exceptions = nb::module_::import_("kestrix.exceptions");
    nb::object sign_request = nb::module_::import_("kestrix._signer").attr("sign_request");
    nb::module_ re = nb::module_::import_("re");

    m.attr("json") = json;
    m.attr("Iterator") = nb::module_::import_("collections.abc").attr("Iterator");
    m.attr("contextmanager") = nb::module_::import_("contextlib").attr("contextmanager");
    m.attr("Path") = nb::module_::import_("pathlib").attr("Path");
    m.attr("Any") = nb::module_::import_("typing").attr("Any");
    m.attr("httpx") = httpx;
    m.attr("sign_request") = sign_request;
    for (const char *name : {"ApiKeyRateLimitError", "ApiKeyRevokedError", "AuthError", "IpNotAllowedError",
                             "NetworkError", "KestrixError", "QuotaExceededError", "SDKVersionError", "SignatureError"})
        m.attr(name) = exceptions.attr(name);

    m.attr("DEFAULT_TIMEOUT") = kDefaultTimeout;
    m.attr("MAX_TIMEOUT") = kMaxTimeout;
    m.attr("SDK_VERSION_STATUS") = kSdkVersionStatus;
    m.attr("STREAM_CHUNK_SIZE") = kStreamChunkSize;
    m.attr("HEADER_API_KEY") = kHeaderApiKey;
    m.attr("HEADER_SDK_VERSION") = kHeaderSdkVersion;
    m.attr("HEADER_ESTIMATED_BYTES") = kHeaderEstimatedBytes;
    m.attr("HEADER_ROW_COUNT") = kHeaderRowCount;
    m.attr("API_VERSION") = "v1";
    m.attr("API_PREFIX") = "/api/v1";

    nb::module_ parse = nb::module_::import_("urllib.parse");
    m.attr("urlparse") = parse.attr("urlparse");
    m.attr("urlencode") = parse.attr("urlencode");
    // The failures of the network itself, as opposed to an answer, and a body
    // that does not decode by its content coding (a gzip label on other bytes).
    m.attr("_NETWORK_ERRORS") = nb::make_tuple(httpx.attr("ConnectError"), httpx.attr("TimeoutException"),
                                               httpx.attr("ReadError"), httpx.attr("RemoteProtocolError"),
                                               httpx.attr("ProxyError"), httpx.attr("DecodingError"));
    // The content codings httpx decodes ("br" and "zstd" only with their
    // optional modules); it passes a body in any other coding on undecoded.
    nb::object decoders;
    try {
        decoders = nb::module_::import_("httpx._decoders").attr("SUPPORTED_DECODERS");
    } catch (nb::python_error &) {
        decoders = nb::make_tuple("identity", "gzip", "deflate");
    }
    m.attr("_CONTENT_DECODERS") = decoders;
    // A URL with a query shrinks to its path; then scheme and authority of
    // every remaining URL go.
    m.attr("_QUERY_URL_PATTERN") = re.attr("compile")(R"((https?://[^\s]+?)\?[^\s]*)");
    m.attr("_AUTHORITY_PATTERN") = re.attr("compile")(R"(https?://[^/\s]+)");
    // httpx clients a forked child inherited from its parent and replaced by
    // its own: kept alive, never closed or used (see client_of_this_process).
    m.attr("_INHERITED_CLIENTS") = nb::list();
    mod.bind(m);

    register_module_functions(m);

    // HttpClient is a plain class: methods in the order of its body.
    kx::ClassBody cls(m, "HttpClient");
    register_client_methods(cls);
    register_stream_methods(m, cls);
    register_response_methods(cls);
    cls.make(nb::tuple(),
                   "Signed client of the data service over one httpx connection pool.\n\n"
                   "Every request is sent once and never retried: requests consume quota and carry a "
                   "one-time nonce.");
}
