#include "kernel_object.h"

#include <errno.h>

namespace platform {
namespace {
// Constant-initialised, so objects with static storage may register too.
KernelObject* live_objects = nullptr;
}  // namespace

KernelObject::KernelObject(Kind k, int descriptor) : kind(k), fd(descriptor) {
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
