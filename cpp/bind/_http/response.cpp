// Response side: envelope unwrapping, error bodies, the status / service-code
// mapping to package exceptions, and the redaction of network error texts.
#include "http.h"

#include <string>

namespace kx::http {

using namespace nb::literals;

namespace {

constexpr const char *kSdkVersionMessage = "当前 SDK 版本已停止支持,请执行 `pip install -U kestrix` 升级后重试";
constexpr const char *kRevokedMessage = "API Key 已被吊销,请联系管理员或重新申请";
constexpr const char *kIpMessage = "请求来源 IP 不在 API Key 白名单内";
constexpr const char *kRateLimitMessage = "API Key 调用频率超限,请稍后再试";

bool contains(nb::handle container, PyObject *key) {
    int rc = PySequence_Contains(container.ptr(), key);
    if (rc < 0) throw nb::python_error();
    return rc == 1;
}

bool contains(nb::handle container, const char *key) { return contains(container, nb::str(key).ptr()); }

using kx::text_equals;

nb::object unwrap_envelope(nb::handle body) {
    if (PyDict_Check(body.ptr()) && contains(body, "code") && contains(body, "data")) {
        nb::object data = body["data"];
        if (PyDict_Check(data.ptr()) && contains(data, "items") && contains(data, "total")) {
            return data["items"];
        }
        return data;
    }
    return nb::borrow(body);
}

// The start of a body that is not what it should be, for the message: at
// most 80 characters of its text, shown as a Python literal so that control
// characters stay visible.
nb::object excerpt(nb::handle response) {
    nb::object text = response.attr("text");
    if (!PyUnicode_Check(text.ptr())) return nb::str("");
    Py_ssize_t length = PyUnicode_GET_LENGTH(text.ptr());
    nb::object head = checked(PyUnicode_Substring(text.ptr(), 0, length < 80 ? length : 80));
    return nb::str(": {!r}{}").format(head, length > 80 ? "..." : "");
}

// A success answer whose body is not JSON: cut short where the connection
// closed or where its Content-Length ended, encoded in a way the client cannot
// decode, or something else than the service's answer (a proxy's page). None
// of it is data, so it is never handed on as a text.
[[noreturn]] void raise_unreadable_json(nb::handle response, const nb::python_error &error) {
    nb::object encoding = undecodable_encoding(response);
    nb::object content = response.attr("content");
    nb::str what = nb::str("HTTP {}, Content-Type: {}, {} 字节")
                       .format(status_of(response), header_or_dash(response, "Content-Type"), nb::len(content));
    nb::str message = encoding.is_valid()
                          ? nb::str("服务端应答的内容编码 {} 无法解码 ({})").format(encoding, what)
                          : nb::str("服务端应答不是完整的 JSON ({}){}").format(what, excerpt(response));
    nb::object instance = mod("NetworkError")(message, "cause"_a = error.value());
    kx::raise_from(instance, error.value());
}

nb::object handle_response(nb::handle self, nb::handle response) {
    // A redirect is not followed, and its body is not the answer asked for.
    if (status_of(response) >= 300) raise_instance(self.attr("_map_status_error")(response));
    nb::object decoded;
    try {
        decoded = response.attr("json")();
    } catch (nb::python_error &error) {
        // JSONDecodeError, UnicodeDecodeError (both ValueError), and the
        // RecursionError of a nesting too deep to decode.
        if (error.matches(PyExc_ValueError) || error.matches(PyExc_RecursionError)) raise_unreadable_json(response, error);
        throw;
    }
    return unwrap_envelope(decoded);
}

nb::tuple parse_error_body(nb::handle, nb::handle response) {
    nb::object decoded;
    try {
        decoded = response.attr("json")();
    } catch (nb::python_error &error) {
        if (error.matches(PyExc_ValueError)) return nb::make_tuple(response.attr("text"), nb::dict());
        throw;
    }
    if (!PyDict_Check(decoded.ptr())) return nb::make_tuple(response.attr("text"), nb::dict());
    nb::object detail = decoded.attr("get")("message");
    if (!truthy(detail)) detail = decoded.attr("get")("detail");
    if (!truthy(detail)) detail = response.attr("text");
    return nb::make_tuple(nb::str(detail), decoded);
}

// int(body.get(key, 0) or 0): an int stays, a fraction is cut toward zero,
// text is read as a decimal integer; anything else raises the int() error.
nb::object quota_number(nb::handle body, const char *key) {
    nb::object value = body.attr("get")(key, 0);
    if (!truthy(value)) return nb::int_(0);
    PyObject *number = PyNumber_Long(value.ptr());
    if (!number) throw nb::python_error();
    return nb::steal(number);
}

nb::object with_fallback(nb::handle detail, const char *fallback) {
    if (PyUnicode_GET_LENGTH(detail.ptr()) == 0) return nb::str(fallback);
    return nb::borrow(detail);
}

// A redirect: the client follows none (the request's signature and key stay
// with the service it was sent to), so the user has to correct the base URL.
nb::object redirect_error(nb::handle response, long status) {
    nb::str message = nb::str("服务端要求重定向 (HTTP {}) 到 {},客户端不跟随重定向,请检查 base_url")
                          .format(status, header_or_dash(response, "Location"));
    return mod("KestrixError")(message, "status_code"_a = status, "code"_a = nb::none());
}

nb::object map_status_error(nb::handle self, nb::handle response) {
    long status = status_of(response);
    if (status >= 300 && status < 400) return redirect_error(response, status);
    auto [detail, body] = kx::unpack<2>(self.attr("_parse_error_body")(response));
    if (!kx::is_exact_str(detail)) kx::raise_type_error("detail", "str", detail);
    nb::object server_code = PyDict_Check(body.ptr()) ? body.attr("get")("code") : nb::none();

    if (status == kSdkVersionStatus) return mod("SDKVersionError")(with_fallback(detail, kSdkVersionMessage));
    if (text_equals(server_code, "API_KEY_REVOKED")) return mod("ApiKeyRevokedError")(with_fallback(detail, kRevokedMessage));
    if (text_equals(server_code, "IP_NOT_ALLOWED")) return mod("IpNotAllowedError")(with_fallback(detail, kIpMessage));
    if (text_equals(server_code, "API_KEY_RATE_LIMITED")) {
        return mod("ApiKeyRateLimitError")(with_fallback(detail, kRateLimitMessage));
    }
    if (status == 401) {
        nb::object lowered = detail.attr("lower")();
        if (contains(lowered, "signature")) return mod("SignatureError")(detail);
        return mod("AuthError")(detail);
    }
    if (status == 402 || status == 429) {
        nb::object remaining = quota_number(body, "remaining");
        nb::object required = quota_number(body, "required");
        return mod("QuotaExceededError")(detail, "remaining"_a = remaining, "required"_a = required);
    }
    nb::str message = nb::str("服务端错误 ({}): {}").format(status, detail);
    return mod("KestrixError")(message, "status_code"_a = status, "code"_a = server_code);
}

nb::object map_http_error(nb::handle self, nb::handle exc) {
    return self.attr("_map_status_error")(exc.attr("response"));
}

nb::str redact_checked(nb::handle exc) {
    if (!PyObject_TypeCheck(exc.ptr(), reinterpret_cast<PyTypeObject *>(PyExc_Exception))) {
        kx::raise_type_error("exc", "Exception", exc);
    }
    return redact_network_error(exc);
}

// Replacement of one URL-with-query match: the path of the URL before "?".
// Any object with group() is read as a match; None is a TypeError that names
// the argument (re.sub never passes it).
nb::object query_url_to_path(nb::handle match) {
    if (match.is_none()) kx::raise_type_error("match", "re.Match", match);
    return mod("urlparse")(match.attr("group")(1)).attr("path");
}

}  // namespace

long status_of(nb::handle response) {
    nb::object status = response.attr("status_code");
    long value = PyLong_AsLong(status.ptr());
    if (value == -1 && PyErr_Occurred()) throw nb::python_error();
    return value;
}

nb::str redact_network_error(nb::handle exc) {
    nb::str raw = nb::str(exc);
    nb::object text = raw;
    if (contains(raw, "://")) {
        text = mod("_QUERY_URL_PATTERN").attr("sub")(mod("_query_url_to_path"), text);
        text = mod("_AUTHORITY_PATTERN").attr("sub")("", text);
    }
    nb::object name = nb::handle(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr()))).attr("__name__");
    return nb::str("网络请求失败 ({}): {}").format(name, text);
}

