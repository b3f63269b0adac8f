/*
 * Runs the HTTP client against a local server and checks what goes over the wire, how failures are
 * classed and worded, time limits, size caps, redirects, TLS, parallel use and process exit. A
 * typical test sets up routes on an `HttpServer`, builds a client and passes a request through
 * `send`, which runs it on the shared runtime and blocks for the outcome. A request that must be
 * caught midway is started on another thread, and the test waits until the server has it before
 * moving the runtime's clock or opening the gate. The server's list of requests grows through a
 * test, so its length also shows what was never sent.
 */
#include "http/client.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <source_location>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/runtime.h"
#include "support/http_server.h"
#include "support/task.h"
#include "support/wait.h"

// POSIX leaves this declaration to the program; `run_child` hands the environment on to its child.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using http::Error;
using support::Answer;
using support::eventually;
using support::HeaderList;
using support::HttpServer;
using support::on_runtime;

// An upper bound for blocking waits that only a hang should reach.
constexpr auto kReaper = 30s;

// Builds a client or throws, which GoogleTest reports as a failure of the running test. Tests that
// expect the build to fail call `http::Client::build` themselves.
http::Client client(http::Options options = {}) {
    auto built = http::Client::build(std::move(options));
    if (!built) throw std::runtime_error(built.error());
    return std::move(built).value();
}

// Runs the request on the runtime and blocks the calling thread until it ends. The default for
// `where` is evaluated at the call, so it names the test's line and not this helper.
http::Outcome send(const http::Client& c, http::Request request,
                   std::source_location where = std::source_location::current()) {
    return on_runtime(c.send(std::move(request)), support::kReaper, where);
}

// Orders headers by name and value, so that tests do not depend on the order on the wire. The
// comparison goes by bytes, with capitals before small letters: expected lists have to put "Host"
// before "x-lower".
HeaderList sorted(HeaderList headers) {
    std::sort(headers.begin(), headers.end());
    return headers;
}

TEST(HttpClient, SendsExactlyTheHeadersAskedFor) {
    HttpServer server;
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    const std::string big(2 << 20, 'x');  // large enough for libcurl's Expect: 100-continue
    // `headers` is the complete list the server should see. A header that libcurl adds by itself,
    // such as Accept or Expect, makes the case fail.
    struct Case {
        const char* what;
        http::Request request;
        const char* method;
        std::string body;
        HeaderList headers;
    };
    // The lengths are those of the bodies as written: 30 bytes of JSON and 32 of form data. The
    // form text is already encoded and must not be encoded again. A POST without a body still
    // announces a length of 0, while GET and DELETE announce none.
    const std::vector<Case> cases = {
        {"GET", {.url = server.url("/get?a=1")}, "GET", "", {{"Host", host}}},
        {"JSON POST",
         {.method = http::Method::Post,
          .url = server.url("/json"),
          .body = http::Body::json(R"({"client_name":"mirn Desktop"})")},
         "POST",
         R"({"client_name":"mirn Desktop"})",
         {{"Content-Length", "30"}, {"Content-Type", "application/json"}, {"Host", host}}},
        {"form POST",
         {.method = http::Method::Post,
          .url = server.url("/form"),
          .body = http::Body::form("grant_type=a%3Ab&device_code=x+y")},
         "POST",
         "grant_type=a%3Ab&device_code=x+y",
         {{"Content-Length", "32"},
          {"Content-Type", "application/x-www-form-urlencoded"},
          {"Host", host}}},
        {"POST without a body",
         {.method = http::Method::Post, .url = server.url("/stop")},
         "POST",
         "",
         {{"Content-Length", "0"}, {"Host", host}}},
        {"DELETE with the caller's headers",
         {.method = http::Method::Delete,
          .url = server.url("/release"),
          .headers = {{"Authorization", "Bearer t"}, {"x-lower", "v"}}},
         "DELETE",
         "",
         {{"Authorization", "Bearer t"}, {"Host", host}, {"x-lower", "v"}}},
        {"large PUT",
         {.method = http::Method::Put,
          .url = server.url("/big"),
          .body = http::Body{.content_type = "application/octet-stream", .data = big}},
         "PUT",
         big,
         {{"Content-Length", std::to_string(big.size())},
          {"Content-Type", "application/octet-stream"},
          {"Host", host}}},
    };
    server.fallback([](const support::RecordedRequest&) { return Answer{.status = 204}; });
    auto c = client();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& test = cases[i];
        SCOPED_TRACE(test.what);
        // The request is copied into the call, so the case keeps its URL for the comparison below.
        auto reply = send(c, test.request);
        ASSERT_TRUE(reply) << reply.error().text();
        EXPECT_EQ(reply->status, 204);
        auto requests = server.requests();
        // Exactly one more request per case, so nothing was sent twice.
        ASSERT_EQ(requests.size(), i + 1);
        const auto& seen = requests.back();
        EXPECT_EQ(seen.method, test.method);
        // Cutting the origin off the URL leaves path and query, such as "/get?a=1".
        EXPECT_EQ(seen.target, test.request.url.substr(server.origin().size()));
        EXPECT_EQ(seen.body, test.body);
        EXPECT_EQ(sorted(seen.headers), test.headers);
    }
}

