/*
 * Takes the engine's file dialog requests and makes sure each one with a callback gets an answer.
 * The handler copies the request out of the engine's strings, turns the accept lists into filters
 * and passes the request with its Answer to a thread of its own, so the engine's calling thread is
 * not held up. The Answer owns the callback and uses it once: by an explicit resolve, or with an
 * empty list when it is destroyed.
 */
#include "host/cef/dialog/dialog.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "base/io.h"
#include "base/text.h"
#include "base/thread.h"
#include "host/cef/abi/abi.h"

namespace host::cef::dialog {

// The source is left with a null callback, so its destructor does nothing and the right to answer
// exists once.
Answer::Answer(Answer&& other) noexcept : callback_(std::exchange(other.callback_, nullptr)) {}

// An Answer dropped on any path still reports an empty selection, which the engine treats as a
// cancelled dialog. After an earlier resolve this does nothing.
Answer::~Answer() {
    resolve({});
}

void Answer::resolve(const std::vector<std::string>& paths) {
    // Clearing the member first makes a second resolve return at the next line.
    cef_file_dialog_callback_t* callback = std::exchange(callback_, nullptr);
    if (!callback) return;
    cef_string_list_t list = cef_string_list_alloc();
    for (const std::string& path : paths) {
        abi::Text entry(path);
        cef_string_list_append(list, entry.get());
    }
    callback->cont(callback, list);
    cef_string_list_free(list);
    // Gives back the reference that the Answer has owned since it was built.
    abi::release(callback);
}

// Copies the strings out and leaves the list itself to the caller, who still owns it. A null list
// gives an empty result.
std::vector<std::string> drain(cef_string_list_t list) {
    std::vector<std::string> out;
    if (!list) return out;
    const std::size_t size = cef_string_list_size(list);
    for (std::size_t i = 0; i < size; ++i) {
        cef_string_t value{};
        if (cef_string_list_value(list, i, &value)) {
            std::string text = abi::utf8(&value);
            if (!text.empty()) out.push_back(std::move(text));
        }
        // The engine copies each entry into `value`, so it has to be freed on every round, whether
        // or not the text was kept.
        cef_string_utf16_clear(&value);
    }
    return out;
}

std::optional<std::string> normalise_extension(std::string_view text) {
    std::string_view rest = base::trim_unicode(text);
    while (!rest.empty() && rest.front() == '*') rest.remove_prefix(1);
    while (!rest.empty() && rest.front() == '.') rest.remove_prefix(1);
    if (rest.empty() || rest.find_first_of("/*") != std::string_view::npos) return std::nullopt;
    std::string out(rest);
    for (char& c : out) {
        // Lowers ASCII letters only, so the bytes of other UTF-8 characters stay intact whatever
        // the locale.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

namespace {

// ".PNG;*.jpg;" gives "png" and "jpg"; the empty piece after the last semicolon is dropped by
// normalise_extension.
std::vector<std::string> split_extensions(std::string_view list) {
    std::vector<std::string> out;
    for (;;) {
        const std::size_t semicolon = list.find(';');
        if (auto extension = normalise_extension(list.substr(0, semicolon)))
            out.push_back(std::move(*extension));
        if (semicolon == std::string_view::npos) return out;
        list.remove_prefix(semicolon + 1);
    }
}

// Makes a label for filters that came without one: "jpeg" and "jpg" give "JPEG, JPG files".
std::string described(const std::vector<std::string>& extensions) {
    std::string out;
    for (const std::string& extension : extensions) {
        if (!out.empty()) out += ", ";
        for (char c : extension)
            out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    return out + " files";
}

// Returns 1 on every path, which tells the engine that the dialog is handled here and that it must
// not show its own.
int on_file_dialog(cef_dialog_handler_t*, cef_browser_t* browser, cef_file_dialog_mode_t mode,
                   const cef_string_t* title, const cef_string_t* default_file_path,
                   cef_string_list_t accept_filters, cef_string_list_t accept_extensions,
                   cef_string_list_t accept_descriptions,
                   cef_file_dialog_callback_t* callback) noexcept {
    // The engine's C interface passes a reference with each counted argument. The browser is not
    // used here, so its reference goes at once.
    abi::release(browser);
    if (!callback) {
        base::log_line("mirn: cef asked for a file dialog with no callback");
        return 1;
    }
    // The answer owns the callback reference from here: however this ends, it is answered.
    auto job = std::make_shared<std::pair<Request, Answer>>(Request{}, Answer(callback));
    Request& request = job->first;
    request.mode = static_cast<Mode>(mode);
    // The strings are the engine's and valid only during this call, so they are copied before the
    // thread starts.
    request.title = abi::utf8(title);
    request.default_path = abi::utf8(default_file_path);
    request.filters =
        build_filters(drain(accept_filters), drain(accept_extensions), drain(accept_descriptions));
    // The shared pointer lets the lambda be copied although an Answer can only be moved. If the
    // thread does not start, the last `job` goes when this function returns, and the Answer in it
    // reports an empty selection.
    auto started = base::spawn_thread({.name = "mirn-file-dialog"}, [job] {
        run_off_thread(std::move(job->first), std::move(job->second));
    });
    // Dropping the handle leaves the thread running on its own.
    if (!started) base::log_line("mirn: could not start the file-dialog thread: ", started.error());
    return 1;
}

}  // namespace

std::vector<Filter> build_filters(const std::vector<std::string>& filters,
                                  const std::vector<std::string>& extensions,
                                  const std::vector<std::string>& descriptions) {
    std::vector<Filter> out;
    for (std::size_t i = 0; i < filters.size(); ++i) {
        std::vector<std::string> list =
            i < extensions.size() ? split_extensions(extensions[i]) : std::vector<std::string>{};
        if (list.empty()) {
            auto only = normalise_extension(filters[i]);
            if (!only) continue;
            list.push_back(std::move(*only));
        }
        // Sorted and without duplicates, ".JPG;.jpeg;.jpg" becomes "jpeg", "jpg". The comparison
        // below then sees equal sets as equal, whatever their order.
        std::sort(list.begin(), list.end());
        list.erase(std::unique(list.begin(), list.end()), list.end());
        std::string description =
            i < descriptions.size() ? std::string(base::trim_unicode(descriptions[i])) : "";
        if (description.empty()) description = described(list);
        // When two entries have the same extensions the first one stays, with its description.
        const bool repeated = std::any_of(out.begin(), out.end(),
                                          [&](const Filter& f) { return f.extensions == list; });
        if (repeated) continue;
        out.push_back({std::move(description), std::move(list)});
    }
    return out;
}

// Takes both by value: the Answer ends with this call, so no path out of here can leave the engine
// waiting.
void run_off_thread(Request request, Answer answer) {
    base::log_line(
        "mirn: file pickers are not implemented on this CEF platform yet; reporting no selection");
    answer.resolve({});
    (void)request;  // a picker would show it; there is none
}

cef_dialog_handler_t* new_dialog_handler() {
    cef_dialog_handler_t* h = abi::Counted<cef_dialog_handler_t>::create();
    h->on_file_dialog = &on_file_dialog;
    return h;
}

}  // namespace host::cef::dialog
