#pragma once

// Small engine objects of our own for driving the program's scheme and request handlers
// directly: a request, its post data, a frame, a response and a callback, built on the program's
// counted tables. They follow the engine's reference rule, so a handler that leaks or
// over-releases one shows up under the leak and address sanitizers.

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/cef/abi/abi.h"

namespace cef_objects {

using host::cef::abi::Counted;

// A string for the caller to free with cef_string_userfree_utf16_free, allocated as the engine
// allocates them (calloc).
inline cef_string_userfree_t userfree(const std::string& utf8) {
    auto* out = static_cast<cef_string_userfree_t>(std::calloc(1, sizeof(cef_string_t)));
    cef_string_utf8_to_utf16(utf8.data(), utf8.size(), out);
    return out;
}

struct Request {
    std::optional<std::string> url;
    std::string method = "POST";
    std::map<std::string, std::string> headers;    // exact names
    std::optional<std::vector<std::string>> body;  // post-data elements; none: no post data
    bool excluded = false;                         // the engine left part of the body out
};

struct Element {
    std::string bytes;
};
using ElementObject = Counted<cef_post_data_element_t, std::shared_ptr<Element>>;

inline cef_post_data_element_t* new_element(std::string bytes) {
    cef_post_data_element_t* e =
        ElementObject::create(std::make_shared<Element>(Element{std::move(bytes)}));
    e->get_bytes_count = [](cef_post_data_element_t* self) noexcept {
        return ElementObject::value_of(self)->bytes.size();
    };
    e->get_bytes = [](cef_post_data_element_t* self, std::size_t size, void* out) noexcept {
        const std::string& b = ElementObject::value_of(self)->bytes;
        std::size_t n = std::min(size, b.size());
        std::memcpy(out, b.data(), n);
        return n;
    };
    return e;
}

struct PostData {
    std::vector<std::string> elements;
    bool excluded = false;
};
using PostObject = Counted<cef_post_data_t, std::shared_ptr<PostData>>;

inline cef_post_data_t* new_post_data(std::vector<std::string> elements, bool excluded = false) {
    cef_post_data_t* p =
        PostObject::create(std::make_shared<PostData>(PostData{std::move(elements), excluded}));
    p->has_excluded_elements = [](cef_post_data_t* self) noexcept {
        return PostObject::value_of(self)->excluded ? 1 : 0;
    };
    p->get_element_count = [](cef_post_data_t* self) noexcept {
        return PostObject::value_of(self)->elements.size();
    };
    p->get_elements = [](cef_post_data_t* self, std::size_t* count,
                         cef_post_data_element_t** out) noexcept {
        const auto& all = PostObject::value_of(self)->elements;
        std::size_t n = std::min(*count, all.size());
        for (std::size_t i = 0; i < n; ++i) out[i] = new_element(all[i]);
        *count = n;
    };
    return p;
}

using RequestObject = Counted<cef_request_t, std::shared_ptr<Request>>;

inline cef_request_t* new_request(Request value) {
    cef_request_t* r = RequestObject::create(std::make_shared<Request>(std::move(value)));
    r->get_url = [](cef_request_t* self) noexcept -> cef_string_userfree_t {
        const auto& url = RequestObject::value_of(self)->url;
        return url ? userfree(*url) : nullptr;
    };
    r->get_method = [](cef_request_t* self) noexcept {
        return userfree(RequestObject::value_of(self)->method);
    };
    r->get_post_data = [](cef_request_t* self) noexcept -> cef_post_data_t* {
        const auto& value = *RequestObject::value_of(self);
        return value.body ? new_post_data(*value.body, value.excluded) : nullptr;
    };
    r->get_header_by_name = [](cef_request_t* self,
                               const cef_string_t* name) noexcept -> cef_string_userfree_t {
        const auto& headers = RequestObject::value_of(self)->headers;
        auto it = headers.find(host::cef::abi::utf8(name));
        return it == headers.end() ? nullptr : userfree(it->second);
    };
    return r;
}

struct Frame {
    std::string url;
    bool main = true;
};
using FrameObject = Counted<cef_frame_t, std::shared_ptr<Frame>>;

inline cef_frame_t* new_frame(Frame value) {
    cef_frame_t* f = FrameObject::create(std::make_shared<Frame>(std::move(value)));
    f->is_main = [](cef_frame_t* self) noexcept {
        return FrameObject::value_of(self)->main ? 1 : 0;
    };
    f->get_url = [](cef_frame_t* self) noexcept {
        return userfree(FrameObject::value_of(self)->url);
    };
    f->execute_java_script = [](cef_frame_t*, const cef_string_t*, const cef_string_t*,
                                int) noexcept {};
    return f;
}

// What a handler set on a response.
struct Response {
    int status = -1;
    std::string mime;
    std::map<std::string, std::string> headers;  // overwrite semantics; additions are appended
};
using ResponseObject = Counted<cef_response_t, std::shared_ptr<Response>>;

inline cef_response_t* new_response() {
    cef_response_t* r = ResponseObject::create(std::make_shared<Response>());
    r->set_status = [](cef_response_t* self, int status) noexcept {
        ResponseObject::value_of(self)->status = status;
    };
    r->set_mime_type = [](cef_response_t* self, const cef_string_t* mime) noexcept {
        ResponseObject::value_of(self)->mime = host::cef::abi::utf8(mime);
    };
    r->set_header_by_name = [](cef_response_t* self, const cef_string_t* name,
                               const cef_string_t* value, int overwrite) noexcept {
        auto& headers = ResponseObject::value_of(self)->headers;
        std::string n = host::cef::abi::utf8(name), v = host::cef::abi::utf8(value);
        if (overwrite || !headers.count(n)) {
            headers[n] = v;
        } else {
            headers[n] += ", " + v;
        }
    };
    return r;
}

// Counts `cont` calls and lets a test wait for the first.
struct Continued {
    std::mutex mutex;
    std::condition_variable cv;
    int count = 0;

