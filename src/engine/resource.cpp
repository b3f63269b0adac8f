/*
 * Runs requests for custom schemes through the program's handler and gathers each answer into one
 * HttpResponse. serve() lists a Job and posts its open() to the IO thread; from there the job goes
 * through headers() and read() to end(), directly or through a Continue callback that posts the
 * next step. Failures pass through fail(), which also finishes in end(), where `done` is called
 * and the job leaves the list. The mutex guards the list and the loop pointer, so it must not be
 * held while a job is being ended. Small counted structs present the request, its body and the
 * response as CEF objects.
 */
#include "engine/resource.h"

#include <glib.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "engine/log.h"
#include "engine/loop.h"
#include "engine/text.h"

namespace engine {
namespace {

// How much one read asks of the handler; bodies are gathered whole.
constexpr int kReadChunk = 64 * 1024;
// 1 << 30 is 1,073,741,824 bytes; read() fails the job once the gathered body has gone past it.
constexpr size_t kMaxBody = size_t{1} << 30;

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = g_ascii_tolower(c);
    return out;
}

// The scheme of a URL, lower case; empty without one.
std::string scheme_of(std::string_view url) {
    size_t colon = url.find(':');
    return colon == std::string_view::npos ? std::string() : ascii_lower(url.substr(0, colon));
}

// Sizes are compared first, so a prefix is no match and the comparison stays within both views,
// which need no terminator.
bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && g_ascii_strncasecmp(a.data(), b.data(), a.size()) == 0;
}

struct PostDataElement : Counted<cef_post_data_element_t, PostDataElement> {
    // Shared with the request and its PostData, so a large body is not copied for each object the
    // program asks for.
    std::shared_ptr<const std::string> bytes;
    explicit PostDataElement(std::shared_ptr<const std::string> b) : bytes(std::move(b)) {
        table.get_bytes_count = &get_bytes_count;
        table.get_bytes = &get_bytes;
    }
    static size_t get_bytes_count(cef_post_data_element_t* self) noexcept {
        return from(self)->bytes->size();
    }
    static size_t get_bytes(cef_post_data_element_t* self, size_t size, void* out) noexcept {
        const std::string& b = *from(self)->bytes;
        // A short buffer gets the first part only: 10 bytes of body with `size` 4 copy and return
        // 4. There is no read position, so a second call starts at the beginning again.
        size_t n = std::min(size, b.size());
        if (n && out) std::memcpy(out, b.data(), n);
        return out ? n : 0;
    }
};

// One bytes element, or none for a body the engine did not carry.
struct PostData : Counted<cef_post_data_t, PostData> {
    std::shared_ptr<const std::string> bytes;  // null when excluded
    explicit PostData(std::shared_ptr<const std::string> b) : bytes(std::move(b)) {
        table.has_excluded_elements = &has_excluded_elements;
        table.get_element_count = &get_element_count;
        table.get_elements = &get_elements;
    }
    static int has_excluded_elements(cef_post_data_t* self) noexcept {
        // Null bytes can only mean an excluded body here, because get_post_data makes no PostData
        // for a request without a body.
        return from(self)->bytes ? 0 : 1;
    }
    static size_t get_element_count(cef_post_data_t* self) noexcept {
        return from(self)->bytes ? 1 : 0;
    }
    static void get_elements(cef_post_data_t* self, size_t* count,
                             cef_post_data_element_t** elements) noexcept {
        if (!count) return;
        // `count` is the room in `elements` on entry and the number filled on return; one slot is
        // all that is ever used.
        if (*count == 0 || !elements || !from(self)->bytes) {
            *count = 0;
            return;
        }
        elements[0] = &(new PostDataElement(from(self)->bytes))->table;
        *count = 1;
    }
};

struct Request : Counted<cef_request_t, Request> {
    HttpRequest value;
    std::shared_ptr<const std::string> body;
    explicit Request(HttpRequest v) : value(std::move(v)) {
        // The body moves out of `value` into shared storage. For an excluded body `body` stays
        // null, which is how PostData recognises it.
        if (value.has_body && !value.body_excluded)
            body = std::make_shared<const std::string>(std::move(value.body));
        table.get_url = &get_url;
        table.get_method = &get_method;
        table.get_post_data = &get_post_data;
        table.get_header_by_name = &get_header_by_name;
    }
    static cef_string_userfree_t get_url(cef_request_t* self) noexcept {
        return make_userfree(from(self)->value.url);
    }
    static cef_string_userfree_t get_method(cef_request_t* self) noexcept {
        return make_userfree(from(self)->value.method);
    }
    static cef_post_data_t* get_post_data(cef_request_t* self) noexcept {
        Request* r = from(self);
        // Null means the request has no body; an excluded body still gives an object, one with no
        // elements that reports the exclusion.
        if (!r->value.has_body) return nullptr;
        return &(new PostData(r->body))->table;
    }
    static cef_string_userfree_t get_header_by_name(cef_request_t* self,
                                                    const cef_string_t* name) noexcept {
        const std::string* v = find_header(from(self)->value.headers, to_utf8(name));
        return v ? make_userfree(*v) : nullptr;
    }
};

