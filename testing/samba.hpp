// The Samba server that SMB tests read from: testing/samba.py, started on
// loopback once per ctest run by the fixture "samba" (CMakeLists.txt gives it
// to every test whose name contains "Smb"). Its shares and their content are
// listed in testing/samba.py.
//
// To run such a test outside ctest, start a server by hand and name its state
// file:  /usr/bin/python3 testing/samba.py start /tmp/smb.json
//        QMP_SAMBA_STATE=/tmp/smb.json build-test/tests/lib_tests --gtest_filter='*Smb*'
#pragma once

#include <string>
#include <string_view>

namespace harness {

struct Samba {
    int port = 0;
    std::string root;  // the server's directory; the shares' files are in root + "/share"
    std::string user;
    std::string password;
    // The SMB path of `rest` ("<share>/<path>") on this server: "127.0.0.1:<port>/<rest>".
    [[nodiscard]] std::string path(std::string_view rest) const;
};

// The running server; throws when there is none (QMP_SAMBA_STATE unset, or
// its file unreadable).
[[nodiscard]] const Samba& samba();

}  // namespace harness
