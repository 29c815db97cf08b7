// kestrix._http: the one gateway between the package and the data service.
//
// HttpClient is a plain Python class (built with type() in module.cpp) whose
// methods are the C++ functions of client.cpp, response.cpp and stream.cpp.
// Methods reach each other through attribute lookup on self, so a subclass or
// an instance may replace any of them.
#pragma once

#include "conventions.h"
#include "function.h"

#include <Python.h>

namespace kx::http {

namespace nb = nanobind;

// The module's globals: the modules, classes, package exceptions and
// patterns that calls use are looked up in them at each call, as module-level
// Python code does.
extern kx::ModuleNamespace mod;

// Take ownership of the result of a C API call that returns a new reference
// or NULL with an exception set.
nb::object checked(PyObject *result);

// Default request timeout in seconds.
constexpr double kDefaultTimeout = 60.0;
constexpr double kMaxTimeout = 60.0;
constexpr double kConnectTimeout = 10.0;
constexpr long kSdkVersionStatus = 426;
constexpr long kStreamChunkSize = 65536;
constexpr const char *kHeaderApiKey = "X-Api-Key";
constexpr const char *kHeaderSdkVersion = "X-Sdk-Version";
constexpr const char *kHeaderEstimatedBytes = "X-Estimated-Bytes";
constexpr const char *kHeaderRowCount = "X-Row-Count";
constexpr const char *kStreamFailurePrefix = "流式请求失败(不自动重试,见 stream_post docstring): ";

// The httpx client that requests of this process go through: `_client`, or,
// in a forked child, a client of the child's own that replaces it (the
// inherited one is kept open and unused, see client.cpp).
nb::object client_of_this_process(nb::handle self);

// Compact UTF-8 JSON of a request body: no blanks between tokens, non-ASCII
// characters as themselves, members in the mapping's own order.
nb::bytes compact_json(nb::handle body);

// The package version, looked up in the package root at every call.
nb::object get_sdk_version();

// "网络请求失败 (<class>): <text without host or query>".
nb::str redact_network_error(nb::handle exc);

// The HTTP status of a response as a C long.
long status_of(nb::handle response);

// True when the pending error is one of the five network failure types.
bool is_network_error(const nb::python_error &error);

// raise NetworkError(prefix + redacted text, cause=error) from error.
[[noreturn]] void raise_network_error(const nb::python_error &error, const char *prefix);

// The value of a response header, or "-" when the answer has none.
nb::object header_or_dash(nb::handle response, const char *name);

// The first content coding of an answer that httpx cannot decode (it hands
// such a body on as it came), or an invalid object when it can decode them all.
nb::object undecodable_encoding(nb::handle response);

// NetworkError (prefix first) naming the coding, when the answer has one that
// cannot be decoded.
void raise_for_undecodable_encoding(nb::handle response, const char *prefix);

// Class-body builders: each adds its methods to the namespace of HttpClient,
// in the order the class lists them.
void register_client_methods(kx::ClassBody &cls);
void register_stream_methods(nb::module_ &m, kx::ClassBody &cls);
void register_response_methods(kx::ClassBody &cls);
void register_module_functions(nb::module_ &m);

using kx::raise_instance;
using kx::truthy;

}  // namespace kx::http
