// The HTTP client on libcurl's multi interface.
//
// Threads and order:
// - One driver for the process owns the multi handle. Everything that touches it runs on the
//   driver's strand on the runtime's task pool, one handler at a time: adding and removing easy
//   handles, `curl_multi_socket_action`, the socket and timer callbacks libcurl makes from inside
//   those calls, the body and header callbacks of every transfer, its time-outs and its end.
// - A caller builds its transfer (easy handle, header list, body) on its own thread, hands it to
//   the strand and never touches it again. The strand is then its one owner: `Driver::finish`
//   removes the easy handle from the multi handle, and the transfer's destructor, which runs
//   there too, cleans it up.
// - The result goes back to the caller by a post to the awaiting task's executor, or under the
//   blocking waiter's mutex, a leaf lock: nothing else is taken or called while it is held. No
//   other lock exists here, and none is held while libcurl runs.
// - Cancellation and the waiter's bound reach a transfer only through the strand, by a weak
//   reference, so a late one finds the transfer gone and does nothing.

#include "http/client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio.hpp>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "base/immortal.h"
#include "base/io.h"
#include "base/panic.h"
#include "base/text.h"
#include "http/libcurl.h"

namespace http {
namespace {

using Strand = asio::strand<asio::any_io_executor>;

constexpr long kMaxRedirects = 10;

// The most header bytes a transfer takes, all its responses' together (interim ones and
// redirects followed). Below libcurl's own bounds (300 KiB in all, 100 KiB a line), so a
// response past it gets this text rather than libcurl's.
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
std::string headers_too_large() {
    return "the response headers are larger than " + std::to_string(kMaxHeaderBytes) + " bytes";
}

bool has_header(const Headers& headers, std::string_view name) {
    for (const auto& [n, v] : headers)
        if (base::equal_ignoring_ascii_case(n, name)) return true;
    return false;
}

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

std::string millis(runtime::Clock::duration d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// How the caller learns the outcome: a task's completion handler or a blocked thread.
struct Completion {
    virtual ~Completion() = default;
    virtual void complete(Outcome outcome) = 0;
};

// One request. Its caller fills it in; from the hand-over on it is the strand's alone (but for
// `cancel_requested`).
struct Transfer {
    Transfer(Strand& strand, Request request, const Options& options)
        : url(std::move(request.url)),
          max_body(request.max_body),
          on_chunk(std::move(request.on_chunk)),
          keep_body(request.keep_body),
          follow(options.follow_redirects),
          timeout(options.timeout),
          headers_timeout(options.headers_timeout),
          total_timer(strand),
          headers_timer(strand) {
        error_buffer[0] = '\0';
        response.url = url;
    }
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    ~Transfer() {
        if (easy) {
            if (multi) curl_multi_remove_handle(multi, easy);
            curl_easy_cleanup(easy);
        }
        curl_slist_free_all(header_list);
    }

    Error failure(std::string detail) const {
        return Error(headers_done ? Error::Kind::Body : Error::Kind::Request, url,
                     std::move(detail));
    }

    // Immutable once built.
    const std::string url;
    const std::optional<std::uint64_t> max_body;
    const ChunkFn on_chunk;
    const bool keep_body;
    const bool follow;
    const std::optional<runtime::Clock::duration> timeout;
    const std::optional<runtime::Clock::duration> headers_timeout;
    std::string body;  // what libcurl sends; it points into this
    curl_slist* header_list = nullptr;
    CURL* easy = nullptr;
    runtime::Clock::time_point started = runtime::Clock::now();

    std::atomic<bool> cancel_requested{false};

    // The strand's.
    CURLM* multi = nullptr;  // set while the easy handle is in it
    bool finished = false;
    char error_buffer[CURL_ERROR_SIZE];
    Response response;
    bool headers_done = false;     // the final response's header block has ended
    bool in_headers = false;       // a response's header block is being read
    std::size_t header_bytes = 0;  // of every header block so far
    std::uint64_t received = 0;    // body bytes
    std::optional<std::uint64_t> total;
    std::optional<Error> stopped;  // why a callback of ours stopped the transfer
    runtime::Timer total_timer;
    runtime::Timer headers_timer;
    std::unique_ptr<Completion> done;
};

// One descriptor libcurl asked us to watch. The descriptor stays libcurl's: it is released, never
// closed, here.
struct Watch {
    explicit Watch(Strand& strand) : descriptor(strand) {}
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    ~Watch() { stop(); }
    void stop() {
        removed = true;
        if (descriptor.is_open()) descriptor.release();
    }

    asio::posix::stream_descriptor descriptor;
    int what = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits
    bool reading = false;
    bool writing = false;
    bool removed = false;
};

class Driver {
  public:
    Driver() : strand_(asio::make_strand(runtime::executor())), timer_(strand_) {
        // Neither libcurl nor OpenSSL is torn down at exit: requests may still run on the
        // runtime's threads then, and OpenSSL's own exit handler would free what they use.
        // Asked before libcurl starts it, OpenSSL registers none.
        if (OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) != 1) {
            start_error_ = "OpenSSL could not start";
            return;
        }
        CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
        if (init != CURLE_OK) {
            start_error_ = std::string("libcurl could not start: ") + curl_easy_strerror(init);
            return;
        }
        multi_ = curl_multi_init();
        if (!multi_) {
            start_error_ = "libcurl could not start: no multi handle";
            return;
        }
        CURLMcode set = curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Driver::on_socket);
        if (set == CURLM_OK) set = curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
        if (set == CURLM_OK)
            set = curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Driver::on_timer);
        if (set == CURLM_OK) set = curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
        if (set != CURLM_OK)
            start_error_ = std::string("libcurl could not start: ") + curl_multi_strerror(set);
    }

