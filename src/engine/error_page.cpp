/*
 * Builds complete HTML documents, as strings, to show in place of a page that failed to load or
 * came back as a bare HTTP status. Both public builders choose a heading, a detail text and a code
 * line and hand them to one shared template, which escapes its arguments before placing them in
 * the markup. The table of net error names supplies the code line for failed loads. Nothing here
 * keeps state, so the calls need no order.
 */
#include "engine/error_page.h"

namespace engine {
namespace {

// Text for an HTML document, element content and attribute values alike.
std::string escaped(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            // One pass over the input means that ampersands written by the other cases are not
            // escaped again: `a<b&c` becomes `a&lt;b&amp;c`.
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string page(const std::string& url, const std::string& heading, const std::string& detail,
                 const std::string& code) {
    // Arguments arrive raw and are escaped here; a caller that escaped them first would show
    // entities as text. The button's literal needs the `html` delimiter because `reload()"`
    // contains the sequence that ends a plain raw string.
    return R"(<!doctype html><html><head><meta charset="utf-8"><title>)" + escaped(url) +
           R"(</title><style>
html{background:#fff;color:#202124;font:15px/1.5 sans-serif}
body{margin:0;padding:15vh 10vw 0;max-width:600px}
h1{font-size:24px;font-weight:500;margin:0 0 16px}
#url{font-weight:600;word-break:break-all}
#code{color:#5f6368;font-size:12px;margin-top:8px}
button{margin-top:24px;padding:8px 24px;font:inherit;border:0;border-radius:4px;
background:#1a73e8;color:#fff;cursor:pointer}
</style></head><body><h1>)" +
           escaped(heading) + R"(</h1><p id="url">)" + escaped(url) + R"(</p><p id="detail">)" +
           escaped(detail) + R"(</p><p id="code">)" + escaped(code) +
           R"html(</p><button id="reload" autofocus onclick="location.reload()">Reload</button>)html"
           // WebKit skips autofocus now and then on a page that replaces another error page.
           R"html(<script>document.getElementById('reload').focus()</script>)html"
           R"(</body></html>)";
}

}  // namespace

// The names are string literals, so the pointer stays valid for the whole run and must not be
// freed.
const char* net_error_name(int code) {
    switch (code) {
        case -3:
            return "ERR_ABORTED";
        case -6:
            return "ERR_FILE_NOT_FOUND";
        case -7:
            return "ERR_TIMED_OUT";
        case -100:
            return "ERR_CONNECTION_CLOSED";
        case -102:
            return "ERR_CONNECTION_REFUSED";
        case -105:
            return "ERR_NAME_NOT_RESOLVED";
        case -107:
            return "ERR_SSL_PROTOCOL_ERROR";
        case -109:
            return "ERR_ADDRESS_UNREACHABLE";
        case -301:
            return "ERR_UNKNOWN_URL_SCHEME";
        case -311:
            return "ERR_UNSAFE_PORT";
        default:
            return "ERR_FAILED";
    }
}

std::string load_error_page(const std::string& url, int code, const std::string& message) {
    // An empty message is replaced by a general sentence, so the detail line still says something.
    return page(url, "This page could not be loaded",
                message.empty() ? std::string("The page did not arrive.") : message,
                net_error_name(code));
}

std::string http_error_page(const std::string& url, int status) {
    const std::string number = std::to_string(status);
    return page(url, "This page is not working",
                "The server answered with HTTP status " + number + " and nothing to show.",
                "HTTP ERROR " + number);
}

}  // namespace engine
