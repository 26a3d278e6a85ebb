// The source the plugins' precompiled header is built with (CMakeLists.txt).
