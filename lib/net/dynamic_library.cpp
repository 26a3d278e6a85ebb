/*
 * Opens a shared library and looks up functions in it; the first failure is kept as text in
 * error_, and later lookups are skipped because of it.
 */
#include "lib/net/dynamic_library.hpp"

#include <dlfcn.h>

#include <fmt/format.h>

namespace lib::dynamic_library {

Opened::Opened(const char* library, std::string_view kind, Binding binding) : library_(library), kind_(kind) {
    handle_ = ::dlopen(library, (binding == Binding::Lazy ? RTLD_LAZY : RTLD_NOW) | RTLD_LOCAL);
    if (!handle_) fail(::dlerror());
}

void* Opened::lookup(const char* name) {
    if (!error_.empty()) return nullptr;
    void* address = ::dlsym(handle_, name);
    // dlerror() describes the latest dl call that failed, so it is read at once.
    if (!address) fail(::dlerror());
    return address;
}

void Opened::fail(const char* reason) {
    error_ = fmt::format("The {} library \"{}\" could not be loaded: {}", kind_, library_,
                         reason ? reason : "unknown reason");
}

}  // namespace lib::dynamic_library
