#pragma once

// The scheme pipeline: a request for a custom scheme goes to the program's factory and resource
// handler on the IO thread (create, open, a `cont` from any thread, headers, reads in pieces,
// cancel) and comes back as one whole response. WebKit's URI-scheme requests and the page's
// fetch route (route.h) both end here, so the program sees one kind of request either way.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/object.h"
#include "engine/schemes.h"

namespace engine {

class Loop;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The most of a request body the engine carries; of a larger one it keeps nothing.
inline constexpr std::size_t MAX_REQUEST_BODY = std::size_t{16} << 20;

struct HttpRequest {
    std::string url;
    std::string method = "GET";
    HeaderList headers;
    std::string body;  // with has_body only
    bool has_body = false;
    // The body was larger than MAX_REQUEST_BODY: `body` is empty.
    bool body_excluded = false;
};

struct HttpResponse {
    bool failed = false;  // no response: the handler refused, or the engine stopped
    std::string error;    // why, when failed
    int status = 200;
    std::string status_text;
    std::string mime;
    HeaderList headers;  // as the handler set them; Content-Type is in `mime`
    std::string body;
};

// The first value of a header (names compared without case), or null.
const std::string* find_header(const HeaderList& headers, std::string_view name);

// A new request object for the program (navigations use it too).
Ref<cef_request_t> make_request(HttpRequest request);

// Every custom scheme of one engine run, and the requests in flight for them.
class Schemes : public std::enable_shared_from_this<Schemes> {
  public:
    // `factories` outlives this; `io` stays valid until `stop`.
    Schemes(std::vector<CustomScheme> registered, SchemeFactories* factories, Loop* io);
    Schemes(const Schemes&) = delete;
    Schemes& operator=(const Schemes&) = delete;
    ~Schemes();

    const std::vector<CustomScheme>& registered() const { return registered_; }
    // The option bits of a registered scheme (lower case); -1 when it is not registered.
    int options(std::string_view scheme) const;

    // Serves `request` on the IO thread; `done` runs once, on the IO thread, or on the thread
    // that calls `stop` when the engine stops first (as failed).
    void serve(HttpRequest request, Ref<cef_browser_t> browser, Ref<cef_frame_t> frame,
               std::function<void(HttpResponse)> done);
    // Requests of a closed browser that still wait for the program end with cancel.
    void cancel_browser(cef_browser_t* browser);
    // cef_shutdown, before the IO thread stops: every request in flight ends, with cancel.
    void stop();

    struct Job;

  private:
    friend struct Job;
    void start(const std::shared_ptr<Job>& job);
    void forget(const Job* job);
    bool post_io(std::function<void()> task);

    const std::vector<CustomScheme> registered_;
    SchemeFactories* const factories_;

    std::mutex mutex_;  // guards the fields below
    Loop* io_;          // none once stopped
    std::vector<std::shared_ptr<Job>> jobs_;
};

}  // namespace engine
