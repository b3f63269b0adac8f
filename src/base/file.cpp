#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace base {

std::string system_error_text(int code) {
    return std::system_category().message(code);
}

Result<std::string> read_small_file(const std::filesystem::path& file, std::size_t max_bytes) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return err(system_error_text(errno));
    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0) return err(system_error_text(errno));
    if (!S_ISREG(info.st_mode)) return err("not a regular file");
    const std::string too_large = "larger than " + std::to_string(max_bytes) + " bytes";
    if (info.st_size > static_cast<off_t>(max_bytes)) return err(too_large);

    // One byte more than allowed tells a file that grew meanwhile from one that fits.
    std::string text(max_bytes + 1, '\0');
    std::size_t length = 0;
    while (length < text.size()) {
        ssize_t n = ::read(fd, text.data() + length, text.size() - length);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return err(system_error_text(errno));
        if (n == 0) break;
        length += static_cast<std::size_t>(n);
    }
    if (length > max_bytes) return err(too_large);
    text.resize(length);
    return text;
}

}  // namespace base