bool is_network_error(const nb::python_error &error) { return error.matches(mod("_NETWORK_ERRORS")); }

nb::object header_or_dash(nb::handle response, const char *name) {
    nb::object value = response.attr("headers").attr("get")(name);
    return value.is_none() ? nb::str("-") : value;
}

nb::object undecodable_encoding(nb::handle response) {
    nb::object codings = response.attr("headers").attr("get_list")("content-encoding", "split_commas"_a = true);
    nb::object decoders = mod("_CONTENT_DECODERS");
    for (nb::handle coding : codings) {
        nb::object name = coding.attr("strip")().attr("lower")();
        if (nb::len(name) == 0) continue;
        int known = PySequence_Contains(decoders.ptr(), name.ptr());
        if (known < 0) throw nb::python_error();
        if (!known) return name;
    }
    return nb::object();
}

void raise_for_undecodable_encoding(nb::handle response, const char *prefix) {
    nb::object encoding = undecodable_encoding(response);
    if (!encoding.is_valid()) return;
    nb::str message = nb::str("{}服务端应答的内容编码 {} 无法解码 (HTTP {}, Content-Type: {})")
                          .format(prefix, encoding, status_of(response), header_or_dash(response, "Content-Type"));
    raise_instance(mod("NetworkError")(message));
}