    const std::string& start_error() const { return start_error_; }
    Strand& strand() { return strand_; }

    void start(std::shared_ptr<Transfer> transfer) {
        asio::post(strand_,
                   [this, transfer = std::move(transfer)]() mutable { add(std::move(transfer)); });
    }

    // Ends the transfer with a failure of `detail` when it is still running.
    void cancel(std::weak_ptr<Transfer> weak, std::string detail, bool timed_out) {
        if (auto transfer = weak.lock()) transfer->cancel_requested = true;
        asio::post(strand_, [this, weak = std::move(weak), detail = std::move(detail), timed_out] {
            auto transfer = weak.lock();
            if (!transfer || transfer->finished) return;
            Error error = transfer->failure(detail);
            if (timed_out) {
                error.mark_timed_out();
            } else {
                error.mark_cancelled();
            }
            finish(transfer, std::move(error));
        });
    }

  private:
    void add(std::shared_ptr<Transfer> transfer) {
        if (transfer->cancel_requested) {
            finish(transfer, transfer->failure("the request was cancelled").mark_cancelled());
            return;
        }
        CURLMcode added = curl_multi_add_handle(multi_, transfer->easy);
        if (added != CURLM_OK) {
            finish(transfer, transfer->failure(curl_multi_strerror(added)));
            return;
        }
        transfer->multi = multi_;
        transfers_[transfer->easy] = transfer;
        arm_deadlines(transfer);
    }

    void arm_deadlines(const std::shared_ptr<Transfer>& transfer);

    void finish(const std::shared_ptr<Transfer>& transfer, Outcome outcome) {
        if (transfer->finished) return;
        transfer->finished = true;
        transfer->total_timer.cancel();
        transfer->headers_timer.cancel();
        transfers_.erase(transfer->easy);
        if (transfer->multi) {
            // Fails only for handles that are not libcurl's, which these are.
            curl_multi_remove_handle(multi_, transfer->easy);
            transfer->multi = nullptr;
        }
        auto done = std::move(transfer->done);
        if (done) done->complete(std::move(outcome));
    }

    Outcome outcome_of(Transfer& transfer, CURLcode code) {
        if (transfer.stopped) return std::move(*transfer.stopped);
        if (code == CURLE_OK) return std::move(transfer.response);
        std::string detail =
            transfer.error_buffer[0] ? transfer.error_buffer : curl_easy_strerror(code);
        long redirects = 0;
        curl_easy_getinfo(transfer.easy, CURLINFO_REDIRECT_COUNT, &redirects);
        switch (code) {
            case CURLE_UNSUPPORTED_PROTOCOL:
            case CURLE_URL_MALFORMAT:
                // Of a redirect's target, or of the URL asked for.
                return Error(redirects > 0 ? Error::Kind::Redirect : Error::Kind::Builder,
                             transfer.url, detail);
            case CURLE_TOO_MANY_REDIRECTS:
                return Error(Error::Kind::Redirect, transfer.url, detail);
            case CURLE_OPERATION_TIMEDOUT:
                return transfer.failure(detail).mark_timed_out();
            case CURLE_OUT_OF_MEMORY:
                // libcurl's answer to a header line past its bound, which never reaches
                // `on_header`.
                if (!transfer.headers_done) return transfer.failure(headers_too_large());
                return transfer.failure(detail);
            default:
                return transfer.failure(detail);
        }
    }

