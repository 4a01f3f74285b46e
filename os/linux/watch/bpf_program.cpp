/*
 * Builds a classic BPF filter whose jumps name labels rather than offsets. Each emitted
 * instruction keeps its target labels, Place records the index a label stands at, and Finish turns
 * every label into an offset counted from the instruction after the jump, checking the result
 * against the limits of the format.
 */
#include "bpf_program.h"

namespace platform {

// A label is an index into places_, which holds -1 until the label is placed.
BpfProgram::Label BpfProgram::NewLabel() {
  places_.push_back(-1);
  return static_cast<Label>(places_.size() - 1);
}

void BpfProgram::Place(Label label) {
  places_[static_cast<size_t>(label)] = static_cast<long>(instructions_.size());
}

void BpfProgram::Add(sock_filter code, Label yes, Label no) {
  instructions_.push_back({code, yes, no});
}

void BpfProgram::Load(uint32_t offset) { Add(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset)); }

void BpfProgram::And(uint32_t mask) { Add(BPF_STMT(BPF_ALU | BPF_AND | BPF_K, mask)); }

void BpfProgram::CopyToX() { Add(BPF_STMT(BPF_MISC | BPF_TAX, 0)); }

void BpfProgram::Return(uint32_t action) { Add(BPF_STMT(BPF_RET | BPF_K, action)); }

void BpfProgram::Jump(uint16_t test, uint32_t value, Label yes, Label no) {
  Add(BPF_JUMP(BPF_JMP | test | BPF_K, value, 0, 0), yes, no);
}

void BpfProgram::JumpX(uint16_t test, Label yes, Label no) {
  Add(BPF_JUMP(BPF_JMP | test | BPF_X, 0, 0, 0), yes, no);
}

void BpfProgram::Goto(Label label) { Add(BPF_STMT(BPF_JMP | BPF_JA, 0), label); }

bool BpfProgram::Finish(sock_filter* out, size_t capacity, size_t* length) const {
  // The program must fit both the caller's buffer and the kernel's instruction limit.
  if (instructions_.size() > capacity || instructions_.size() > BPF_MAXINSNS) return false;
  // The offset of a jump from instruction `at` to `label`, or -1.
  auto offset = [&](size_t at, Label label) -> long {
    if (label == kNext) return 0;
    const long place = places_[static_cast<size_t>(label)];
    if (place < 0) return -1;
    // For example, a jump at 3 to a label placed at 7 gets 3. Backward jumps and labels placed
    // past the last instruction give -1.
    const long distance = place - static_cast<long>(at) - 1;
    return distance >= 0 && place < static_cast<long>(instructions_.size()) ? distance : -1;
  };
  for (size_t at = 0; at < instructions_.size(); ++at) {
    sock_filter code = instructions_[at].code;
    if (BPF_CLASS(code.code) == BPF_JMP) {
      const long yes = offset(at, instructions_[at].yes);
      if (yes < 0) return false;
      if (BPF_OP(code.code) == BPF_JA) {
        code.k = static_cast<uint32_t>(yes);
      } else {
        const long no = offset(at, instructions_[at].no);
        // Conditional offsets are 8 bits wide, so a target more than 255 instructions ahead fails,
        // while BPF_JA carries its offset in the 32-bit k.
        if (no < 0 || yes > 255 || no > 255) return false;
        code.jt = static_cast<uint8_t>(yes);
        code.jf = static_cast<uint8_t>(no);
      }
    }
    out[at] = code;
  }
  *length = instructions_.size();
  return true;
}

}  // namespace platform