void raise_network_error(const nb::python_error &error, const char *prefix) {
    nb::str message = nb::str("{}{}").format(prefix, redact_network_error(error.value()));
    nb::object instance = mod("NetworkError")(message, "cause"_a = error.value());
    kx::raise_from(instance, error.value());
}

void register_response_methods(kx::ClassBody &cls) {
    cls.def({"_handle_response", {{"self"}, {"response", "httpx.Response"}}, "Any",
             R"doc(Raise the mapped exception for a redirect or a status of 400 or above, NetworkError for a
body that is not whole JSON, else return the JSON data with the envelope removed.)doc"},
            &handle_response);
    cls.def({"_parse_error_body", {{"self"}, {"response", "httpx.Response"}}, "tuple[str, dict[str, Any]]",
             R"doc(Detail text (message, else detail, else the raw text) and the decoded body.)doc"},
            &parse_error_body);
    cls.def({"_map_status_error", {{"self"}, {"response", "httpx.Response"}}, "KestrixError",
             R"doc(Build (not raise) the package exception for an error or redirect answer.)doc"},
            &map_status_error);
    cls.def({"_map_http_error", {{"self"}, {"exc", "httpx.HTTPStatusError"}}, "KestrixError",
             R"doc(The package exception for the response of an httpx status error.)doc"},
            &map_http_error);
}

void register_module_functions(nb::module_ &m) {
    kx::def(m, {"_unwrap_envelope", {{"body", "Any"}}, "Any",
                R"doc(An object with code and data gives its data; a data page with items and total gives its items.)doc"},
            &unwrap_envelope);
    kx::def(m, {"_redact_network_error", {{"exc", "Exception"}}, "str",
                R"doc(Message of a network failure: class name and text, with host and query cut from every URL.)doc"},
            &redact_checked);
    kx::def(m, {"_get_sdk_version", {}, "str", R"doc(The package version, read from the package root at every call.)doc"},
            &get_sdk_version);
    kx::def(m, {"_query_url_to_path", {{"match", "re.Match[str]"}}, "str",
                R"doc(Replacement function of the query-URL pattern: the path of the URL in group 1 of the match.)doc"},
            &query_url_to_path);
}

}  // namespace kx::http
