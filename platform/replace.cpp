#include "platform/replace.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace platform {

namespace {

// Temporary files not yet committed, by slot. A signal handler reads the table, so the
// paths are fixed arrays and a slot's path is complete before the slot is marked used.
constexpr int kSlots = 64;
char pending[kSlots][PATH_MAX];
std::atomic<bool> used[kSlots];
std::mutex table_lock;
std::atomic<unsigned> counter{0};
bool exit_hook;

void RemovePending() {
  for (int i = 0; i < kSlots; ++i) {
    if (used[i].exchange(false)) unlink(pending[i]);
  }
}

extern "C" void OnSignal(int signal_number) {
  RemovePending();
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

int Register(const std::string& path) {
  if (path.size() >= PATH_MAX) return -1;
  std::lock_guard<std::mutex> hold(table_lock);
  if (!exit_hook) {
    std::atexit(RemovePending);
    exit_hook = true;
  }
  for (int i = 0; i < kSlots; ++i) {
    if (!used[i].load()) {
      std::memcpy(pending[i], path.c_str(), path.size() + 1);
      used[i].store(true);
      return i;
    }
  }
  return -1;  // the file is still removed on failure, but not at exit
}

void Unregister(Replacement* r) {
  if (r->slot >= 0) used[r->slot].store(false);
  r->slot = -1;
}

std::string DirectoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The file that writing to path creates or replaces: symbolic links followed to their
// end, whether or not that end exists. False after too many links.
bool Resolve(std::string path, std::string* resolved) {
  for (int depth = 0; depth < 40; ++depth) {
    struct stat link;
    if (lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) {
      *resolved = path;
      return true;
    }
    char buffer[PATH_MAX];
    const ssize_t n = readlink(path.c_str(), buffer, sizeof buffer - 1);
    if (n < 0) return false;
    buffer[n] = '\0';
    path = buffer[0] == '/' ? std::string(buffer) : DirectoryOf(path) + "/" + buffer;
  }
  errno = ELOOP;
  return false;
}

}  // namespace

std::string TemporaryStem(const std::string& name) {
  return name.size() <= 200 ? name : name.substr(0, 200);
}

std::FILE* BeginReplace(const char* path, Replacement* r) {
  *r = Replacement{};
  struct stat status;
  if (stat(path, &status) == 0 && !S_ISREG(status.st_mode)) {
    if (S_ISDIR(status.st_mode)) {
      errno = EISDIR;
      return nullptr;
    }
    r->target = path;  // a device or a FIFO: written in place
    return std::fopen(path, "wb");
  }
  if (!Resolve(path, &r->target)) return nullptr;
  const bool exists = stat(r->target.c_str(), &status) == 0;
  // A file the process may not write is not replaced behind its back.
  if (exists && access(r->target.c_str(), W_OK) != 0) return nullptr;

  const std::string directory = DirectoryOf(r->target);
  std::string stem(1, '.');
  stem += TemporaryStem(NameOf(r->target));
  stem += ".zarkun-";
  stem += std::to_string(getpid());
  stem += '-';
  // The name is registered before the file exists, so that a signal between the two
  // cannot leave it behind; it holds this process's id, so no other process owns it.
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    r->temporary = directory + "/" + stem + std::to_string(counter++) + ".tmp";
    r->slot = Register(r->temporary);
    fd = open(r->temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      const int saved = errno;
      Unregister(r);
      errno = saved;
      if (errno != EEXIST) break;
    }
  }
  if (fd < 0) {
    r->temporary.clear();
    return nullptr;
  }
  if (exists) {
    // As the file it replaces: owner and group where allowed, then the mode (without
    // set-user and set-group bits when the owner could not be kept).
    mode_t mode = status.st_mode & 07777;
    if (fchown(fd, status.st_uid, status.st_gid) != 0) mode &= 0777;
    if (fchmod(fd, mode) != 0) {
      const int saved = errno;
      close(fd);
      unlink(r->temporary.c_str());
      Unregister(r);
      errno = saved;
      return nullptr;
    }
  }
  std::FILE* stream = fdopen(fd, "wb");
  if (stream == nullptr) {
    const int saved = errno;
    close(fd);
    unlink(r->temporary.c_str());
    Unregister(r);
    errno = saved;
  }
  return stream;
}

bool CommitReplace(std::FILE* stream, Replacement* r) {
  if (r->temporary.empty()) return std::fclose(stream) == 0;
  bool ok = std::fflush(stream) == 0 && fsync(fileno(stream)) == 0;
  ok = std::fclose(stream) == 0 && ok;
  ok = ok && rename(r->temporary.c_str(), r->target.c_str()) == 0;
  if (!ok) {
    unlink(r->temporary.c_str());
    Unregister(r);
    return false;
  }
  Unregister(r);
  // The rename itself on the device: sync the directory (not every file system can).
  const int dir = open(DirectoryOf(r->target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return true;
}

void AbandonReplace(std::FILE* stream, Replacement* r) {
  if (stream != nullptr) std::fclose(stream);
  if (!r->temporary.empty()) unlink(r->temporary.c_str());
  Unregister(r);
}

void CleanUpOnSignals() {
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction current;
    if (sigaction(signal_number, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) {
      continue;
    }
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    sigaction(signal_number, &action, nullptr);
  }
}

bool ParseTemporaryName(const std::string& name, std::string* stem, long* pid) {
  const std::string marker = ".zarkun-", suffix = ".tmp";
  if (name.size() < 2 || name[0] != '.' || !name.ends_with(suffix)) return false;
  const std::size_t at = name.rfind(marker);
  if (at == std::string::npos || at < 2) return false;
  const std::size_t from = at + marker.size(), to = name.size() - suffix.size();
  if (from >= to) return false;
  const std::string numbers = name.substr(from, to - from);  // "<pid>-<n>"
  const std::size_t dash = numbers.find('-');
  if (dash == std::string::npos || dash == 0 || dash > 9 || dash + 1 == numbers.size() ||
      numbers.find_first_not_of("0123456789", dash + 1) != std::string::npos ||
      numbers.find_first_not_of("0123456789") != dash) {
    return false;
  }
  const long id = std::stol(numbers.substr(0, dash));
  if (id < 1) return false;  // no process has it (0 would name this process group)
  *stem = name.substr(1, at - 1);
  *pid = id;
  return true;
}

bool ProcessGone(long pid) {
  if (pid < 1 || pid > INT_MAX) return false;
  if (kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return errno == ESRCH;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
  std::FILE* stat_file = std::fopen(path, "r");
  if (stat_file == nullptr) return false;
  // "pid (command) state ...": the command may hold spaces and parentheses.
  char line[512];
  const bool read = std::fgets(line, sizeof line, stat_file) != nullptr;
  std::fclose(stat_file);
  const char* close = read ? std::strrchr(line, ')') : nullptr;
  return close != nullptr && close[1] == ' ' && (close[2] == 'Z' || close[2] == 'X');
}

int RemoveStaleTemporaries(const std::string& directory,
                           const std::function<bool(const std::string& stem)>& ours) {
  DIR* listing = opendir(directory.c_str());
  if (listing == nullptr) return 0;
  int removed = 0;
  while (const dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    std::string stem;
    long pid = 0;
    if (ParseTemporaryName(name, &stem, &pid) && ours(stem) && ProcessGone(pid) &&
        unlink((directory + "/" + name).c_str()) == 0) {
      ++removed;
    }
  }
  closedir(listing);
  return removed;
}

}  // namespace platform
