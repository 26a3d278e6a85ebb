// The end-of-life plugins (sqldb-eol, webscript-eol, ... seventeen in all):
// one program per product that finds the installed version, judges it with
// lib::version::check_eol and prints one status line with one performance
// data item. They share this frame and differ only by their row in its
// table (lib/eol_plugin.cpp): the product they judge, their own options,
// where the version comes from (commands, a file, or a source of their own)
// and what they say when they find nothing.
//
// The run: parse the options; find the version text; end UNKNOWN with the
// row's not-found text when it is empty (rows without one skip this); judge
// it; print "<product> v<version> (<judgement>)" (just "<version>
// (<judgement>)" for rows without a product word) with the state of the
// judgement and "'<name>'=<version as number>;;;0;".
//
// Commands run without a shell, every option value one argument; a command
// counts as run when it could be started, its exit code is never looked at,
// and only the named stream is read: the first match of the row's pattern in
// the stripped output, its first group stripped, is the version text. In a
// file it is the first match in the whole text, its first group unchanged.
#pragma once

#include <string_view>

namespace lib::eol_plugin {

inline constexpr const char* VERSION = "2024031501";

inline constexpr long long DEFAULT_OFFSET_EOL = -30;
inline constexpr long long DEFAULT_TIMEOUT = 8;

// The program of the deliverable `name` ("webscript-eol"); returns the exit
// code. A name without a row throws std::invalid_argument.
int run(std::string_view name, int argc, char** argv);

}  // namespace lib::eol_plugin
