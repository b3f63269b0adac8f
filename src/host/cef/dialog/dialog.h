#pragma once

// The file-dialog stub: the windowless browser has no dialog of its own and the program offers no
// native picker, so every file request of the page is taken, its filters cleaned up into a
// request, and answered with no selection from a short-lived thread ("mirn-file-dialog"): the
// page's request completes as cancelled instead of hanging. GTK-free.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct _cef_dialog_handler_t;
struct _cef_file_dialog_callback_t;
struct _cef_string_list_t;

namespace host::cef::dialog {

// The engine's file-dialog modes.
enum class Mode { Open = 0, OpenMultiple = 1, OpenFolder = 2, Save = 3 };

struct Filter {
    std::string description;
    // Lower-case, without the dot, sorted, without duplicates, never empty.
    std::vector<std::string> extensions;

    bool operator==(const Filter&) const = default;
};

struct Request {
    Mode mode = Mode::Open;
    std::string title;         // empty when the engine gave none
    std::string default_path;  // empty when none
    std::vector<Filter> filters;
};

// One answer to the engine's callback, given exactly once: by `resolve`, or with an empty list
// when it is dropped unanswered. Any thread.
class Answer {
  public:
    // Takes over one reference to `callback` (null: nothing to answer).
    explicit Answer(_cef_file_dialog_callback_t* callback) : callback_(callback) {}
    Answer(Answer&& other) noexcept;
    Answer& operator=(Answer&&) = delete;
    Answer(const Answer&) = delete;
    ~Answer();

    // Continues the callback with `paths` in order and lets it go; once answered, only drops them.
    void resolve(const std::vector<std::string>& paths);

  private:
    _cef_file_dialog_callback_t* callback_ = nullptr;
};

// A new dialog handler (`MirnDialogHandler`) with one reference, the caller's.
_cef_dialog_handler_t* new_dialog_handler();

// The list's non-empty entries as UTF-8 (invalid UTF-16 replaced); empty for no list.
std::vector<std::string> drain(_cef_string_list_t* list);
// "*.PNG" → "png", ".tar.gz" → "tar.gz"; none for MIME types, wildcards and empty entries.
std::optional<std::string> normalise_extension(std::string_view text);
// The engine's three parallel lists as filters: each entry's extensions (its ";"-separated
// extension list, else the filter entry itself), a description (given, or "PNG, JPG files"),
// filters without an extension and repeats of an earlier extension list left out.
std::vector<Filter> build_filters(const std::vector<std::string>& filters,
                                  const std::vector<std::string>& extensions,
                                  const std::vector<std::string>& descriptions);

// The worker's body: reports that there is no picker and answers with no selection.
void run_off_thread(Request request, Answer answer);

}  // namespace host::cef::dialog