TEST(HttpClient, RefusesHeadersThatCouldBreakTheRequest) {
    HttpServer server;
    server.route("GET", "/", {.body = "ok"});
    // The first five have a bad name: empty, with a space, a colon, a line break, or a byte
    // outside ASCII. The last three have a value with CR LF, a bare LF, or a NUL. The NUL needs
    // the explicit length of 3, as a plain literal would end at it.
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"", "v"},
        {"Bad Name", "v"},
        {"X:Y", "v"},
        {"X\r\nInjected", "v"},
        {"Caf\xc3\xa9", "v"},
        {"X-Value", "a\r\nInjected: yes"},
        {"X-Value", "a\nb"},
        {"X-Value", std::string("a\0b", 3)},
    };
    auto c = client();
    for (const auto& [name, value] : bad) {
        SCOPED_TRACE(name + ": " + value);
        auto reply = send(c, {.url = server.url("/"), .headers = {{name, value}}});
        ASSERT_FALSE(reply);
        // The Builder kind means the request was turned down before it was sent.
        EXPECT_EQ(reply.error().kind(), Error::Kind::Builder);
        EXPECT_TRUE(reply.error().text().starts_with("builder error for url (" + server.url("/") +
                                                     "): invalid "))
            << reply.error().text();
    }
    // The JSON body brings its own Content-Type, so the caller's "content-type" would be a second
    // one. Names are compared without regard to case, and the clash is an error instead of one
    // value winning silently.
    auto twice = send(c, {.method = http::Method::Post,
                          .url = server.url("/"),
                          .headers = {{"content-type", "text/plain"}},
                          .body = http::Body::json("{}")});
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().kind(), Error::Kind::Builder);

    // Every token character passes.
    auto good =
        send(c, {.url = server.url("/"), .headers = {{"!#$%&'*+-.^_`|~09AZaz", "any \t text"}}});
    ASSERT_TRUE(good) << good.error().text();
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);  // nothing refused reached the server
    EXPECT_EQ(requests[0].header("!#$%&'*+-.^_`|~09AZaz"), "any \t text");
}

