#include "lib/net/tls.hpp"

#include <arpa/inet.h>
#include <poll.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "lib/net/dynamic_library.hpp"

namespace lib::tls {

namespace {

// The OpenSSL functions this module calls, looked up with dlsym (libcrypto's
// through libssl, which depends on it).
#define QMP_SSL_FUNCTIONS(X)             \
    X(OPENSSL_init_ssl)                  \
    X(TLS_client_method)                 \
    X(SSL_CTX_new)                       \
    X(SSL_CTX_free)                      \
    X(SSL_CTX_load_verify_locations)     \
    X(SSL_CTX_set_verify)                \
    X(SSL_CTX_set_options)               \
    X(SSL_CTX_set_security_level)        \
    X(SSL_CTX_ctrl)                      \
    X(SSL_CTX_get0_param)                \
    X(SSL_CTX_get_cert_store)            \
    X(SSL_CTX_set_cert_verify_callback)  \
    X(SSL_new)                           \
    X(SSL_free)                          \
    X(SSL_set_fd)                        \
    X(SSL_ctrl)                          \
    X(SSL_get0_param)                    \
    X(SSL_connect)                       \
    X(SSL_read_ex)                       \
    X(SSL_write_ex)                      \
    X(SSL_get_error)                     \
    X(SSL_get_verify_result)             \
    X(X509_VERIFY_PARAM_set1_host)       \
    X(X509_VERIFY_PARAM_set1_ip_asc)     \
    X(X509_VERIFY_PARAM_set_flags)       \
    X(X509_VERIFY_PARAM_set_hostflags)   \
    X(X509_STORE_CTX_get0_cert)          \
    X(X509_STORE_CTX_get0_param)         \
    X(X509_STORE_CTX_get0_store)         \
    X(X509_STORE_CTX_get1_issuer)        \
    X(X509_STORE_CTX_get0_untrusted)     \
    X(X509_STORE_CTX_get_error)          \
    X(X509_STORE_CTX_get_error_depth)    \
    X(X509_STORE_CTX_set_error)          \
    X(X509_STORE_CTX_set0_verified_chain) \
    X(X509_STORE_set_get_issuer)         \
    X(X509_STORE_load_file)              \
    X(X509_get_ext_by_NID)               \
    X(X509_get_issuer_name)              \
    X(X509_find_by_subject)              \
    X(X509_free)                         \
    X(X509_verify_cert)                  \
    X(X509_get_default_cert_dir)         \
    X(X509_get_default_cert_dir_env)     \
    X(X509_get_default_cert_file)        \
    X(X509_get_default_cert_file_env)    \
    X(X509_verify_cert_error_string)     \
    X(ERR_get_error)                     \
    X(ERR_error_string_n)                \
    X(ERR_clear_error)                   \
    X(ERR_set_mark)                      \
    X(ERR_pop_to_mark)                   \
    X(OPENSSL_sk_num)                    \
    X(EVP_get_digestbyname)              \
    X(EVP_Digest)

// Loaders of error texts, called on the first failure only (declared
// deprecated by OpenSSL's headers, hence by their type).
#define QMP_SSL_STRINGS(X) \
    X(ERR_load_ERR_strings) \
    X(ERR_load_SSL_strings) \
    X(ERR_load_X509_strings)

struct Api {
    QMP_SSL_FUNCTIONS(QMP_DYNAMIC_POINTER)
#define QMP_SSL_LOADER(name) int (*name)() = nullptr;
    QMP_SSL_STRINGS(QMP_SSL_LOADER)
#undef QMP_SSL_LOADER
};

// The system's openssl.cnf is not read (it costs a run more than the
// handshake); the policy of Debian's, TLS 1.2 at least at security level 2,
// is set on each context instead. Error texts are loaded only for a failure
// (see last_error()): loading them costs a successful run 5 %.
void initialise(const Api& api) {
    api.OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ATEXIT | OPENSSL_INIT_NO_LOAD_SSL_STRINGS |
                             OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS,
                         nullptr);
}

#ifdef QMP_STATIC_OPENSSL
// OpenSSL linked into the program (cmake -DQMP_STATIC_OPENSSL=ON).
Result<const Api*> load_api(const char*) {
    static const Api api = [] {
        Api a;
#define QMP_SSL_LINKED(name) a.name = &::name;
        QMP_SSL_FUNCTIONS(QMP_SSL_LINKED)
#undef QMP_SSL_LINKED
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#define QMP_SSL_LINKED_LOADER(name) a.name = &::name;
        QMP_SSL_STRINGS(QMP_SSL_LINKED_LOADER)
#undef QMP_SSL_LINKED_LOADER
#pragma GCC diagnostic pop
        initialise(a);
        return a;
    }();
    return ok(&api);
}
#else
std::string open_library(const char* library, Api& api) {
    dynamic_library::Opened opened(library, "TLS", dynamic_library::Binding::Lazy);
    QMP_SSL_FUNCTIONS(QMP_DYNAMIC_LOOKUP)
    QMP_SSL_STRINGS(QMP_DYNAMIC_LOOKUP)
    if (opened.error().empty()) initialise(api);
    return opened.error();
}

Result<const Api*> load_api(const char* library) { return dynamic_library::load<Api>(library, open_library); }
#endif

const Api* ssl_api() {
    auto api = load_api(LIBRARY);
    return api.ok ? api.value : nullptr;
}

// OpenSSL's text of the last error on this thread, or `fallback`.
std::string last_error(const Api& api, std::string_view fallback) {
    const unsigned long code = api.ERR_get_error();
    if (code == 0) return std::string(fallback);
    static const bool loaded = (api.ERR_load_ERR_strings(), api.ERR_load_SSL_strings(), api.ERR_load_X509_strings(), true);
    (void)loaded;
    char text[256] = {};
    api.ERR_error_string_n(code, text, sizeof text);
    return text;
}

bool is_ip_address(std::string_view host) {
    const std::string text(host);
    unsigned char address[16];
    return ::inet_pton(AF_INET, text.c_str(), address) == 1 || ::inet_pton(AF_INET6, text.c_str(), address) == 1;
}

// --- trust and names ------------------------------------------------------------

// OpenSSL's place for trusted certificates of one kind: the value of its
// variable when set (even empty), else its default.
std::string trusted_place(const char* (*variable)(), const char* (*built_in)()) {
    const char* value = ::secure_getenv(variable());
    return value ? value : built_in();
}

// The bundle file of the handshake in progress on this thread, read into
// the store when the chain cannot end in the directory (see find_issuer).
struct Bundle {
    std::string path;
    bool read = false;
};
thread_local Bundle* bundle_in_use = nullptr;

// The bundle of a handshake while it lasts.
class BundleInUse {
public:
    explicit BundleInUse(Bundle& bundle) { bundle_in_use = &bundle; }
    ~BundleInUse() { bundle_in_use = nullptr; }
    BundleInUse(const BundleInUse&) = delete;
    BundleInUse& operator=(const BundleInUse&) = delete;
};

// Whether the certificates the server sent lead up from `certificate` to
// one whose issuer the store holds already.
bool sent_chain_reaches_store(const Api& api, X509_STORE_CTX* store_ctx, X509* certificate) {
    STACK_OF(X509)* sent = api.X509_STORE_CTX_get0_untrusted(store_ctx);
    if (!sent) return false;
    // A step per sent certificate at most: names that lead round in a circle
    // end too.
    for (int steps = api.OPENSSL_sk_num(reinterpret_cast<const OPENSSL_STACK*>(sent)); steps > 0; --steps) {
        X509* above = api.X509_find_by_subject(sent, api.X509_get_issuer_name(certificate));
        if (!above || above == certificate) return false;  // none sent, or a self-signed one
        X509* trusted = nullptr;
        if (api.X509_STORE_CTX_get1_issuer(&trusted, store_ctx, above) > 0) {
            api.X509_free(trusted);
            return true;
        }
        certificate = above;
    }
    return false;
}

// Reads the bundle into the store, once per handshake.
void read_bundle(const Api& api, X509_STORE* store, Bundle& bundle) {
    bundle.read = true;
    // A missing or unreadable bundle adds nothing; its errors are no errors
    // of the handshake.
    api.ERR_set_mark();
    (void)api.X509_STORE_load_file(store, bundle.path.c_str());
    api.ERR_pop_to_mark();
}

// The trust store's lookup of an issuer: the hashed directory first (one
// file per issuer), the bundle file once it must. OpenSSL asks the store
// first for every certificate of the chain, also for one whose issuer the
// server sent (an intermediate, never in the directory): while the sent
// certificates lead to an issuer the directory holds, the bundle stays
// unread. Else it is read at once, so that OpenSSL's later questions find
// the whole store, as if the bundle had been loaded from the start: a root
// the bundle holds then ends the chain even where the server sent that
// root as an older authority certified it. An issuer the directory holds
// that proves no valid one is verify_chain's matter.
int find_issuer(X509** issuer, X509_STORE_CTX* store_ctx, X509* certificate) {
    const Api& api = *ssl_api();
    const int found = api.X509_STORE_CTX_get1_issuer(issuer, store_ctx, certificate);
    Bundle* bundle = bundle_in_use;
    if (found != 0 || !bundle || bundle->read || bundle->path.empty() ||
        sent_chain_reaches_store(api, store_ctx, certificate))
        return found;
    read_bundle(api, api.X509_STORE_CTX_get0_store(store_ctx), *bundle);
    return api.X509_STORE_CTX_get1_issuer(issuer, store_ctx, certificate);
}

// Whether a failed verification is an issuer's fault, which another
// issuer may mend: a fault of a certificate above the server's own
// (expired, not yet valid, no authority, too weak, ...), or of finding or
// checking the issuer of the server's own. Faults of the server's own
// certificate (its name, its time, its purpose) stay what they are
// whatever the store holds.
bool issuer_at_fault(const Api& api, X509_STORE_CTX* store_ctx) {
    if (api.X509_STORE_CTX_get_error_depth(store_ctx) > 0) return true;
    switch (api.X509_STORE_CTX_get_error(store_ctx)) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
        return true;
    default:
        return false;
    }
}

