// kestrix._auth: the access key / signing secret check of the client class.
#include "conventions.h"
#include "function.h"

#include <Python.h>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

constexpr const char *kMissingCredentials =
    "access_key 和 sign_secret 必须同时显式传入且非空，示例：Kestrix(access_key='AK...', "
    "sign_secret='...', base_url='https://...')";

// A value that is not None must already be a str here, because PyUnicode_GET_LENGTH is meant for
// str objects only. Text of blanks counts as given: " " has length 1.
bool missing(nb::handle value) { return value.is_none() || PyUnicode_GET_LENGTH(value.ptr()) == 0; }

nb::tuple get_credentials(nb::handle access_key, nb::handle sign_secret) {
    // The argument checks come first because missing() reads a text length from whatever is not
    // None.
    kx::arg_str_or_none(access_key, "access_key");
    kx::arg_str_or_none(sign_secret, "sign_secret");
    // One absent half is enough to raise: "AK" with "" fails just as None with None does.
    if (missing(access_key) || missing(sign_secret)) {
        kx::raise_package_error("AuthError", nb::str(kMissingCredentials));
    }
    return nb::make_tuple(access_key, sign_secret);
}

}  // namespace

NB_MODULE(_auth, m) {
    m.attr("AuthError") = nb::module_::import_("kestrix.exceptions").attr("AuthError");
    kx::def(m,
            {"get_credentials", {{"access_key", "str | None"}, {"sign_secret", "str | None"}}, "tuple[str, str]",
             R"doc(Check that both halves of the key pair were given and return them as (access_key, sign_secret).)doc"},
            &get_credentials);
}