TEST(HttpClient, FailuresGiveTheirKindAndUrl) {
    HttpServer server;
    // Sends four bytes of an announced 100 and then resets, so the failure comes after the
    // response headers.
    auto reset_midway = std::make_shared<support::BodyStream>();
    reset_midway->push("half");
    reset_midway->reset();
    server.route("GET", "/reset", {.reset = true});
    server.route("GET", "/reset-midway", {.stream = reset_midway, .length = 100});
    // Built by a lambda that is called on the spot, as the stream needs several steps. It ends in
    // the normal way after 9 of the 100 announced bytes, so only the length shows that something
    // is missing.
    server.route("GET", "/short", [] {
        auto stream = std::make_shared<support::BodyStream>();
        stream->push("only this");
        stream->end();
        return Answer{.stream = stream, .length = 100};
    }());
    // A port on which nothing listens, so the connection is refused.
    const std::string refused = "http://127.0.0.1:" + std::to_string(support::closed_port()) + "/x";
    struct Case {
        std::string url;
        Error::Kind kind;
        std::string text_start;
    };
    // The kind tells how far a request got: Request if it failed before a response, Body if it
    // failed after the headers, Builder if the URL could not be used at all. A URL with an
    // unwanted scheme counts as the last.
    const std::vector<Case> cases = {
        {refused, Error::Kind::Request, "error sending request for url (" + refused + "): "},
        {server.url("/reset"), Error::Kind::Request,
         "error sending request for url (" + server.url("/reset") + "): "},
        {server.url("/reset-midway"), Error::Kind::Body,
         "request or response body error for url (" + server.url("/reset-midway") + "): "},
        {server.url("/short"), Error::Kind::Body,
         "request or response body error for url (" + server.url("/short") + "): "},
        {"http://[::1", Error::Kind::Builder, "builder error for url (http://[::1): "},
        {"ftp://127.0.0.1/x", Error::Kind::Builder, "builder error for url (ftp://127.0.0.1/x): "},
        {"file:///etc/hostname", Error::Kind::Builder,
         "builder error for url (file:///etc/hostname): "},
    };
    // Bounds a case that hangs; the check of `timed_out` below then tells such a hang from the
    // failure that is expected.
    auto c = client({.timeout = 20s});
    for (const Case& test : cases) {
        SCOPED_TRACE(test.url);
        auto reply = send(c, {.url = test.url});
        ASSERT_FALSE(reply) << reply->status;
        EXPECT_EQ(reply.error().kind(), test.kind);
        EXPECT_FALSE(reply.error().timed_out());
        EXPECT_TRUE(reply.error().text().starts_with(test.text_start)) << reply.error().text();
        // The text must go on after the fixed beginning, so that the cause is not lost.
        EXPECT_GT(reply.error().text().size(), test.text_start.size());  // libcurl's own words
    }

    // What callers make of a body or status they do not accept.
    const std::string url = "https://api.example/device/code";
    // These errors are made by callers from a response that did arrive, so no server is needed.
    // The class in the text follows the code: 404 is a client error, 503 a server error.
    EXPECT_EQ(Error::decode(url).text(), "error decoding response body for url (" + url + ")");
    EXPECT_EQ(Error::status(404, url).text(),
              "HTTP status client error (404 Not Found) for url (" + url + ")");
    EXPECT_EQ(Error::status(503, url).text(),
              "HTTP status server error (503 Service Unavailable) for url (" + url + ")");
    // Outside text stays on one line.
    EXPECT_EQ(Error(Error::Kind::Request, "http://a/\n", "bad\r\nthing").text(),
              "error sending request for url (http://a/\\n): bad\\r\\nthing");
}

TEST(HttpClient, StatusCodesAreResponsesWithTheirReasonPhrases) {
    HttpServer server;
    auto c = client();
    // An error status is still a response with its body. Only the 200 of these four counts as a
    // success, and it is up to the caller to refuse the others.
    for (int status : {200, 401, 404, 502}) {
        server.route("GET", "/" + std::to_string(status),
                     {.status = status, .body = "s" + std::to_string(status)});
        auto reply = send(c, {.url = server.url("/" + std::to_string(status))});
        ASSERT_TRUE(reply) << reply.error().text();
        EXPECT_EQ(reply->status, status);
        EXPECT_EQ(reply->success(), status == 200);
        EXPECT_EQ(reply->body, "s" + std::to_string(status));
    }
    // 299 and 599 have no registered phrase, so they get the fixed text in place of an empty one.
    const std::vector<std::pair<int, std::string>> texts = {
        {200, "200 OK"},
        {400, "400 Bad Request"},
        {403, "403 Forbidden"},
        {429, "429 Too Many Requests"},
        {500, "500 Internal Server Error"},
        {502, "502 Bad Gateway"},
        {511, "511 Network Authentication Required"},
        {299, "299 <unknown status code>"},
        {599, "599 <unknown status code>"},
    };
    for (const auto& [code, text] : texts) EXPECT_EQ(http::status_text(code), text);
}