// Filled by get_response_headers on the IO thread only.
struct Response : Counted<cef_response_t, Response> {
    HttpResponse value;
    Response() {
        table.set_status = &set_status;
        table.set_mime_type = &set_mime_type;
        table.set_header_by_name = &set_header_by_name;
    }
    static void set_status(cef_response_t* self, int status) noexcept {
        from(self)->value.status = status;
    }
    static void set_mime_type(cef_response_t* self, const cef_string_t* mime) noexcept {
        from(self)->value.mime = to_utf8(mime);
    }
    static void set_header_by_name(cef_response_t* self, const cef_string_t* name,
                                   const cef_string_t* value, int overwrite) noexcept {
        std::string n = to_utf8(name), v = to_utf8(value);
        if (n.empty()) return;
        HeaderList& headers = from(self)->value.headers;
        // Overwriting removes every earlier value of the name, in whatever case it was written.
        // Without it the new value is added behind the old ones, and find_header still returns the
        // first.
        if (overwrite) {
            headers.erase(std::remove_if(headers.begin(), headers.end(),
                                         [&](const auto& h) { return same_name(h.first, n); }),
                          headers.end());
        }
        headers.emplace_back(std::move(n), std::move(v));
    }
};

}  // namespace

const std::string* find_header(const HeaderList& headers, std::string_view name) {
    // The result points into `headers`, so it is valid only until the list is changed or
    // destroyed.
    for (const auto& h : headers)
        if (same_name(h.first, name)) return &h.second;
    return nullptr;
}

Ref<cef_request_t> make_request(HttpRequest request) {
    return Request::adopt(new Request(std::move(request)));
}

// One request in flight. Its steps run on the IO thread; `cont` only posts the next one.
struct Schemes::Job : std::enable_shared_from_this<Job> {
    enum class Wait { Nothing, Open, Read };

    Schemes* owner;
    std::string scheme;
    HttpRequest request;  // until open() hands it to the program
    Ref<cef_browser_t> browser;
    Ref<cef_frame_t> frame;
    std::function<void(HttpResponse)> done;

    // IO thread only (and the stopping thread once the IO thread is gone).
    Ref<cef_resource_handler_t> handler;
    HttpResponse response;
    // The step a `cont` may resume. Continue compares it with its own kind and drops the call when
    // they differ, for example after open() has already gone on by itself.
    Wait waiting = Wait::Nothing;
    // Set once the outcome is decided; later steps and further calls of fail() test it and return.
    bool finished = false;

    // Ends the job as failed, once. `cancel` is false where there is no handler to tell.
    // `finished` is set before the handler's cancel runs, so a `cont` made from inside that call
    // finds nothing left to resume.
    void fail(std::string why, bool cancel) {
        if (finished) return;
        finished = true;
        if (cancel && handler && handler->cancel) handler->cancel(handler.get());
        HttpResponse failed;
        failed.failed = true;
        failed.error = std::move(why);
        end(std::move(failed));
    }
    // Releases the program's objects and leaves the list before calling `done`. forget() drops the
    // list's reference, so whoever runs this step must hold a shared pointer of its own, as the
    // posted tasks do.
    void end(HttpResponse r) {
        finished = true;
        waiting = Wait::Nothing;
        auto callback = std::move(done);
        handler.reset();
        browser.reset();
        frame.reset();
        owner->forget(this);
        if (callback) callback(std::move(r));
    }
    void open();
    void headers();
    void read();
    Ref<cef_callback_t> callback(Wait what);
};

