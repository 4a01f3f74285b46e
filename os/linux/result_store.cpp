// The -json file on Linux: its folder held by a descriptor from before the
// child starts, and every name in it reached through that descriptor.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "os/result_store.h"

namespace os {
namespace {

std::string given_path;  // as given, for what it leads to at the end
std::string folder_path;  // its folder, "." for a bare name
std::string name;         // its last part
int folder = -1;          // held from before the child starts; -1 when written in place
struct stat folder_status;
mode_t new_file_mode = 0;  // a created file's: 0666 less the umask

// Written in place: a device, a pipe or a symbolic link; -1 otherwise.
int in_place = -1;
bool in_place_regular = false;  // a regular file behind a link: emptied, cut to length
struct stat in_place_status;

// A failure of `step`, with errno as its code.
Failure FailedWithErrno(const char* step) { return Failed(step, errno); }

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A path's folder and last part; trailing slashes leave the last part
// empty, as a name that can only be a folder.
void Split(const std::string& path, std::string* folder_part, std::string* last) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    *folder_part = ".";
    *last = path;
    return;
  }
  *folder_part = slash == 0 ? "/" : path.substr(0, slash);
  *last = path.substr(slash + 1);
}

// The regular file a path leads to, as an open would follow it: its device
// and inode; where nothing is yet, its folder's and the name it would take.
// False for anything else (a device, a pipe, a terminal: shared by nature)
// and for a path that leads nowhere.
struct FileKey {
  dev_t device = 0;
  ino_t inode = 0;
  std::string name;  // empty for a file that exists
};

bool KeyOf(const char* path, FileKey* key) {
  struct stat status;
  if (stat(path, &status) == 0) {
    if (!S_ISREG(status.st_mode)) return false;
    key->device = status.st_dev;
    key->inode = status.st_ino;
    return true;
  }
  if (errno != ENOENT) return false;
  std::string folder_part;
  Split(path, &folder_part, &key->name);
  if (key->name.empty() || stat(folder_part.c_str(), &status) != 0) return false;
  key->device = status.st_dev;
  key->inode = status.st_ino;
  return true;
}

// Whether `path` is one of the redirection files: replacing it would take
// the child's output away from it, or its input from under it.
bool NamesARedirection(const char* path, const std::vector<const char*>& redirections) {
  FileKey key;
  if (!KeyOf(path, &key)) return false;
  for (const char* redirection : redirections) {
    FileKey other;
    if (KeyOf(redirection, &other) && other.device == key.device &&
        other.inode == key.inode && other.name == key.name) {
      return true;
    }
  }
  return false;
}

// Whether the path leads to the file `status` describes now.
bool PathLeadsTo(const struct stat& status) {
  struct stat now;
  return stat(given_path.c_str(), &now) == 0 && SameFile(now, status);
}