TEST(HttpClient, TotalTimeOutEndsTheWholeRequest) {
    HttpServer server;
    // Never opened in this test, so "/held" gets no response at all, while "/stalled" gets its
    // headers and 5 of 1000 bytes. The two end in different phases and so with different texts.
    auto gate = std::make_shared<support::Gate>();
    auto stalled = std::make_shared<support::BodyStream>();
    stalled->push("begun");
    server.route("GET", "/held", {.hold = gate});
    server.route("GET", "/stalled", {.stream = stalled, .length = 1000});

    // On the runtime's clock, moved past the limit once the request is at the server.
    struct Case {
        const char* target;
        const char* kind;
    };
    // Ten minutes is the 600000 ms in the expected text.
    auto c = client({.timeout = 10min});
    for (const Case& test : {Case{"/held", "error sending request"},
                             Case{"/stalled", "request or response body error"}}) {
        SCOPED_TRACE(test.target);
        // Atomic because the chunk callback and the waiting test run on different threads.
        std::atomic<bool> begun = false;
        // The list still holds the earlier case's request, so the wait is for one more than
        // before.
        const auto before = server.requests().size();
        // `send` blocks, so it gets a thread of its own and the test stays free to move the clock.
        auto pending = support::on_thread([&] {
            return send(c, {.url = server.url(test.target), .on_chunk = [&](auto, auto) {
                                begun = true;
                                return base::Result<void>();
                            }});
        });
        // The clock may move only once the request is under way, as a limit that starts after the
        // jump would not run out.
        auto arrived = server.wait_for_requests(before + 1);
        ASSERT_TRUE(arrived.ok()) << arrived.error();
        // Waits for the first piece of the body as well; without it the limit could strike before
        // the headers were read and give the other text. The std::string makes this a comparison
        // of contents and not of pointers.
        if (test.target == std::string("/stalled")) {
            ASSERT_TRUE(eventually([&] { return begun.load(); })) << "no body reached the client";
        }
        // One minute past the limit.
        runtime::Clock::advance(11min);
        auto reply = pending.get();
        ASSERT_FALSE(reply);
        EXPECT_TRUE(reply.error().timed_out());
        EXPECT_EQ(reply.error().text(), std::string(test.kind) + " for url (" +
                                            server.url(test.target) +
                                            "): timed out after 600000 ms");
    }

    // And on real time: the teardown's short limit ends a request the server never answers.
    auto quick = client({.timeout = 200ms});
    auto reply = send(quick, {.url = server.url("/held")});
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().timed_out());
}

TEST(HttpClient, HeadersTimeOutCoversOnlyTheHeaders) {
    HttpServer server;
    // "first " and "second" are 6 bytes each, together the 12 that are announced.
    auto slow = std::make_shared<support::BodyStream>();
    slow->push("first ");
    server.route("GET", "/slow", {.stream = slow, .length = 12});
    auto gate = std::make_shared<support::Gate>();
    server.route("GET", "/held", {.hold = gate});

    auto c = client({.headers_timeout = 10s});
    // Guards `seen` and `announced`, which the callback writes while the test thread polls.
    std::mutex mutex;
    std::string seen;
    std::optional<std::uint64_t> announced;
    auto pending = support::on_thread([&] {
        // The cap of 12 equals the body's length, so a body that just fills it has to pass.
        return send(c, {.url = server.url("/slow"),
                        .max_body = 12,
                        .on_chunk = [&](std::string_view chunk,
                                        std::optional<std::uint64_t> total) -> base::Result<void> {
                            std::lock_guard lock(mutex);
                            seen += chunk;
                            announced = total;
                            return {};
                        }});
    });
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return seen == "first ";
    })) << "the first piece of the body never reached the client";
    // Far past the headers' limit while the body is still coming.
    runtime::Clock::advance(1h);
    // Pushed only after the clock has moved, so the body certainly ends long after the 10 s for
    // the headers.
    slow->push("second");
    auto reply = pending.get();
    // The request is over once `get` returns, so the values below are read without the lock.
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_EQ(reply->body, "first second");
    EXPECT_EQ(seen, "first second");
    EXPECT_EQ(announced, 12u);

    auto held = support::on_thread([&] { return send(c, {.url = server.url("/held")}); });
    // Two, because the request for "/slow" is in the list already.
    auto arrived = server.wait_for_requests(2);
    ASSERT_TRUE(arrived.ok()) << arrived.error();
    runtime::Clock::advance(11s);
    auto late = held.get();
    ASSERT_FALSE(late);
    EXPECT_TRUE(late.error().timed_out());
    // The wording differs from that of the total limit and names the headers' 10 s as 10000 ms.
    EXPECT_EQ(late.error().text(), "error sending request for url (" + server.url("/held") +
                                       "): no response headers within 10000 ms");
}

