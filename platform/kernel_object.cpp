#include "kernel_object.h"

#include <errno.h>
#include <stdlib.h>

namespace platform {
namespace {
// Constant-initialised, so objects with static storage may register too.
KernelObject* live_objects = nullptr;

}  // namespace

// Handles the program never closes are released by its exit, as on
// Windows; what the kernel would not do by itself is done here.
void KernelObject::ReleaseLiveObjects() {
  for (KernelObject* object = live_objects; object != nullptr; object = object->next_) {
    object->AtProgramExit();
  }
}

KernelObject::KernelObject(Kind k, int descriptor) : kind(k), fd(descriptor) {
  static const bool hooked = atexit(ReleaseLiveObjects) == 0;
  (void)hooked;
  next_ = live_objects;
  if (next_ != nullptr) next_->previous_ = this;
  live_objects = this;
}

KernelObject::~KernelObject() {
  if (previous_ != nullptr) previous_->next_ = next_;
  else live_objects = next_;
  if (next_ != nullptr) next_->previous_ = previous_;
}

KernelObject* FromHandle(HANDLE handle) {
  for (KernelObject* object = live_objects; object != nullptr; object = object->next_) {
    if (ToHandle(object) == handle) return object;
  }
  return nullptr;
}

}  // namespace platform
