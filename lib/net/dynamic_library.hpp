// Shared libraries that a run loads with dlopen when it first needs them
// (libcurl for an HTTP request, libsmbclient for an smb:// path), so a run
// that does not need one never maps it and the libraries it depends on.
//
// A module lists the functions it calls in a struct of typed pointers and
// fills it in one function, which load() calls once per library name:
//
//   std::string open_library(const char* library, Api& api) {
//       dynamic_library::Opened opened(library, "HTTP client");
//       opened.get(api.easy_init, "curl_easy_init");
//       return opened.error();
//   }
//   auto api = dynamic_library::load<Api>(LIBRARY, open_library);
//
// With the functions in a list macro, QMP_DYNAMIC_POINTER makes the struct's
// members and QMP_DYNAMIC_LOOKUP the lookups (of `opened` into `api`):
//
//   #define FUNCTIONS(X) X(smbc_new_context) X(smbc_free_context)
//   struct Api { FUNCTIONS(QMP_DYNAMIC_POINTER) };
//   ... FUNCTIONS(QMP_DYNAMIC_LOOKUP) ...
//
// Failure texts name the library:
//   The HTTP client library "libcurl.so.4" could not be loaded: <reason>
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "lib/core/result.hpp"

#define QMP_DYNAMIC_POINTER(name) decltype(&::name) name = nullptr;
#define QMP_DYNAMIC_LOOKUP(name) opened.get(api.name, #name);

namespace lib::dynamic_library {

// A library opened for the rest of the run (never closed) and the lookup of
// its functions; after the first failure nothing more is looked up.
// How a library's calls into its own dependencies are bound: all at load
// (Now), or each on its first call (Lazy: a library of thousands of
// functions, such as OpenSSL, of which a run calls a few dozen).
enum class Binding { Now, Lazy };

class Opened {
public:
    // `kind` names the library in failure texts: "HTTP client", "SMB client".
    Opened(const char* library, std::string_view kind, Binding binding = Binding::Now);

    // Points `function` at the library's function `name`.
    template <class F>
    void get(F& function, const char* name) {
        if (void* address = lookup(name)) function = reinterpret_cast<F>(address);
    }

    // Empty while all went well, else the failure text.
    [[nodiscard]] const std::string& error() const { return error_; }

private:
    void* lookup(const char* name);
    void fail(const char* reason);

    void* handle_ = nullptr;
    const char* library_;
    std::string_view kind_;
    std::string error_;
};

// The functions of `library` as `open(library, api)` fills them (it returns
// the failure text, or an empty one); open runs once per library name, and
// its outcome stands for the rest of the run.
template <class Api>
[[nodiscard]] Result<const Api*> load(const char* library, std::string (*open)(const char*, Api&)) {
    struct Loaded {
        Api api;
        std::string error;
    };
    // Never destroyed and its entries never move: a thread the run gave up
    // on (a database connect) may still call the library while the process
    // exits.
    static auto& cache = *new std::map<std::string, Loaded, std::less<>>;
    auto [entry, fresh] = cache.try_emplace(library);
    Loaded& loaded = entry->second;
    if (fresh) loaded.error = open(library, loaded.api);
    if (!loaded.error.empty()) return fail(loaded.error);
    return ok(static_cast<const Api*>(&loaded.api));
}

}  // namespace lib::dynamic_library