TEST(HttpClient, BodyCapStopsLargerBodies) {
    HttpServer server;
    // One byte over the cap, and announced as such; "/exact" just fills it.
    server.route("GET", "/announced", {.body = std::string(101, 'a')});
    server.route("GET", "/exact", {.body = std::string(100, 'a')});
    server.fallback([](const support::RecordedRequest&) {
        // Chunked, so nothing is announced: the cap counts what arrives.
        auto stream = std::make_shared<support::BodyStream>();
        // 300 bytes in pieces of ten. The cap of 100 is passed with the eleventh piece, at 110.
        for (int i = 0; i < 30; ++i) stream->push("0123456789");
        stream->end();
        return Answer{.stream = stream};
    });
    auto c = client();
    // "/chunked" has no route of its own and so reaches the fallback. Both ways of exceeding the
    // cap must give the same text.
    for (const char* target : {"/announced", "/chunked"}) {
        SCOPED_TRACE(target);
        auto reply = send(c, {.url = server.url(target), .max_body = 100});
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().text(), "request or response body error for url (" +
                                            server.url(target) +
                                            "): the response body is larger than 100 bytes");
    }
    auto exact = send(c, {.url = server.url("/exact"), .max_body = 100});
    ASSERT_TRUE(exact) << exact.error().text();
    EXPECT_EQ(exact->body.size(), 100u);
}

TEST(HttpClient, ChunkReceiverTakesTheBodyAndCanStopIt) {
    HttpServer server;
    // Five pieces of 1000 bytes, from 'a' to 'e', so a lost or misplaced piece shows in the
    // content.
    server.fallback([](const support::RecordedRequest&) {
        auto stream = std::make_shared<support::BodyStream>();
        for (int i = 0; i < 5; ++i) stream->push(std::string(1000, char('a' + i)));
        stream->end();
        return Answer{.stream = stream};
    });
    auto c = client();
    std::string taken;
    // With `keep_body` off the receiver is the only one to get the data, and the reply's body
    // stays empty. This lets a large download pass through without being held in memory.
    auto streamed = send(c, {.url = server.url("/package"),
                             .on_chunk =
                                 [&](std::string_view chunk, auto total) {
                                     EXPECT_FALSE(total);  // chunked: nothing announced
                                     taken += chunk;
                                     return base::Result<void>();
                                 },
                             .keep_body = false});
    ASSERT_TRUE(streamed) << streamed.error().text();
    EXPECT_TRUE(streamed->body.empty());
    // The pieces may arrive cut differently from how they were pushed, so the test checks the
    // joined text: 5000 bytes, the last thousand all 'e'.
    ASSERT_EQ(taken.size(), 5000u);
    EXPECT_EQ(taken.substr(4000), std::string(1000, 'e'));

    int calls = 0;
    auto stopped = send(c, {.url = server.url("/package"),
                            .on_chunk = [&](std::string_view, auto) -> base::Result<void> {
                                ++calls;
                                return base::err("the disk is full");
                            }});
    ASSERT_FALSE(stopped);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(stopped.error().text(), "request or response body error for url (" +
                                          server.url("/package") + "): the disk is full");
}

