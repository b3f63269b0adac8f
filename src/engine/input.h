#pragma once

// Input for a browser's page, on the GTK main thread: the host's key, mouse, wheel and focus
// calls become GDK events synthesized into the web view widget, one at a time.
//
// Order. WebKit keeps mouse, key, wheel and text events in queues of their own, so an event
// synthesized after another of a different kind can reach the page first. Each event is
// therefore delivered only once the web process confirmed the one before: for mouse, key, text
// and focus events by the answer to a message sent to the page right after the event (the web
// process handles both in the order they were sent, so its answer comes after the event was
// handled; a script evaluated there instead would end the user activation the event gave the
// page, and with it a click's right to ask for what needs one); for wheel events, which the web
// process takes on another queue, by the page's own wheel event, seen by a capture listener of that
// world. A confirmation that never comes (a busy or gone web process, a wheel over nothing) is
// waited for at most `ACK_WAIT`.
//
// Keys. The host sends a raw key-down followed by its char event for one press: the press
// becomes one GDK key press (its character decides the key value of a character key), and the
// char event that follows it is part of that press. Char events of their own (text committed by
// an input method, pastes) go to the page through the layer's input-method context as one
// commit, surrogate pairs joined, so no character arrives twice and an emoji arrives whole.
//
// Time. Each event carries the time of the input that caused it: the GDK event the program was
// handling when it made the call, or, for a call made outside any event (a timer's smoothed
// wheel, a paste), the last such event's time moved on by the monotonic clock since (the
// monotonic clock in milliseconds, as GDK's own, before any event). Never earlier than the event
// before it, so WebKit counts clicks by the times and distances of GTK's settings and the page's
// event times follow the clock.
//
// The same world reports the page's text selection, and the input-method context tells when an
// element that takes text gains or loses focus.

#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/engine.h"
#include "engine/input_event.h"

namespace engine {

inline constexpr std::chrono::milliseconds ACK_WAIT{1000};

// What the input side reports back to the browser (main thread; each posts to the UI thread).
struct InputReports {
    std::function<void(bool editable)> editable;
    std::function<void(const std::string& text, uint32_t from, uint32_t to)> selection;
    std::function<void(cef_cursor_type_t type)> cursor;
};

class Input {
  public:
    // `to_gdk` gives GDK's logical pixels of the web view per logical pixel of the browser's view.
    Input(WebKitWebView* view, WebKitUserContentManager* content, std::function<double()> to_gdk,
          InputReports reports);
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;
    ~Input();

    void push(InputEvent event, InputTime time);
    // Takes events before the page, in their turn: `take` answers true for one it took. The
    // layer's popup (the open list of a <select>) gets the input while it shows, as the host
    // sends all of it to the view.
    void set_interceptor(std::function<bool(const InputEvent&)> take);

  private:
    struct Ack;
    enum class Wait { None, Fence, Wheel };
    struct Pending {
        InputEvent event;
        InputTime time;
    };

    void pump();
    void deliver(InputEvent& event);
    void deliver_key(const KeyInput& key, char16_t character);
    void deliver_click(const ClickInput& click);
    void deliver_move(const MoveInput& move);
    void deliver_wheel(const WheelInput& wheel);
    void deliver_focus(bool focus);
    void commit(const std::u16string& text);
    void take_text(char16_t unit, std::u16string& text);
    void fence();
    void acknowledged(std::uint64_t serial);
    // A new event for the web view's window, at the time of the call being delivered.
    GdkEvent* new_event(GdkEventType type);
    std::uint32_t event_time();

    static void on_message(WebKitUserContentManager* manager, WebKitJavascriptResult* result,
                           Input* self) noexcept;
    static void on_realize(GtkWidget* widget, Input* self) noexcept;
    static void on_cursor(GObject* object, GParamSpec* spec, Input* self) noexcept;
    static gboolean on_timeout(gpointer data) noexcept;
    static void on_editable(bool editable, gpointer data) noexcept;

    WebKitWebView* view_;
    WebKitUserContentManager* content_;
    std::function<double()> to_gdk_;
    InputReports reports_;
    std::function<bool(const InputEvent&)> intercept_;
    GObject* im_context_ = nullptr;  // our reference
    GdkWindow* window_ = nullptr;    // the web view's, once realized
    cef_cursor_type_t cursor_ = CT_POINTER;
    std::shared_ptr<bool> alive_;

    std::deque<Pending> queue_;
    Wait waiting_ = Wait::None;
    std::uint64_t serial_ = 0;  // of the event waited for
    guint timeout_ = 0;
    bool timed_out_logged_ = false;
    // The raw key-down whose char event may still follow.
    bool press_open_ = false;
    int press_native_ = 0;
    int press_code_ = 0;
    char16_t pending_high_ = 0;  // a high surrogate waiting for its pair
    bool focused_ = false;
    bool editable_ = false;
    // The events' clock: the call being delivered, and the last GDK event time seen with the
    // monotonic clock at its call, which times the calls made outside any event.
    InputTime now_;
    std::optional<InputTime> last_event_;
    std::optional<std::uint32_t> last_time_;  // of the last event delivered
};

}  // namespace engine