// A new file in the folder under a name no other process can know in
// advance, its own to the user alone until it is whole; -1, with errno
// set, when none can be made. The odds that a random name is taken are
// nil, but for a name made to be: another name is tried then.
int CreateTemporary(std::string* temporary) {
  // Short enough that the whole name fits NAME_MAX.
  const std::string stem = name.substr(0, 255 - sizeof ".0123456789abcdef.tmp" + 1);
  for (int attempt = 0; attempt < 3; ++attempt) {
    uint64_t random = 0;
    ssize_t got;
    do {
      got = getrandom(&random, sizeof random, 0);
    } while (got < 0 && errno == EINTR);
    if (got != static_cast<ssize_t>(sizeof random)) {
      if (got >= 0) errno = EIO;
      return -1;
    }
    char suffix[32];
    snprintf(suffix, sizeof suffix, ".%016llx.tmp", static_cast<unsigned long long>(random));
    *temporary = stem + suffix;
    const int fd = openat(folder, temporary->c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

bool WriteAll(int fd, const std::string& text) {
  size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    written += static_cast<size_t>(n);
  }
  return true;
}

// Opened now, locked as an output file is, emptied: an older result is
// gone before the child starts.
Failure OpenInPlace(const char* path) {
  in_place = open(path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
  if (in_place < 0) return FailedWithErrno("opening it");
  if (fstat(in_place, &in_place_status) != 0) return FailedWithErrno("opening it");
  in_place_regular = S_ISREG(in_place_status.st_mode);
  if (!in_place_regular) return Failure();
  if (flock(in_place, LOCK_EX | LOCK_NB) != 0) {
    return Failed("locking it", errno == EWOULDBLOCK ? EBUSY : errno);
  }
  if (ftruncate(in_place, 0) != 0) return FailedWithErrno("emptying it");
  return Failure();
}

Failure WriteInPlace(const std::string& text) {
  Failure error;
  if (!WriteAll(in_place, text)) {
    error = FailedWithErrno("writing it");
    // Nothing of it rather than a part.
    if (in_place_regular) ftruncate(in_place, 0);
  } else if (in_place_regular && ftruncate(in_place, static_cast<off_t>(text.size())) != 0) {
    // What another wrote past the result's end goes with it.
    error = FailedWithErrno("cutting it to length");
  }
  if (close(in_place) != 0 && !error) error = FailedWithErrno("closing it");
  in_place = -1;
  // A link changed during the run: what it leads to now is not this run's.
  if (!error && in_place_regular && !PathLeadsTo(in_place_status)) {
    error = Failed("finding it at its path", ESTALE);
  }
  return error;
}

// After a failed write: no regular file of another's stays at the path.
// Only through the folder held, and while the path still leads there: a
// folder replaced during the run leads elsewhere, where nothing is touched.
void ClearPath() {
  struct stat now;
  if (stat(folder_path.c_str(), &now) == 0 && SameFile(now, folder_status)) {
    unlinkat(folder, name.c_str(), 0);
  }
}

}  // namespace

Failure PrepareResultStore(const char* path, const std::vector<const char*>& redirections) {
  if (path[0] == '\0') return Failed("reading its path", ENOENT);
  if (NamesARedirection(path, redirections)) return Failed("naming a redirection file", EBUSY);
  given_path = path;
  struct stat status;
  const bool exists = lstat(path, &status) == 0;
  if (!exists && errno != ENOENT) return FailedWithErrno("reading its path");
  if (exists && S_ISDIR(status.st_mode)) return Failed("reading its path", EISDIR);
  if (exists && !S_ISREG(status.st_mode)) return OpenInPlace(path);

  Split(given_path, &folder_path, &name);
  if (name.empty() || name == "." || name == "..") return Failed("reading its path", EISDIR);
  folder = open(folder_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0 || fstat(folder, &folder_status) != 0) {
    return FailedWithErrno("opening its folder");
  }
  // Read while this program has one thread: umask() sets it as it reads it.
  const mode_t mask = umask(0);
  umask(mask);
  new_file_mode = 0666 & ~mask;

  // Tried now, so that a folder no file can be made in costs no run.
  std::string temporary;
  const int fd = CreateTemporary(&temporary);
  if (fd < 0) return FailedWithErrno("making a file in its folder");
  unlinkat(folder, temporary.c_str(), 0);
  close(fd);
  // Found there after this, whatever becomes of the run, an older file
  // would be taken for this run's.
  if (exists && unlinkat(folder, name.c_str(), 0) != 0) {
    return FailedWithErrno("removing the older file");
  }
  return Failure();
}

Failure StoreResult(const std::string& text) {
  if (in_place >= 0) return WriteInPlace(text);
  if (folder < 0) return Failed("writing it", EBADF);
  std::string temporary;
  const int fd = CreateTemporary(&temporary);
  if (fd < 0) {
    const Failure error = FailedWithErrno("making a file in its folder");
    ClearPath();
    return error;
  }
  Failure error;
  struct stat status;
  if (!WriteAll(fd, text)) error = FailedWithErrno("writing it");
  else if (fchmod(fd, new_file_mode) != 0) error = FailedWithErrno("setting its mode");
  else if (fstat(fd, &status) != 0) error = FailedWithErrno("writing it");
  if (close(fd) != 0 && !error) error = FailedWithErrno("closing it");
  if (!error && renameat(folder, temporary.c_str(), folder, name.c_str()) != 0) {
    error = FailedWithErrno("renaming it over its path");
  }
  if (error) {
    unlinkat(folder, temporary.c_str(), 0);
  } else if (!PathLeadsTo(status)) {
    // Written where the path led when the run began; it leads elsewhere
    // now, and what is there is not this run's.
    error = Failed("finding it at its path", ESTALE);
  }
  if (error) ClearPath();
  return error;
}

}  // namespace os
