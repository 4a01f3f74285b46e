// What a HANDLE points to inside the layer: one object per open file,
// owning the descriptor that stands behind it. Like a
// Windows process's handle table, every live object is listed, so that a
// handle is checked before use and an object never closed stays reachable.
#ifndef ZORVIK_PLATFORM_KERNEL_OBJECT_H
#define ZORVIK_PLATFORM_KERNEL_OBJECT_H

#include "windows_api.h"

namespace platform {

struct KernelObject {
  enum class Kind { kFile };

  explicit KernelObject(Kind k, int descriptor = -1);
  virtual ~KernelObject();
  KernelObject(const KernelObject&) = delete;
  KernelObject& operator=(const KernelObject&) = delete;

  // What this program's exit must do for the object that closing its
  // descriptors does not; called for every live object, once, at exit.
  virtual void AtProgramExit() {}

  Kind kind;
  int fd;  // the open file

 private:
  friend KernelObject* FromHandle(HANDLE handle);
  static void ReleaseLiveObjects();  // at exit
  KernelObject* previous_ = nullptr;  // in the list of live objects
  KernelObject* next_ = nullptr;
};

inline HANDLE ToHandle(KernelObject* object) { return static_cast<HANDLE>(object); }
// The live object behind a handle, or null when it is none.
KernelObject* FromHandle(HANDLE handle);

// Records errno as the calling thread's last error.
void SetLastErrorFromErrno();

}  // namespace platform

#endif  // ZORVIK_PLATFORM_KERNEL_OBJECT_H