// Host names are checked with whole-label wildcards only.
constexpr unsigned HOST_FLAGS = X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS;

// The chain's verification, with the common name left out of the host
// check when the certificate has a subjectAltName.
//
// A chain that fails for an issuer's fault is verified once more, with
// the bundle in the store beside what the directory gave (read now if no
// lookup needed it yet), as OpenSSL's own tools hold both: the directory
// may hold an expired copy of a root whose renewal (same name and key) the
// bundle holds, or an expired old root that certified the bundle's new one
// for servers that still send that cross-certificate. Among several
// certificates of an issuer's name in the store, OpenSSL takes one valid
// at the time, and it looks in the store before it follows the
// certificates the server sent; so the second verification ends where
// curl's and `openssl s_client`'s end, and a chain that verifies with the
// directory (the usual one) never opens the bundle.
int verify_chain(X509_STORE_CTX* store_ctx, void*) {
    const Api& api = *ssl_api();
    X509* leaf = api.X509_STORE_CTX_get0_cert(store_ctx);
    if (leaf && api.X509_get_ext_by_NID(leaf, NID_subject_alt_name, -1) >= 0)
        api.X509_VERIFY_PARAM_set_hostflags(api.X509_STORE_CTX_get0_param(store_ctx),
                                            HOST_FLAGS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    const int verified = api.X509_verify_cert(store_ctx);
    Bundle* bundle = bundle_in_use;
    if (verified > 0 || !bundle || bundle->path.empty() || !issuer_at_fault(api, store_ctx)) return verified;
    if (!bundle->read) read_bundle(api, api.X509_STORE_CTX_get0_store(store_ctx), *bundle);
    // A context verifies once: without the chain it built (and its error)
    // OpenSSL builds another from the server's certificates.
    api.X509_STORE_CTX_set0_verified_chain(store_ctx, nullptr);
    api.X509_STORE_CTX_set_error(store_ctx, X509_V_OK);
    return api.X509_verify_cert(store_ctx);
}

// Verification against the trusted certificates (see the header).
void trust(const Api& api, SSL_CTX* ctx, Bundle& bundle) {
    api.SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // A missing directory leaves nothing trusted there: a chain then fails
    // with the issuer not found, as it should.
    const std::string directories = trusted_place(api.X509_get_default_cert_dir_env, api.X509_get_default_cert_dir);
    if (!directories.empty()) (void)api.SSL_CTX_load_verify_locations(ctx, nullptr, directories.c_str());
    api.ERR_clear_error();
    bundle.path = trusted_place(api.X509_get_default_cert_file_env, api.X509_get_default_cert_file);
    api.X509_STORE_set_get_issuer(api.SSL_CTX_get_cert_store(ctx), find_issuer);
    api.SSL_CTX_set_cert_verify_callback(ctx, verify_chain, nullptr);
    api.X509_VERIFY_PARAM_set_flags(api.SSL_CTX_get0_param(ctx), X509_V_FLAG_PARTIAL_CHAIN);
}

// The name the certificate is checked against and SNI carries: the host
// without the trailing dot of an absolute name.
std::string checked_name(std::string_view host) {
    if (host.size() > 1 && host.back() == '.') host.remove_suffix(1);
    return std::string(host);
}

}  // namespace

