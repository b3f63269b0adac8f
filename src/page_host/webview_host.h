#pragma once

// The page host as the shell sees it.

#include <string>

namespace host {

class WebviewHost {
  public:
    virtual ~WebviewHost() = default;
    // Runs `script` in the page's main frame; nothing happens without a browser.
    virtual void eval(const std::string& script) = 0;
    virtual void open_devtools() = 0;
};

}  // namespace host
