// crypt(3) through libcrypt's reentrant calls, the terminal's echo switch
// for reading a password, and the password tool's file creation.
#include "server/platform_crypt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// Without libcrypt's header the server still builds; every stored hash then
// fails to verify.
#if __has_include(<crypt.h>)
#include <crypt.h>
#endif

namespace quillsrv {

std::string crypt_hash(const std::string& password, const std::string& setting) {
#if __has_include(<crypt.h>)
    crypt_data data;
    std::memset(&data, 0, sizeof data);
    const char* hash = crypt_rn(password.c_str(), setting.c_str(), &data, sizeof data);
    // A failed call returns null or a text beginning with "*" that can never
    // equal a stored hash; report both as no hash.
    if (hash == nullptr || hash[0] == '*') return "";
    return hash;
#else
    (void)password;
    (void)setting;
    return "";
#endif
}

std::string crypt_make_setting(const std::string& prefix, unsigned long count) {
#if __has_include(<crypt.h>)
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    // No random bytes given: the library takes them from the system.
    const char* made = crypt_gensalt_rn(prefix.empty() ? nullptr : prefix.c_str(), count, nullptr, 0,
                                        setting, sizeof setting);
    if (made == nullptr || made[0] == '*') return "";
    return made;
#else
    (void)prefix;
    (void)count;
    return "";
#endif
}

bool input_is_terminal() { return isatty(STDIN_FILENO) == 1; }

bool read_secret_line(std::string_view prompt, std::string& secret) {
    termios saved{};
    if (tcgetattr(STDIN_FILENO, &saved) == -1) return false;
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    if (write(STDERR_FILENO, prompt.data(), prompt.size()) < 0) return false;
    if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == -1) return false;
    secret.clear();
    bool got_line = false;
    for (;;) {
        char c;
        ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n == -1 && errno == EINTR) continue;
        if (n <= 0) break;
        if (c == '\n') {
            got_line = true;
            break;
        }
        secret.push_back(c);
    }
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    return got_line;
}

int create_replacement_file(const std::string& path, const std::string& like) {
    if (unlink(path.c_str()) == -1 && errno != ENOENT) return -1;
    struct stat old {};
    const bool keep_mode = stat(like.c_str(), &old) == 0;
    // Made private first, then given its bits exactly (the umask would
    // change them otherwise): the old file's, or owner read-write and group
    // read, so that a server running under its own group can read it and
    // nobody else can.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd == -1) return -1;
    // The old file's group (and owner, where allowed) stay, or the server's
    // group would lose its read access with the replacement.
    if (keep_mode) {
        int ignored = fchown(fd, old.st_uid, old.st_gid);
        if (ignored == -1) ignored = fchown(fd, static_cast<uid_t>(-1), old.st_gid);
        (void)ignored;
    }
    if (fchmod(fd, keep_mode ? old.st_mode & 07777 : 0640) == -1) {
        close(fd);
        unlink(path.c_str());
        return -1;
    }
    return fd;
}

}  // namespace quillsrv
