// The text join of a request path to the base URL (url_join.h).
#include "url_join.h"

namespace kx::core {

bool joins_as_text(std::string_view path) noexcept {
    // The empty test must come first, as `path[0]` is read next. A lone "/" passes, and a double
    // slash is refused only at the start.
    if (path.empty() || path[0] != '/' || (path.size() > 1 && path[1] == '/')) return false;
    for (std::size_t i = 1; i < path.size(); ++i) {
        char c = path[i];
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '.' || c == '_' || c == '~' || c == '/';
        if (!plain) return false;
    }
    return true;
}

std::optional<std::size_t> text_join_offset(std::string_view base, std::string_view path) noexcept {
    if (!joins_as_text(path)) return std::nullopt;
    std::size_t host = base.rfind("https://", 0) == 0 ? 8 : base.rfind("http://", 0) == 0 ? 7 : 0;
    // The size test guards the read of `base[host]`, where `host` is the length of the matched
    // scheme prefix.
    if (host == 0 || base.size() <= host || base[host] == '/') return std::nullopt;
    if (base.find_first_of("?#") != std::string_view::npos) return std::nullopt;
    // Exactly one slash joins the two: a base ending in "api/" skips the one in "/v1".
    return base.back() == '/' ? 1 : 0;
}

}  // namespace kx::core