Result<Done> load(const char* library) {
    auto api = load_api(library);
    if (!api.ok) return fail(std::move(api.error));
    return ok();
}

Session::Session(Session&& other) noexcept : ssl_(other.ssl_), ctx_(other.ctx_), fd_(other.fd_) {
    other.ssl_ = other.ctx_ = nullptr;
}

Session& Session::operator=(Session&& other) noexcept {
    if (this != &other) {
        this->~Session();
        ssl_ = other.ssl_;
        ctx_ = other.ctx_;
        fd_ = other.fd_;
        other.ssl_ = other.ctx_ = nullptr;
    }
    return *this;
}

Session::~Session() {
    const Api* api = ssl_api();
    if (!api) return;
    if (ssl_) api->SSL_free(static_cast<SSL*>(ssl_));
    if (ctx_) api->SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

namespace {

// Whether the call may go on once the socket is ready (then `events` says
// for what), or it is over.
bool retry(const Api& api, SSL* ssl, int rc, short& events) {
    const int error = api.SSL_get_error(ssl, rc);
    if (error == SSL_ERROR_WANT_READ) {
        events = POLLIN;
        return true;
    }
    if (error == SSL_ERROR_WANT_WRITE) {
        events = POLLOUT;
        return true;
    }
    return false;
}

}  // namespace

Io Session::write(std::string_view data, const deadline::Wait& wait) {
    const Api& api = *ssl_api();
    auto* ssl = static_cast<SSL*>(ssl_);
    while (!data.empty()) {
        std::size_t written = 0;
        const int rc = api.SSL_write_ex(ssl, data.data(), data.size(), &written);
        if (rc == 1) {
            data.remove_prefix(written);
            continue;
        }
        short events = 0;
        if (!retry(api, ssl, rc, events)) return Io::Failed;
        if (!deadline::ready(fd_, events, wait)) return Io::TimedOut;
    }
    return Io::Done;
}

Io Session::read(char* buffer, std::size_t size, std::size_t& got, const deadline::Wait& wait) {
    const Api& api = *ssl_api();
    auto* ssl = static_cast<SSL*>(ssl_);
    got = 0;
    for (;;) {
        const int rc = api.SSL_read_ex(ssl, buffer, size, &got);
        if (rc == 1) return Io::Done;
        short events = 0;
        if (!retry(api, ssl, rc, events)) {
            const int error = api.SSL_get_error(ssl, rc);
            api.ERR_clear_error();
            return error == SSL_ERROR_ZERO_RETURN ? Io::Closed : Io::Failed;
        }
        if (!deadline::ready(fd_, events, wait)) return Io::TimedOut;
    }
}

Handshake connect(int fd, std::string_view host, long port, bool verify, const deadline::Wait& wait) {
    Handshake out;
    auto loaded = load_api(LIBRARY);
    if (!loaded.ok) {
        out.failure = loaded.error;
        return out;
    }
    const Api& api = *loaded.value;
    api.ERR_clear_error();
    Session session;
    session.fd_ = fd;
    SSL_CTX* ctx = api.SSL_CTX_new(api.TLS_client_method());
    session.ctx_ = ctx;
    if (!ctx) {
        out.failure = last_error(api, "OpenSSL could not make a TLS context");
        return out;
    }
    // A peer that ends the stream without close_notify ends the answer;
    // whether it is complete, the framing of the answer tells.
    api.SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_COMPRESSION);
    api.SSL_CTX_set_security_level(ctx, 2);
    api.SSL_CTX_ctrl(ctx, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr);
    Bundle bundle;
    if (verify)
        trust(api, ctx, bundle);
    else
        api.SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    SSL* ssl = api.SSL_new(ctx);
    session.ssl_ = ssl;
    if (!ssl || api.SSL_set_fd(ssl, fd) != 1) {
        out.failure = last_error(api, "OpenSSL could not start a TLS session");
        return out;
    }
    const std::string name = checked_name(host);
    const bool ip = is_ip_address(name);
    // Server Name Indication carries names only, never addresses.
    if (!ip)
        api.SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, const_cast<char*>(name.c_str()));
    if (verify) {
        X509_VERIFY_PARAM* param = api.SSL_get0_param(ssl);
        api.X509_VERIFY_PARAM_set_hostflags(param, HOST_FLAGS);
        const int named = ip ? api.X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str())
                             : api.X509_VERIFY_PARAM_set1_host(param, name.data(), name.size());
        if (named != 1) {
            api.ERR_clear_error();
            out.failure = fmt::format("SSL: cannot check the certificate for host name '{}'", host);
            return out;
        }
    }
    const BundleInUse in_use(bundle);
    for (;;) {
        const int rc = api.SSL_connect(ssl);
        if (rc == 1) break;
        short events = 0;
        if (retry(api, ssl, rc, events)) {
            if (deadline::ready(fd, events, wait)) continue;
            out.timed_out = true;
            out.failure = "SSL connection timeout";
            return out;
        }
        const long verified = api.SSL_get_verify_result(ssl);
        if (verify && verified != X509_V_OK) {
            if (verified == X509_V_ERR_HOSTNAME_MISMATCH || verified == X509_V_ERR_IP_ADDRESS_MISMATCH)
                out.failure =
                    fmt::format("SSL: no alternative certificate subject name matches target host name '{}'", host);
            else
                out.failure =
                    fmt::format("SSL certificate problem: {}", api.X509_verify_cert_error_string(verified));
        } else {
            const int saved = errno;
            std::string reason = last_error(api, "");
            if (reason.empty()) reason = saved ? std::strerror(saved) : "Connection closed by peer";
            out.failure = fmt::format("OpenSSL SSL_connect: {} in connection to {}:{}", reason, host, port);
        }
        api.ERR_clear_error();
        return out;
    }
    out.session = std::move(session);
    return out;
}

std::optional<std::string> hex_digest(const char* algorithm, std::string_view data) {
    const Api* api = ssl_api();
    if (!api) return std::nullopt;
    const EVP_MD* md = api->EVP_get_digestbyname(algorithm);
    if (!md) return std::nullopt;
    unsigned char hash[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (api->EVP_Digest(data.data(), data.size(), hash, &size, md, nullptr) != 1) return std::nullopt;
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < size; ++i) {
        out += HEX[hash[i] >> 4];
        out += HEX[hash[i] & 15];
    }
    return out;
}

}  // namespace lib::tls
