// Runs a PowerShell script or a cmd.exe command on a remote Windows host
// over WinRM: a WS-Management client on lib::url and lib::xml.
//
// One run is one remote shell: create it, start the command in it, receive
// its output until the command is done, signal it to end, delete the shell
// (also when the run ends on the way).
// A PowerShell script travels as `powershell -encodedcommand <Base64 of the
// script in UTF-16LE>`, so no quoting of cmd.exe or PowerShell touches it.
//
// The endpoint is https://<host>:5986/wsman unless WINRM_HOSTNAME is a URL
// itself ("http://host:5985/wsman"); certificates and the host name are
// always verified. The transports: "basic" (refused over plain http, where
// the password would travel in clear), "ntlm", and "kerberos" (Negotiate
// with the ticket of the caller's credential cache; take one with kinit).
// Messages are not encrypted on the WS-Management level, so a Windows host
// takes ntlm and kerberos over http only when it allows unencrypted
// traffic: use https.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/cli/argparse.hpp"
#include "lib/core/result.hpp"
#include "lib/io/disk.hpp"
#include "plugins/addrpool-fill/powershell.hpp"

namespace lib::winrm {

inline constexpr const char* VERSION = "2023112901";

inline constexpr const char* TRANSPORTS[] = {"basic", "ntlm", "kerberos"};
inline constexpr int HTTPS_PORT = 5986;
// Seconds one WS-Management request may take; a Receive answers within
// OPERATION_TIMEOUT with output or a time-out fault and is asked again.
inline constexpr long long REQUEST_TIMEOUT = 60;
inline constexpr const char* OPERATION_TIMEOUT = "PT20S";
// Receive answers in a row that bring neither output nor the end of the
// command before the run gives up (with OPERATION_TIMEOUT, two minutes of a
// silent command; a host that answers at once with nothing, no endless loop).
inline constexpr int IDLE_RECEIVES = 6;
// A command that keeps sending output is not received past the run's
// deadline (lib::deadline ends the run, "the end of the command on <host>")
// nor past this much output, the bound of every answer (lib::disk).
inline constexpr std::size_t MAX_OUTPUT_BYTES = disk::MAX_READ_BYTES;
// Seconds the deletion of the shell may take, also after the run has ended
// at its deadline.
inline constexpr long long DELETE_TIMEOUT = 5;

// The WinRM fields of a plugin's options.
struct Options {
    std::optional<std::string> WINRM_HOSTNAME;
    std::optional<std::string> WINRM_USERNAME;
    std::optional<std::string> WINRM_PASSWORD;
    std::optional<std::string> WINRM_DOMAIN;
    std::string WINRM_TRANSPORT = "ntlm";
};

// Adds --winrm-hostname, --winrm-username, --winrm-password, --winrm-domain
// and --winrm-transport (default `options.WINRM_TRANSPORT`).
void add_options(argparse::Parser& parser, Options& options);

// Whether the WinRM client can work here (its HTTP library loads).
[[nodiscard]] bool have_winrm();

// The endpoint URL the settings name, or why they cannot be used: no host,
// Basic authentication over http, no user or password for basic and ntlm.
[[nodiscard]] Result<std::string> endpoint(const Options& options);

// The user as the host gets it: WINRM_USERNAME, with "@" and WINRM_DOMAIN
// when a domain is given.
[[nodiscard]] std::string user(const Options& options);

// The -encodedcommand argument for a script: Base64 of its UTF-16LE form
// (bytes that are no UTF-8 become U+FFFD).
[[nodiscard]] std::string encode_ps(std::string_view script);

// The error text of a PowerShell run in CLIXML form ("#< CLIXML" and the
// serialised error records) as plain text: the error strings joined, their
// _xHHHH_ escapes decoded. Other text comes back unchanged.
[[nodiscard]] std::string clixml_errors(std::string_view text);

// Runs the script as PowerShell on the host; the result has no `args`. The
// error text says why nothing came back (settings, connection, refused
// credentials, a fault of the host).
[[nodiscard]] Result<powershell::PsRunResult> run_ps(const Options& options, std::string_view script);

// Runs a cmd.exe command with its parameters on the host.
[[nodiscard]] Result<powershell::PsRunResult> run_cmd(const Options& options, std::string_view command,
                                                      const std::vector<std::string>& parameters = {});

}  // namespace lib::winrm