namespace {

// The program's `cont`: once, from any thread; the job goes on on the IO thread.
struct Continue : Counted<cef_callback_t, Continue> {
    std::weak_ptr<Schemes::Job> job;
    Schemes::Job::Wait what;
    std::atomic<bool> used{false};
    std::function<bool(std::function<void()>)> post;
    Continue(std::weak_ptr<Schemes::Job> j, Schemes::Job::Wait w,
             std::function<bool(std::function<void()>)> p)
        : job(std::move(j)), what(w), post(std::move(p)) {
        table.cont = &cont;
    }
    static void cont(cef_callback_t* self) noexcept {
        Continue* c = from(self);
        // The exchange lets exactly one call through, even when several threads call at the same
        // time.
        if (c->used.exchange(true)) return;
        c->post([job = c->job, what = c->what] {
            // The job may have ended since the post; the weak pointer then gives null. Locking it
            // also keeps the job alive through the step, which may remove it from the list.
            auto j = job.lock();
            if (!j || j->finished || j->waiting != what) return;
            j->waiting = Schemes::Job::Wait::Nothing;
            if (what == Schemes::Job::Wait::Open)
                j->headers();
            else
                j->read();
        });
    }
};

}  // namespace

Ref<cef_callback_t> Schemes::Job::callback(Wait what) {
    // The program may keep the callback past the engine's end: it holds the pipeline, not the job.
    std::shared_ptr<Schemes> o = owner->shared_from_this();
    return Continue::adopt(new Continue(
        weak_from_this(), what, [o](std::function<void()> t) { return o->post_io(std::move(t)); }));
}

void Schemes::Job::open() {
    std::string domain;
    // A URL that does not parse, or has no host, leaves the domain empty, and the factory is
    // looked up with that.
    if (GUri* uri = g_uri_parse(request.url.c_str(), G_URI_FLAGS_NONE, nullptr)) {
        if (const char* host = g_uri_get_host(uri)) domain = ascii_lower(host);
        g_uri_unref(uri);
    }
    Ref<cef_scheme_handler_factory_t> factory = owner->factories_->find(scheme, domain);
    if (!factory || !factory->create) return fail("no handler for this scheme", false);
    // One request object for both calls, as a body is only ever held once.
    Ref<cef_request_t> req = make_request(std::move(request));
    cef_string_t name = make_string(scheme);
    handler = Ref<cef_resource_handler_t>::adopt(
        factory->create(factory.get(), browser.share(), frame.share(), &name, req.share()));
    cef_string_utf16_clear(&name);
    if (!handler) return fail("the scheme handler refused the request", false);

    if (handler->open) {
        int handle = 0;
        Ref<cef_callback_t> cb = callback(Wait::Open);
        // Set before the call, because the handler may use the callback from another thread before
        // open() has returned.
        waiting = Wait::Open;
        int ok = handler->open(handler.get(), req.share(), &handle, cb.share());
        if (!ok) return fail("the scheme handler cancelled the request", true);
        // A nonzero `handle` means the handler is ready now, so the headers follow at once.
        // Clearing `waiting` makes a `cont` that was called as well find nothing to resume. With
        // `handle` 0 the job rests until `cont`.
        if (handle && waiting == Wait::Open) {
            waiting = Wait::Nothing;
            headers();
        }
        return;
    }
    // The older CEF entry point has no `handle`: a nonzero return always waits for `cont` before
    // the headers are asked for.
    if (handler->process_request) {
        Ref<cef_callback_t> cb = callback(Wait::Open);
        waiting = Wait::Open;
        if (!handler->process_request(handler.get(), req.share(), cb.share()))
            return fail("the scheme handler cancelled the request", true);
        return;
    }
    fail("the scheme handler has no open", true);
}

void Schemes::Job::headers() {
    if (finished) return;
    Ref<cef_response_t> r = Response::adopt(new Response);
    int64_t length = -1;
    cef_string_t redirect{};
    if (handler->get_response_headers)
        handler->get_response_headers(handler.get(), r.share(), &length, &redirect);
    // Copied and freed before the test, so the early return does not leak the handler's string.
    std::string redirect_url = to_utf8(&redirect);
    cef_string_utf16_clear(&redirect);
    if (!redirect_url.empty()) return fail("scheme handlers cannot redirect in this engine", true);
    response = std::move(Response::from(r.get())->value);
    if (response.status <= 0) response.status = 200;
    // The announced length only sizes the first allocation and is capped at 1 << 26, 67,108,864
    // bytes, so a huge claim reserves no more than that. The real length comes from the reads.
    if (length >= 0) response.body.reserve(static_cast<size_t>(std::min<int64_t>(length, 1 << 26)));
    read();
}