TEST(HttpClient, CancellingTheTaskCancelsTheRequest) {
    HttpServer server;
    auto gate = std::make_shared<support::Gate>();
    server.route("GET", "/held", {.hold = gate});
    server.route("GET", "/after", {.body = "fine"});
    auto c = client();

    auto pending = support::on_thread([&] {
        // The deadline lies around the request and is not the client's own limit. That is why the
        // error checked below is the bare "deadline has elapsed", without a URL or kind.
        return on_runtime(runtime::with_timeout(c.send({.url = server.url("/held")}), 1h));
    });
    auto arrived = server.wait_for_requests(1);
    ASSERT_TRUE(arrived.ok()) << arrived.error();
    // Again until it ends: the deadline's timer may start after the request reached the server.
    ASSERT_TRUE(eventually([&] {
        runtime::Clock::advance(2h);
        return pending.ready();
    })) << "the deadline did not cancel the request";
    auto result = pending.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "deadline has elapsed");

    // A plain thread's bound cancels the same way and says so.
    auto bounded = c.send_blocking({.url = server.url("/held")}, 100ms);
    ASSERT_FALSE(bounded);
    EXPECT_TRUE(bounded.error().timed_out());
    EXPECT_EQ(bounded.error().text(), "error sending request for url (" + server.url("/held") +
                                          "): no response within 100 ms");

    // Lets go of the answers still held at the server. The next request then shows that the client
    // works on after two cancelled ones.
    gate->open();
    auto after = c.send_blocking({.url = server.url("/after")}, kReaper);
    ASSERT_TRUE(after) << after.error().text();
    EXPECT_EQ(after->body, "fine");
}

TEST(HttpClient, HttpsTrustsTheCaFileAsked) {
    HttpServer server({.tls = true});
    server.route("GET", "/manifest", {.content_type = "application/json", .body = "{}"});

    // The server's certificate comes from a CA that only this file makes known to the client.
    auto trusted = client({.ca_file = server.ca_file()});
    auto reply = send(trusted, {.url = server.url("/manifest")});
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_EQ(reply->body, "{}");
    EXPECT_EQ(reply->header("content-type"), "application/json");

    // Without the file the system's CAs apply, and they do not know the test's CA.
    auto system = client();
    auto refused = send(system, {.url = server.url("/manifest")});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), Error::Kind::Request);
    EXPECT_NE(refused.error().text().find("certificate"), std::string::npos)
        << refused.error().text();
    // Still only the first request: the handshake failed before the second could be sent.
    EXPECT_EQ(server.requests().size(), 1u);

    // One path that does not exist and one that is a directory. Both have to fail when the client
    // is built and not at its first request.
    for (const std::string& unreadable : {server.ca_file() + ".missing", std::string("/tmp")}) {
        auto refused_file = http::Client::build({.ca_file = unreadable});
        ASSERT_FALSE(refused_file);
        EXPECT_TRUE(refused_file.error().starts_with("builder error: cannot read the CA file \"" +
                                                     unreadable + "\": "))
            << refused_file.error();
    }
}

TEST(HttpClient, FollowsRedirectsOnlyWhenAsked) {
    HttpServer server;
    server.route("GET", "/from", {.status = 302, .headers = {{"Location", "/to"}}});
    server.route("GET", "/to", {.headers = {{"X-Final", "yes"}}, .body = "arrived"});
    server.route("GET", "/loop", {.status = 307, .headers = {{"Location", "/loop"}}});
    server.route("GET", "/away",
                 {.status = 301, .headers = {{"Location", "file:///etc/hostname"}}});

    // By default a redirect is an ordinary response, with its Location left for the caller, and no
    // second request is made.
    auto plain = client();
    auto reply = send(plain, {.url = server.url("/from")});
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_EQ(reply->status, 302);
    EXPECT_EQ(reply->header("location"), "/to");
    EXPECT_EQ(server.requests().size(), 1u);

    auto following = client({.follow_redirects = true});
    auto followed = send(following, {.url = server.url("/from")});
    ASSERT_TRUE(followed) << followed.error().text();
    EXPECT_EQ(followed->status, 200);
    EXPECT_EQ(followed->body, "arrived");
    EXPECT_EQ(followed->header("x-final"), "yes");
    EXPECT_FALSE(followed->header("location"));  // the headers are the final response's
    // One request from the plain client and two from the following one, "/from" and then "/to".
    ASSERT_EQ(server.requests().size(), 3u);
    EXPECT_EQ(server.requests()[2].target, "/to");

    // "/loop" points to itself and would never end without a limit on redirects; "/away" leads to
    // a file URL, which must not be read. The error names the URL that was asked for and not the
    // redirect's target.
    for (const char* target : {"/loop", "/away"}) {
        SCOPED_TRACE(target);
        auto failed = send(following, {.url = server.url(target)});
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().kind(), Error::Kind::Redirect);
        EXPECT_TRUE(failed.error().text().starts_with("error following redirect for url (" +
                                                      server.url(target) + "): "))
            << failed.error().text();
    }
}

