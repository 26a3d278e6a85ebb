/*
 * Exercises load() and Opened against the system's maths library and a name that does not exist.
 * The expected texts include the wording of the dynamic loader.
 */
#include "lib/net/dynamic_library.hpp"

#include <gtest/gtest.h>

namespace {

namespace dynamic_library = lib::dynamic_library;

struct Api {
    double (*cos)(double) = nullptr;
    double (*missing)(double) = nullptr;
};

// Counts the runs of open_cos(), to show that a second load() of the same name does not open
// again.
int opened = 0;

std::string open_cos(const char* library, Api& api) {
    ++opened;
    dynamic_library::Opened lib(library, "maths");
    lib.get(api.cos, "cos");
    return lib.error();
}

std::string open_missing(const char* library, Api& api) {
    dynamic_library::Opened lib(library, "maths");
    lib.get(api.missing, "no_such_function_anywhere");
    // "cos" does exist in the library; it stays null only because the lookup before it failed.
    lib.get(api.cos, "cos");
    return lib.error();
}

TEST(DynamicLibrary, LoadsOncePerNameAndCallsThrough) {
    auto first = dynamic_library::load<Api>("libm.so.6", open_cos);
    ASSERT_TRUE(first.ok) << first.error;
    EXPECT_EQ(first.value->cos(0.0), 1.0);
    auto again = dynamic_library::load<Api>("libm.so.6", open_cos);
    ASSERT_TRUE(again.ok);
    // The same pointer comes back, since both calls read one cache entry.
    EXPECT_EQ(again.value, first.value);
    EXPECT_EQ(opened, 1);
}

TEST(DynamicLibrary, FailuresNameTheLibrary) {
    auto absent = dynamic_library::load<Api>("libqmp-absent.so.1", open_cos);
    EXPECT_FALSE(absent.ok);
    EXPECT_EQ(absent.error,
              "The maths library \"libqmp-absent.so.1\" could not be loaded: libqmp-absent.so.1: cannot open "
              "shared object file: No such file or directory");

    // A missing function: the failure names it, and nothing after it is looked up.
    Api api;
    // Called directly and not through load(), so the partly filled struct can be inspected and the
    // cache is not involved.
    const std::string error = open_missing("libm.so.6", api);
    EXPECT_EQ(error.find("The maths library \"libm.so.6\" could not be loaded: "), 0u) << error;
    EXPECT_NE(error.find("undefined symbol: no_such_function_anywhere"), std::string::npos) << error;
    EXPECT_EQ(api.cos, nullptr);
}

}  // namespace