// Gathers the body until the handler returns 0 or delivers no bytes, then ends the job with the
// response. It is entered from headers() and again from each `cont` for a read, and goes on
// appending to the same `response.body`.
void Schemes::Job::read() {
    if (finished) return;
    std::string chunk(kReadChunk, '\0');
    for (;;) {
        int got = 0;
        int more = 0;
        if (handler->read) {
            // No callback is passed, so this form cannot continue later: a call that gives no
            // bytes ends the body.
            more = handler->read(handler.get(), chunk.data(), kReadChunk, &got, nullptr);
        } else if (handler->read_response) {
            Ref<cef_callback_t> cb = callback(Wait::Read);
            waiting = Wait::Read;
            more =
                handler->read_response(handler.get(), chunk.data(), kReadChunk, &got, cb.share());
            // Nonzero with no bytes means the data comes later. `waiting` stays at Read, and the
            // callback enters read() again with a fresh chunk.
            if (more && got <= 0) return;  // continued through the callback
            waiting = Wait::Nothing;
        }
        if (!more || got <= 0) break;
        if (response.body.size() > kMaxBody) return fail("the response body is too large", true);
        // The handler's count is held to the chunk size, so a larger number cannot read past the
        // buffer.
        response.body.append(chunk.data(), static_cast<size_t>(std::min(got, kReadChunk)));
    }
    end(std::move(response));
}

// ---- Schemes ---------------------------------------------------------------------------

Schemes::Schemes(std::vector<CustomScheme> registered, SchemeFactories* factories, Loop* io)
    : registered_(std::move(registered)), factories_(factories), io_(io) {}

Schemes::~Schemes() = default;

int Schemes::options(std::string_view scheme) const {
    for (const auto& s : registered_)
        if (s.name == scheme) return s.options;
    // Distinct from 0, a registered scheme without options. As -1 has every bit set, callers must
    // test for a negative result before testing a bit.
    return -1;
}

// Posts while holding the lock, so stop() cannot clear the loop between the test and the post.
// False means the task was dropped.
bool Schemes::post_io(std::function<void()> task) {
    std::unique_lock lock(mutex_);
    if (!io_) return false;
    io_->post(std::move(task));
    return true;
}

void Schemes::serve(HttpRequest request, Ref<cef_browser_t> browser, Ref<cef_frame_t> frame,
                    std::function<void(HttpResponse)> done) {
    auto job = std::make_shared<Job>();
    job->owner = this;
    job->request = std::move(request);
    const std::string& url = job->request.url;
    job->scheme = scheme_of(url);
    job->browser = std::move(browser);
    job->frame = std::move(frame);
    job->done = std::move(done);
    {
        std::lock_guard lock(mutex_);
        // Listing and posting share one lock with stop(): a job is either listed in time to be
        // ended there or refused below. The list keeps the job alive while it waits, since the
        // callback holds it weakly.
        if (io_) {
            jobs_.push_back(job);
            io_->post([job] { job->open(); });
            return;
        }
    }
    HttpResponse failed;
    failed.failed = true;
    failed.error = "the engine is shutting down";
    job->done(std::move(failed));
}

void Schemes::forget(const Job* job) {
    // Declared before the lock so that it is destroyed after it: if this is the last reference,
    // the job's destructor runs with the mutex free.
    std::shared_ptr<Job> gone;
    std::lock_guard lock(mutex_);
    auto it =
        std::find_if(jobs_.begin(), jobs_.end(), [&](const auto& j) { return j.get() == job; });
    if (it == jobs_.end()) return;
    gone = std::move(*it);
    jobs_.erase(it);
}

void Schemes::cancel_browser(cef_browser_t* browser) {
    post_io([this, browser] {
        std::vector<std::shared_ptr<Job>> jobs;
        {
            std::lock_guard lock(mutex_);
            // A copy, because fail() leads to forget(), which takes this mutex and erases from the
            // list.
            jobs = jobs_;
        }
        for (const auto& job : jobs)
            if (!job->finished && job->browser.get() == browser)
                job->fail("the browser was closed", true);
    });
}

void Schemes::stop() {
    std::vector<std::shared_ptr<Job>> jobs;
    {
        std::lock_guard lock(mutex_);
        if (!io_) return;
        jobs = jobs_;
        // The IO thread runs what was posted before it stops; this runs after the jobs' steps.
        io_->post([jobs] {
            for (const auto& job : jobs) job->fail("the engine is shutting down", true);
        });
        // Cleared under the lock that covered the copy, so no job can join afterwards and miss its
        // end. From here a late `cont` gets false from post_io and serve() fails at once.
        io_ = nullptr;
    }
}

}  // namespace engine