    void collect_done() {
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
            if (message->msg != CURLMSG_DONE) continue;
            CURL* easy = message->easy_handle;
            CURLcode code = message->data.result;
            auto it = transfers_.find(easy);
            if (it == transfers_.end()) continue;
            auto transfer = it->second;
            finish(transfer, outcome_of(*transfer, code));
        }
    }

    void act(curl_socket_t fd, int mask) {
        int running = 0;
        CURLMcode acted = curl_multi_socket_action(multi_, fd, mask, &running);
        if (acted != CURLM_OK) base::log_line("mirn: http driver: ", curl_multi_strerror(acted));
        collect_done();
    }

    // Waits until `fd` can be read (or written), tells libcurl, and waits again while libcurl
    // still wants that.
    void wait(const std::shared_ptr<Watch>& watch, curl_socket_t fd, bool write) {
        (write ? watch->writing : watch->reading) = true;
        watch->descriptor.async_wait(
            write ? asio::posix::descriptor_base::wait_write
                  : asio::posix::descriptor_base::wait_read,
            asio::bind_executor(strand_, [this, watch, fd, write](const asio::error_code& ec) {
                bool& waiting = write ? watch->writing : watch->reading;
                waiting = false;
                if (watch->removed || ec == asio::error::operation_aborted) return;
                act(fd, ec ? CURL_CSELECT_ERR : write ? CURL_CSELECT_OUT : CURL_CSELECT_IN);
                if (!watch->removed && (watch->what & (write ? CURL_POLL_OUT : CURL_POLL_IN)) &&
                    !waiting)
                    wait(watch, fd, write);
            }));
    }

    // libcurl: watch `fd` for `what`, or stop watching it.
    static int on_socket(CURL*, curl_socket_t fd, int what, void* self, void*) noexcept {
        auto* driver = static_cast<Driver*>(self);
        auto& sockets = driver->sockets_;
        auto it = sockets.find(fd);
        if (what == CURL_POLL_REMOVE) {
            if (it != sockets.end()) {
                it->second->stop();
                sockets.erase(it);
            }
            return 0;
        }
        if (it == sockets.end()) {
            auto watch = std::make_shared<Watch>(driver->strand_);
            asio::error_code ec;
            watch->descriptor.assign(fd, ec);
            if (ec) {
                base::log_line("mirn: http driver cannot watch a socket: ", ec.message());
                watch->removed = true;
                return 0;
            }
            it = sockets.emplace(fd, std::move(watch)).first;
        }
        const std::shared_ptr<Watch>& watch = it->second;
        watch->what = what;
        if ((what & CURL_POLL_IN) && !watch->reading) driver->wait(watch, fd, false);
        if ((what & CURL_POLL_OUT) && !watch->writing) driver->wait(watch, fd, true);
        return 0;
    }

    // libcurl: call back after `ms` (-1: never).
    static int on_timer(CURLM*, long ms, void* self) noexcept {
        auto* driver = static_cast<Driver*>(self);
        if (ms < 0) {
            driver->timer_.cancel();
            return 0;
        }
        driver->timer_.expires_after(std::chrono::milliseconds(ms));
        driver->timer_.async_wait(
            asio::bind_executor(driver->strand_, [driver](const asio::error_code& ec) {
                if (!ec) driver->act(CURL_SOCKET_TIMEOUT, 0);
            }));
        return 0;
    }

    Strand strand_;
    std::string start_error_;  // immutable after construction
    // The strand's:
    CURLM* multi_ = nullptr;
    asio::steady_timer timer_;  // libcurl's own, on the real clock
    std::map<curl_socket_t, std::shared_ptr<Watch>> sockets_;
    std::map<CURL*, std::shared_ptr<Transfer>> transfers_;
};

void Driver::arm_deadlines(const std::shared_ptr<Transfer>& transfer) {
    std::weak_ptr<Transfer> weak = transfer;
    auto arm = [this, &weak](runtime::Timer& timer, runtime::Clock::duration limit,
                             std::string detail) {
        timer.expires_at(weak.lock()->started + limit);
        timer.async_wait(asio::bind_executor(
            strand_, [this, weak, detail = std::move(detail)](const asio::error_code& ec) {
                auto transfer = weak.lock();
                if (ec || !transfer || transfer->finished) return;
                finish(transfer, transfer->failure(detail).mark_timed_out());
            }));
    };
    if (transfer->timeout)
        arm(transfer->total_timer, *transfer->timeout,
            "timed out after " + millis(*transfer->timeout) + " ms");
    if (transfer->headers_timeout)
        arm(transfer->headers_timer, *transfer->headers_timeout,
            "no response headers within " + millis(*transfer->headers_timeout) + " ms");
}

