// enterprise-distro-eol: judges the Red Hat Enterprise Linux release of this
// host against its end-of-life date and tells of newer releases. Its row is in
// lib/eol_plugin.cpp.
#include "lib/frames/eol.hpp"

int main(int argc, char** argv) { return lib::eol_plugin::run("enterprise-distro-eol", argc, argv); }