TEST(HttpClient, RedirectsNotFollowedAndOversizedHeadersSayWhatTheyAre) {
    HttpServer server;
    // Makes `count` headers with distinct names, so that they stay separate lines; together they
    // take a little over `count` * `length` bytes.
    auto lines = [](int count, std::size_t length) {
        HeaderList headers;
        for (int i = 0; i < count; ++i)
            headers.emplace_back("X-Line-" + std::to_string(i), std::string(length, 'h'));
        return headers;
    };
    struct Case {
        std::string target;
        Answer answer;
        // The reply's error, or the error a caller that refuses the status makes of it.
        std::string text;
    };
    const std::string not_followed = ": a redirect the program does not follow";
    const std::string too_large = ": the response headers are larger than 65536 bytes";
    // The limit is 65536 bytes: 50 lines of 1000 fit, 100 do not. The cases of 200 KiB in one line
    // and 400 lines of 1000 hit libcurl's own bounds first and must still read the same. The
    // redirect remark also goes to a 308 without a Location, but not to 304, which is in the 300
    // range without being a redirect.
    const std::vector<Case> cases = {
        {"/found",
         {.status = 302, .headers = {{"Location", "/elsewhere"}}},
         "HTTP status redirect (302 Found) for url (" + server.url("/found") + ")" + not_followed},
        {"/moved",
         {.status = 301, .headers = {{"Location", "/elsewhere"}}},
         "HTTP status redirect (301 Moved Permanently) for url (" + server.url("/moved") + ")" +
             not_followed},
        {"/temporary",
         {.status = 307, .headers = {{"Location", "https://elsewhere.example/"}}},
         "HTTP status redirect (307 Temporary Redirect) for url (" + server.url("/temporary") +
             ")" + not_followed},
        {"/no-location",
         {.status = 308},
         "HTTP status redirect (308 Permanent Redirect) for url (" + server.url("/no-location") +
             ")" + not_followed},
        {"/not-modified",
         {.status = 304},
         "HTTP status redirect (304 Not Modified) for url (" + server.url("/not-modified") + ")"},
        {"/missing",
         {.status = 404},
         "HTTP status client error (404 Not Found) for url (" + server.url("/missing") + ")"},
        {"/failing",
         {.status = 503},
         "HTTP status server error (503 Service Unavailable) for url (" + server.url("/failing") +
             ")"},
        // Past libcurl's own bound for one line (100 KiB), which it reports as "Out of memory".
        {"/long-line",
         {.headers = {{"X-Big", std::string(200 * 1024, 'h')}}},
         "error sending request for url (" + server.url("/long-line") + ")" + too_large},
        {"/many-lines",
         {.headers = lines(100, 1000)},
         "error sending request for url (" + server.url("/many-lines") + ")" + too_large},
        // Past libcurl's bound for all lines (300 KiB), which it reports in words of its own.
        {"/more-lines",
         {.headers = lines(400, 1000)},
         "error sending request for url (" + server.url("/more-lines") + ")" + too_large},
        {"/fits", {.headers = lines(50, 1000)}, ""},
    };
    for (const auto& c : cases) server.route("GET", c.target, c.answer);
    auto c = client();
    for (const auto& test : cases) {
        SCOPED_TRACE(test.target);
        auto reply = send(c, {.url = server.url(test.target)});
        // Only the oversized headers fail as requests. If "/fits" came here, its empty text would
        // not match, so an unexpected failure is caught as well.
        if (!reply) {
            EXPECT_EQ(reply.error().kind(), Error::Kind::Request);
            EXPECT_EQ(reply.error().text(), test.text);
            continue;
        }
        EXPECT_EQ(reply->status, test.answer.status);
        if (test.text.empty()) {
            EXPECT_TRUE(reply->success());
            // The fiftieth and last line, so the headers arrived to their end.
            EXPECT_EQ(reply->header("X-Line-49"), std::string(1000, 'h'));
        } else {
            // Does what a caller does that refuses the status, with the status and URL taken from
            // the reply.
            EXPECT_EQ(Error::status(reply->status, reply->url).text(), test.text);
        }
    }
}