Driver& driver() {
    static base::Immortal<Driver> instance;
    return instance.get();
}

int status_of(std::string_view line) {
    auto space = line.find(' ');
    if (space == std::string_view::npos || line.size() < space + 4) return 0;
    int code = 0;
    for (std::size_t i = space + 1; i < space + 4; ++i) {
        if (line[i] < '0' || line[i] > '9') return 0;
        code = code * 10 + (line[i] - '0');
    }
    return code;
}

std::optional<std::uint64_t> length_of(std::string_view text) {
    if (text.empty() || text.size() > 19) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + std::uint64_t(c - '0');
    }
    return n;
}

std::string too_large(std::uint64_t cap) {
    return "the response body is larger than " + std::to_string(cap) + " bytes";
}

// libcurl: one line of a response's header block, on the strand.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) noexcept {
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    std::string_view line(data, bytes);
    // Trailers of a chunked body come here too; they are not the response's headers.
    if (transfer->headers_done) return bytes;
    transfer->header_bytes += bytes;
    if (transfer->header_bytes > kMaxHeaderBytes) {
        transfer->stopped = transfer->failure(headers_too_large());
        return 0;
    }
    Response& response = transfer->response;
    if (line.starts_with("HTTP/")) {
        response.headers.clear();
        response.status = status_of(line);
        transfer->in_headers = true;
        return bytes;
    }
    if (!transfer->in_headers) return bytes;
    if (line == "\r\n" || line == "\n") {
        transfer->in_headers = false;
        const int status = response.status;
        if (status < 200) return bytes;  // an interim response; the final one follows
        if (transfer->follow && status >= 300 && status < 400 && status != 304 &&
            response.header("Location"))
            return bytes;  // libcurl follows it
        transfer->headers_done = true;
        transfer->headers_timer.cancel();
        if (auto length = response.header("Content-Length")) transfer->total = length_of(*length);
        if (transfer->max_body && transfer->total && *transfer->total > *transfer->max_body) {
            transfer->stopped = transfer->failure(too_large(*transfer->max_body));
            return 0;
        }
        return bytes;
    }
    if (line.front() == ' ' || line.front() == '\t') {
        // An obsolete folded line continues the previous value.
        if (!response.headers.empty()) {
            std::string& value = response.headers.back().second;
            value += ' ';
            value += trim_ows(line);
        }
        return bytes;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return bytes;
    response.headers.emplace_back(std::string(line.substr(0, colon)),
                                  std::string(trim_ows(line.substr(colon + 1))));
    return bytes;
}

// libcurl: a piece of the response body, on the strand.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) noexcept {
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    if (transfer->max_body && transfer->received + bytes > *transfer->max_body) {
        transfer->stopped = transfer->failure(too_large(*transfer->max_body));
        return CURL_WRITEFUNC_ERROR;
    }
    transfer->received += bytes;
    if (transfer->on_chunk) {
        try {
            auto taken = transfer->on_chunk(std::string_view(data, bytes), transfer->total);
            if (!taken) {
                transfer->stopped = transfer->failure(taken.error());
                return CURL_WRITEFUNC_ERROR;
            }
        } catch (const base::Panic&) {
            // Reported by the hook where it was raised; only this request ends.
            transfer->stopped = transfer->failure("the receiver of the body panicked");
            return CURL_WRITEFUNC_ERROR;
        }
    }
    if (transfer->keep_body) transfer->response.body.append(data, bytes);
    return bytes;
}

const char* method_name(Method method) {
    switch (method) {
        case Method::Get:
            return "GET";
        case Method::Post:
            return "POST";
        case Method::Put:
            return "PUT";
        case Method::Delete:
            return "DELETE";
    }
    return "GET";
}

