// The join of a request path to the HTTP client's base URL, done as text
// where that gives exactly the URL httpx would build.
//
// httpx joins a relative path to its base URL by parsing the path, then
// rebuilding and re-parsing the whole URL. For a plain path under an absolute
// base URL without query or fragment the result is the text of the base URL
// (which httpx keeps with a trailing "/" unless its path is empty) followed by
// the path without its leading "/". Sending that absolute URL sends the very
// same request and spares the library one URL parse and rebuild per call;
// every other path is left to httpx to join.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace kx::core {

// True for a path that httpx joins by plain text concatenation: one leading
// "/" (two would start an authority), then only ASCII letters, digits and
// "-._~/", which httpx neither escapes nor reads as a query or fragment.
bool joins_as_text(std::string_view path) noexcept;

// The joined URL is `base` followed by `path` from the returned position on;
// nullopt when only httpx's own join gives it: a path that fails
// joins_as_text, a base that is not "http://" or "https://" with a host
// (httpx joins to a relative base, and the joined text would be joined
// again), or a base that carries "?" or "#".
std::optional<std::size_t> text_join_offset(std::string_view base, std::string_view path) noexcept;

}  // namespace kx::core
