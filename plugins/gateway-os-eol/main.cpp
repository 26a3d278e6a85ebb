// gateway-os-eol: judges the FortiOS release of a FortiGate appliance against
// its end-of-life date and tells of newer releases. Its row is in
// lib/eol_plugin.cpp.
#include "lib/frames/eol.hpp"

int main(int argc, char** argv) { return lib::eol_plugin::run("gateway-os-eol", argc, argv); }
