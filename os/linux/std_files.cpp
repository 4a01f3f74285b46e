// The child's redirection files. Sharing is an advisory lock (flock) taken
// right after opening, so that it binds this process and others alike: an
// input file takes a shared lock, so that several runs may read it at once,
// an output file an exclusive one, and an open that conflicts with a lock
// already held fails with EBUSY. Only regular files are locked: a device,
// FIFO, socket or terminal (/dev/null, /dev/stdout, a pipe) is shared by
// nature. An output file is truncated only once its lock is held, so the
// open that loses leaves it intact. Directories are refused. Every file is
// close-on-exec: the child receives only its standard streams.
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os/files.h"

namespace {

// A program started with one of its standard descriptors closed would get
// that number back from its next open() and hand, say, an output file to the
// child as its standard input. Filling any gap with /dev/null at start-up
// keeps descriptors 0 to 2 meaning what their names say.
struct StandardDescriptorsOpen {
  StandardDescriptorsOpen() {
    for (int fd = 0; fd <= 2; ++fd) {
      if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
        int null_fd = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        // open() returns the lowest free number, which is fd itself.
        if (null_fd != fd && null_fd >= 0) close(null_fd);
      }
    }
  }
} standard_descriptors_open;

}  // namespace

os::Failure os::OpenStdFile(int n, const char* path, File* file) {
  const bool input = n == 0;
  const int fd = open(path, (input ? O_RDONLY : O_WRONLY | O_CREAT) | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) return Failed("open", errno);
  auto fail = [fd](int error) {
    close(fd);
    return Failed("open", error);
  };
  struct stat st;
  if (fstat(fd, &st) != 0) return fail(errno);
  if (S_ISDIR(st.st_mode)) return fail(EISDIR);
  if (S_ISREG(st.st_mode)) {
    if (flock(fd, (input ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0) {
      return fail(errno == EWOULDBLOCK ? EBUSY : errno);
    }
    if (!input && ftruncate(fd, 0) != 0) return fail(errno);
  }
  *file = fd;
  return Failure();
}

void os::CloseFile(File file) {
  if (file != kNoFile) close(static_cast<int>(file));
}

bool os::RegularFileSize(File file, uint64_t* bytes) {
  struct stat st;
  if (file == kNoFile || fstat(static_cast<int>(file), &st) != 0 || !S_ISREG(st.st_mode)) {
    return false;
  }
  *bytes = static_cast<uint64_t>(st.st_size);
  return true;
}
