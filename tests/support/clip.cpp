/*
 * Builds a shell command around the recipe, runs it with std::system and turns the status into a
 * result. std::system hands back only a status, so ffmpeg's messages pass through a file beside
 * the clip, which is removed on success and failure alike.
 */
#include "support/clip.h"

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace support {

namespace {

// `text` as one word for /bin/sh.
std::string quoted(const std::string& text) {
    std::string out = "'";
    // Nothing can be escaped inside single quotes, so a quote closes the word, adds an escaped
    // quote and opens it again: it's becomes 'it'\''s'.
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string read_all(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

}  // namespace

base::Result<void> make_clip(const std::filesystem::path& file, const std::string& recipe) {
    const std::filesystem::path said = file.string() + ".ffmpeg-errors";
    const std::string command = "ffmpeg -nostdin -loglevel error -y " + recipe + " " +
                                quoted(file.string()) + " 2>" + quoted(said.string());
    const int status = std::system(command.c_str());
    std::string errors = read_all(said);
    std::error_code ec;
    std::filesystem::remove(said, ec);
    if (status == 0) return {};
    // Reached when the command failed without writing a word, for example when a signal ended it.
    if (errors.empty())
        errors = WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                   : "wait status " + std::to_string(status);
    return base::err("ffmpeg made no clip " + file.filename().string() + ": " + errors);
}

}  // namespace support