// The transfer for `request`, ready to hand to the driver, or why it cannot be made.
std::variant<std::shared_ptr<Transfer>, Error> prepare(Request request, const Options& options) {
    Driver& d = driver();
    const std::string url = request.url;
    auto builder = [&url](std::string detail) {
        return Error(Error::Kind::Builder, url, std::move(detail));
    };
    if (!d.start_error().empty()) return builder(d.start_error());
    // libcurl takes C strings: a NUL would cut the URL short.
    if (request.url.find('\0') != std::string::npos) return builder("the URL holds a NUL byte");
    for (const auto& [name, value] : request.headers) {
        if (!is_token(name)) return builder("invalid header name " + base::quoted(name));
        if (!is_header_value(value))
            return builder("invalid value of the header " + base::quoted(name));
    }
    const bool typed = request.body && !request.body->content_type.empty();
    if (typed) {
        if (!is_header_value(request.body->content_type))
            return builder("invalid content type " + base::quoted(request.body->content_type));
        if (has_header(request.headers, "Content-Type"))
            return builder("the Content-Type is given both with the body and as a header");
    }
    const bool sends_body =
        request.body || request.method == Method::Post || request.method == Method::Put;

    Headers headers = std::move(request.headers);
    std::optional<Body> body = std::move(request.body);
    const Method method = request.method;
    auto transfer = std::make_shared<Transfer>(d.strand(), std::move(request), options);
    transfer->easy = curl_easy_init();
    if (!transfer->easy) return builder("libcurl could not make a transfer");

    // Exactly the caller's headers; an empty value is spelled "Name;" (libcurl drops "Name:").
    // The lines without a value take libcurl's own default out.
    std::vector<std::string> lines;
    for (const auto& [name, value] : headers)
        lines.push_back(value.empty() ? name + ";" : name + ": " + value);
    if (typed) {
        lines.push_back("Content-Type: " + body->content_type);
    } else if (sends_body && !has_header(headers, "Content-Type")) {
        lines.push_back("Content-Type:");
    }
    if (!has_header(headers, "Accept")) lines.push_back("Accept:");
    if (!has_header(headers, "Expect")) lines.push_back("Expect:");
    for (const std::string& line : lines) {
        curl_slist* appended = curl_slist_append(transfer->header_list, line.c_str());
        if (!appended) return builder("out of memory for the header list");
        transfer->header_list = appended;
    }

    CURL* easy = transfer->easy;
    CURLcode failed = CURLE_OK;
    auto set = [&](CURLoption option, auto value) {
        if (failed == CURLE_OK) failed = curl_easy_setopt(easy, option, value);
    };
    set(CURLOPT_URL, transfer->url.c_str());
    // Threads of ours run libcurl: no signals for its time-outs.
    set(CURLOPT_NOSIGNAL, 1L);
    // Nothing but HTTP: URLs may come from pages and servers.
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, options.follow_redirects ? 1L : 0L);
    set(CURLOPT_MAXREDIRS, kMaxRedirects);
    set(CURLOPT_ERRORBUFFER, transfer->error_buffer);
    set(CURLOPT_HEADERFUNCTION, &on_header);
    set(CURLOPT_HEADERDATA, transfer.get());
    set(CURLOPT_WRITEFUNCTION, &on_body);
    set(CURLOPT_WRITEDATA, transfer.get());
    set(CURLOPT_HTTPHEADER, transfer->header_list);
    // A proxy's CONNECT answer is not the response.
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (options.ca_file) {
        set(CURLOPT_CAINFO, options.ca_file->c_str());
        // The file's roots only, not the system's directory beside it.
        set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }
    if (sends_body) {
        if (body) transfer->body = std::move(body->data);
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(transfer->body.size()));
        set(CURLOPT_POSTFIELDS, transfer->body.data());
        if (method != Method::Post) set(CURLOPT_CUSTOMREQUEST, method_name(method));
    } else {
        set(CURLOPT_HTTPGET, 1L);
        if (method != Method::Get) set(CURLOPT_CUSTOMREQUEST, method_name(method));
    }
    if (failed != CURLE_OK) return builder(curl_easy_strerror(failed));
    return transfer;
}

template <class Handler>
struct TaskCompletion final : Completion {
    explicit TaskCompletion(Handler h) : handler(std::move(h)) {}
    void complete(Outcome outcome) override {
        auto ex = asio::get_associated_executor(handler, runtime::executor());
        asio::post(ex, [h = std::move(handler), outcome = std::move(outcome)]() mutable {
            std::move(h)(std::move(outcome));
        });
    }
    Handler handler;
};

struct Waiter {
    std::optional<Outcome> wait_for(std::chrono::milliseconds bound) {
        std::unique_lock lock(mutex);
        if (!arrived.wait_for(lock, bound, [&] { return outcome.has_value(); }))
            return std::nullopt;
        return std::move(outcome);
    }
    Outcome wait() {
        std::unique_lock lock(mutex);
        arrived.wait(lock, [&] { return outcome.has_value(); });
        return std::move(*outcome);
    }

