#pragma once

// Work for the GTK main thread, where the renderer's objects (WebKit, GTK) live: a FIFO of tasks
// run by GLib's default main context, which the program's GTK main loop runs. Posting never waits
// for that thread, and a task never runs inside `post_main`, even there.

#include <functional>

namespace engine {

// Runs `task` on the main thread after every task posted before it. If the main loop never runs
// again the task never runs, and what it holds is never released.
void post_main(std::function<void()> task);

// True on the thread that runs the default main context right now.
bool on_main_thread();

}  // namespace engine
