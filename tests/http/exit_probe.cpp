// Ends the process with HTTPS requests in flight: threads keep sending to the URL given (new
// connections each, so TLS handshakes run) until `exit` is called from main. Exits 0, unless the
// exit itself crashes; 2 for bad arguments, 3 when the requests never got going.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/io.h"
#include "http/client.h"
#include "support/wait.h"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    auto client = http::Client::build({.ca_file = std::string(argv[2])});
    if (!client) return 2;
    const std::string url = argv[1];
    std::atomic<int> answered = 0;
    for (int i = 0; i < 8; ++i) {
        std::thread([&] {
            for (;;) {
                auto reply = client->send_blocking(
                    {.url = url, .headers = {{"Connection", "close"}}}, std::chrono::seconds(20));
                if (reply && reply->status == 200) ++answered;
            }
        }).detach();
    }
    auto going = support::wait_until(
        "24 answers", [&] { return answered >= 24; }, std::chrono::seconds(20),
        std::chrono::milliseconds(1));
    if (!going) {
        base::log_line(going.error());
        return 3;
    }
    std::exit(0);
}