    std::mutex mutex;
    std::condition_variable arrived;
    std::optional<Outcome> outcome;  // guarded by mutex
};

struct WaiterCompletion final : Completion {
    explicit WaiterCompletion(std::shared_ptr<Waiter> w) : waiter(std::move(w)) {}
    void complete(Outcome outcome) override {
        {
            std::lock_guard lock(waiter->mutex);
            waiter->outcome.emplace(std::move(outcome));
        }
        waiter->arrived.notify_all();
    }
    std::shared_ptr<Waiter> waiter;
};

bool on_runtime_worker() {
    auto ex = runtime::executor();
    auto* io = ex.target<asio::io_context::executor_type>();
    return io && io->running_in_this_thread();
}

}  // namespace

std::optional<std::string_view> Response::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (base::equal_ignoring_ascii_case(n, name)) return std::string_view(v);
    return std::nullopt;
}

const Error& Outcome::error() const {
    if (ok()) base::panic("http::Outcome::error() called on a response");
    return std::get<1>(v_);
}

Response& Outcome::checked() {
    if (!ok()) base::panic("http::Outcome::value() called on an error: " + std::get<1>(v_).text());
    return std::get<0>(v_);
}

base::Result<Client> Client::build(Options options) {
    auto refuse = [](std::string detail) {
        return base::err(Error(Error::Kind::Builder, "", std::move(detail)).text());
    };
    if (const std::string& failed = driver().start_error(); !failed.empty()) return refuse(failed);
    if (options.timeout && *options.timeout <= runtime::Clock::duration::zero())
        return refuse("the time-out must be positive");
    if (options.headers_timeout && *options.headers_timeout <= runtime::Clock::duration::zero())
        return refuse("the headers time-out must be positive");
    if (options.ca_file) {
        const std::string& path = *options.ca_file;
        if (path.find('\0') != std::string::npos)
            return refuse("the CA file name holds a NUL byte");
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        int error = fd < 0 ? errno : 0;
        if (fd >= 0) {
            struct stat info {};
            if (fstat(fd, &info) != 0) {
                error = errno;
            } else if (!S_ISREG(info.st_mode)) {
                error = EISDIR;
            }
            ::close(fd);
        }
        if (error != 0)
            return refuse("cannot read the CA file " + base::quoted(path) + ": " +
                          std::strerror(error));
    }
    return Client(std::move(options));
}

asio::awaitable<Outcome> Client::send(Request request) const {
    auto prepared = prepare(std::move(request), options_);
    if (auto* error = std::get_if<Error>(&prepared)) co_return std::move(*error);
    auto transfer = std::get<std::shared_ptr<Transfer>>(std::move(prepared));
    // Named, not written inside the co_await expression (GCC 12, see runtime.h).
    auto initiation = [](auto handler, std::shared_ptr<Transfer> transfer) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        std::weak_ptr<Transfer> weak = transfer;
        transfer->done = std::make_unique<TaskCompletion<decltype(handler)>>(std::move(handler));
        if (slot.is_connected()) {
            slot.assign([weak](asio::cancellation_type type) {
                if (type != asio::cancellation_type::none)
                    driver().cancel(weak, "the request was cancelled", false);
            });
        }
        driver().start(std::move(transfer));
    };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Outcome)>(
        std::move(initiation), asio::use_awaitable, std::move(transfer));
}

Outcome Client::send_blocking(Request request, std::chrono::milliseconds bound) const {
    if (on_runtime_worker())
        base::panic("http: a blocking request on a runtime worker (tasks await Client::send)");
    auto prepared = prepare(std::move(request), options_);
    if (auto* error = std::get_if<Error>(&prepared)) return std::move(*error);
    auto transfer = std::get<std::shared_ptr<Transfer>>(std::move(prepared));
    auto waiter = std::make_shared<Waiter>();
    transfer->done = std::make_unique<WaiterCompletion>(waiter);
    std::weak_ptr<Transfer> weak = transfer;
    driver().start(std::move(transfer));
    if (auto outcome = waiter->wait_for(bound)) return std::move(*outcome);
    driver().cancel(weak, "no response within " + millis(bound) + " ms", true);
    // The driver ends it at once; waiting for that keeps the callbacks from outliving the call.
    return waiter->wait();
}

bool is_token(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos)
            return false;
    }
    return true;
}

bool is_header_value(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace http