TEST(HttpClient, ManyRequestsAtOnceFromThreadsAndTasks) {
    HttpServer server;
    auto gate = std::make_shared<support::Gate>();
    // The lambda holds its own reference to the gate, and each answer waits for that one gate.
    server.fallback([gate](const support::RecordedRequest& request) {
        return Answer{.body = "answer to " + request.target, .hold = gate};
    });
    auto c = client({.timeout = 60s});
    constexpr int kEach = 6;
    std::vector<support::Pending<http::Outcome>> replies;
    for (int i = 0; i < kEach; ++i) {
        // Plain threads waiting, and tasks awaiting from other threads.
        replies.push_back(support::on_thread([&, i] {
            return c.send_blocking({.url = server.url("/thread/" + std::to_string(i))}, kReaper);
        }));
        replies.push_back(support::on_thread([&, i] {
            return send(c, {.method = http::Method::Post,
                            .url = server.url("/task/" + std::to_string(i)),
                            .body = http::Body::json(std::to_string(i))});
        }));
    }
    // All of them are at the server at the same time before any is answered.
    auto arrived = server.wait_for_requests(2 * kEach);
    ASSERT_TRUE(arrived.ok()) << arrived.error();
    gate->open();
    std::set<std::string> bodies;
    for (auto& reply : replies) {
        auto outcome = reply.get();
        ASSERT_TRUE(outcome) << outcome.error().text();
        // Each answer names its target, so a reply handed to the wrong request shows.
        EXPECT_EQ(outcome->body, "answer to " + outcome->url.substr(server.origin().size()));
        bodies.insert(outcome->body);
    }
    // 12 different bodies, so no answer was given out twice.
    EXPECT_EQ(bodies.size(), 2u * kEach);
}

// The raw wait status of `program` run with `args`; killed and an error after the reaper.
base::Result<int> run_child(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    // The list has to end with a null pointer.
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn returns the error number itself and does not report it through errno. It takes
    // argv[0] as a path and does not search PATH.
    if (int failed = posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ))
        return base::err(std::string("cannot start ") + argv[0] + ": " + std::strerror(failed));
    int status = 0;
    // With WNOHANG, waitpid gives 0 as long as the child runs, so any other value ends the
    // polling. The call that sees the end also fills in `status`, and the child must not be waited
    // for again after it.
    auto ended = support::wait_until(
        std::string(argv[0]) + " to end", [&] { return waitpid(pid, &status, WNOHANG) != 0; },
        kReaper, 2ms);
    if (!ended) {
        // The killed child is still waited for, so that no zombie is left behind.
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return base::err(ended.error() + "; killed");
    }
    return status;
}

TEST(HttpClient, TheProcessEndsCleanlyWithHttpsRequestsInFlight) {
    HttpServer server({.tls = true});
    // Bodies of 100000 bytes keep the transfers going for a while, so that some are likely to be
    // under way when the child exits.
    server.fallback(
        [](const support::RecordedRequest&) { return Answer{.body = std::string(100000, 'x')}; });
    // A teardown of the TLS library at exit, under threads still using it, crashes about one run
    // in four.
    for (int run = 0; run < 12; ++run) {
        // The probe runs as a process of its own, because a crash during exit shows only in the
        // wait status its parent sees.
        auto status = run_child({MIRN_HTTP_EXIT_PROBE, server.url("/package"), server.ca_file()});
        ASSERT_TRUE(status.ok()) << status.error();
        // Has to come before the exit code is read, which has a meaning only for a child that
        // ended by itself.
        ASSERT_TRUE(WIFEXITED(*status))
            << "run " << run << " ended by signal " << WTERMSIG(*status);
        ASSERT_EQ(WEXITSTATUS(*status), 0) << "run " << run;
    }
}

}  // namespace
