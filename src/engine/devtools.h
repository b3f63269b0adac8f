#pragma once

// The remote-debugging endpoint on 127.0.0.1. The engine has no remote debugger, so it answers
// only what is true: GET /json/version names the engine and its version and carries no debugger
// URL; every other path is 404.

#include <memory>

typedef struct _SoupServer SoupServer;

namespace engine {

class Devtools {
  public:
    // Listens on 127.0.0.1:`port` with the calling thread's default main context (the IO loop's,
    // pushed by the caller); none, with a "devtools" line on standard error, when it cannot.
    static std::unique_ptr<Devtools> start(int port);
    Devtools(const Devtools&) = delete;
    Devtools& operator=(const Devtools&) = delete;
    // With the IO loop stopped.
    ~Devtools();

  private:
    explicit Devtools(SoupServer* server) : server_(server) {}
    SoupServer* server_;
};

}  // namespace engine
