// blogcms-eol: judges the WordPress release of an installation against its
// end-of-life date and tells of newer releases. Its row is in
// lib/eol_plugin.cpp.
#include "lib/frames/eol.hpp"

int main(int argc, char** argv) { return lib::eol_plugin::run("blogcms-eol", argc, argv); }