    bool wait(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, limit, [&] { return count > 0; });
    }
};
using CallbackObject = Counted<cef_callback_t, std::shared_ptr<Continued>>;

inline cef_callback_t* new_callback(std::shared_ptr<Continued> state) {
    cef_callback_t* c = CallbackObject::create(std::move(state));
    c->cont = [](cef_callback_t* self) noexcept {
        Continued& s = *CallbackObject::value_of(self);
        {
            std::lock_guard lock(s.mutex);
            ++s.count;
        }
        s.cv.notify_all();
    };
    return c;
}

}  // namespace cef_objects

namespace cef_objects {

// One request through a scheme handler factory, as the engine drives it: create, open, (the
// callback when the handler deferred), headers, then reads of `chunk` bytes until the end.
struct Exchange {
    bool deferred = false;  // open answered through the callback
    int status = -1;
    std::string mime;
    std::map<std::string, std::string> headers;
    int64_t length = -2;
    std::string body;
    int reads = 0;  // successful reads
};

inline Exchange exchange(cef_scheme_handler_factory_t* factory, std::optional<Request> request,
                         std::optional<Frame> frame = std::nullopt, int chunk = 7,
                         std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    Exchange out;
    cef_request_t* req = request ? new_request(std::move(*request)) : nullptr;
    if (req) req->base.add_ref(&req->base);  // one for create, one for open
    cef_frame_t* fr = frame ? new_frame(std::move(*frame)) : nullptr;
    host::cef::abi::Text scheme("test");
    cef_resource_handler_t* handler = factory->create(factory, nullptr, fr, scheme.get(), req);
    if (!handler) return out;
    auto continued = std::make_shared<Continued>();
    int handle_request = -1;
    int opened = handler->open(handler, req, &handle_request, new_callback(continued));
    if (opened != 1) return out;
    if (handle_request == 0) {
        out.deferred = true;
        if (!continued->wait(limit)) {
            handler->cancel(handler);
            host::cef::abi::release(handler);
            return out;  // status stays -1: the callback never came
        }
    }
    cef_response_t* response = new_response();
    response->base.add_ref(&response->base);  // the handler releases the one it gets
    cef_string_t redirect{};
    handler->get_response_headers(handler, response, &out.length, &redirect);
    const Response& r = *ResponseObject::value_of(response);
    out.status = r.status;
    out.mime = r.mime;
    out.headers = r.headers;
    host::cef::abi::release(response);
    cef_string_utf16_clear(&redirect);
    std::vector<char> buffer(static_cast<std::size_t>(std::max(chunk, 1)));
    for (int guard = 0; guard < 1 << 20; ++guard) {
        int got = -1;
        if (!handler->read(handler, buffer.data(), chunk, &got, nullptr)) break;
        out.body.append(buffer.data(), static_cast<std::size_t>(got));
        ++out.reads;
    }
    host::cef::abi::release(handler);
    return out;
}

}  // namespace cef_objects
