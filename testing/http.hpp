// The scripted HTTP(S) server of the tests: the stand-in for appliances and
// web APIs that cannot run here. It runs inside the test process (a thread
// per connection), so starting one costs next to nothing; a test fixture
// makes one, the plugin under test talks to it on loopback.
//
// What it answers comes from routes: JSON files in a folder of fixtures
// (every *.route.json in it, in name order; a file holds one route or a
// list; the other files are bodies the routes name), or JSON values given by
// the test. A request gets the first route whose
// request part matches, else 404. A route:
//
//   {"request": {"method": "POST", "path": "/api/login",
//                "query": {"vdom": "root"}, "json": {"user": "admin"}},
//    "auth": {"basic": "admin:secret"},
//    "answer": {"status": 200, "json": {"token": "t1"},
//               "headers": {"X-Auth-Token": "t1"}, "cookies": {"sid": "s1"}}}
//
// request  path (required): the path without the query; a path with "?"
//            must equal the whole request target, query included, as sent;
//            "*" matches every path.
//          method: only this one (a "GET" route answers HEAD too); any when
//            missing.
//          query: parameters that must be there with these (decoded) values.
//          json: the request body must be JSON that holds this value (objects:
//            these keys with matching values, others may be there too).
// auth     what the request must carry, all of it: "basic" and "digest"
//          ("user:password"), "bearer" (the token), "header" (names, in any
//          case, and values: API keys, session tokens), "cookie" (names and
//          values). Otherwise the answer is "refused" when the route has one,
//          else 401 with the matching WWW-Authenticate challenge. Refused
//          requests do not count in a sequence.
// answer   status (200), reason (the standard phrase), headers (an object, or
//          a list of [name, value] pairs for repeated names), cookies (each a
//          Set-Cookie header), and one of: body (text, sent in `charset`,
//          default UTF-8), json (any value, sent as JSON text, Content-Type
//          application/json unless headers name one), body_file (a file
//          beside the route file, or a path given by the test), body_hex
//          (raw bytes), echo (true: the request as JSON, {"method",
//          "target", "headers": {name: value}, "body"}). location_base: a
//          Location header of this text followed by the request's target
//          (a redirect of every path to another server). And how to
//          misbehave: delay (seconds before the
//          answer), hang (never answer), close (close the connection without
//          a word), stall (the status line, the headers and the body, then
//          nothing, though Content-Length promised 1000 bytes more).
// answers  instead of answer: a sequence; the n-th request of the route gets
//          the n-th answer, and the last one repeats.
//
// Unknown fields are errors, so a misspelt field never passes silently.
//
// Every request is logged before it is answered, one JSON line each (method,
// target, path, query, headers as sent, body, the TLS server name) in log_path(); requests() reads
// them back. Requests in proxy form ("GET http://host/path") are matched with
// the whole URL as their path. The server speaks HTTP/1.1 and closes the
// connection after each answer.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/tls.hpp"

namespace harness {

// One request as the server received it.
struct HttpRequest {
    std::string method;
    std::string target;  // as sent, query included
    std::string path;    // the target without the query
    std::string query;   // after the "?", still encoded
    std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
    std::string body;
    // The host name the client named in its TLS handshake (SNI); empty
    // over plain http or when it named none.
    std::string server_name;
    // The first header of that name, in any case.
    [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

struct HttpServerOptions {
    // Folders of route files, or single route files.
    std::vector<std::string> routes;
    // More routes: one route or a list of them, after those of the files.
    nlohmann::ordered_json extra = nullptr;
    // HTTPS with `certificate`, or with the shared test CA's certificate for
    // localhost and 127.0.0.1 when that is empty.
    bool tls = false;
    Certificate certificate{};
    // Listen on this address, in this network namespace (see netns.hpp).
    std::string address = "127.0.0.1";
    std::string netns;
};

// Bytes as the hex digits of an answer's body_hex, for a body that is no
// text in any charset.
[[nodiscard]] std::string hex(std::string_view bytes);

class HttpServer {
public:
    explicit HttpServer(HttpServerOptions options = {});
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    [[nodiscard]] int port() const;
    // "http(s)://<address>:<port><path>"
    [[nodiscard]] std::string url(std::string_view path = "/") const;
    // Adds routes (one or a list) after those there are, for routes that
    // need to know the port.
    void add(const nlohmann::ordered_json& routes);
    // The requests so far, in the order they came.
    [[nodiscard]] std::vector<HttpRequest> requests() const;
    [[nodiscard]] std::string log_path() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace harness
