#include "platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace platform {

void PrepareProcess() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) continue;
    // The lowest free descriptor is fd itself. Standard input reads nothing; standard
    // output refuses writes; standard error discards them.
    const int flags = fd == 2 ? O_WRONLY : O_RDONLY;
    const int opened = open("/dev/null", flags);
    if (opened != fd && opened >= 0) {
      dup2(opened, fd);
      close(opened);
    }
  }
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
}

}  // namespace platform
