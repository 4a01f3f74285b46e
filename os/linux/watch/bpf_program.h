// A small builder of classic BPF programs, as seccomp takes them, with
// jumps written to named places instead of counted offsets.
#ifndef ZORVIK_PLATFORM_BPF_PROGRAM_H
#define ZORVIK_PLATFORM_BPF_PROGRAM_H

#include <linux/filter.h>
#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace platform {

class BpfProgram {
 public:
  // A place in the program, placed once; jumps to it may come before.
  using Label = int;
  static constexpr Label kNext = -1;  // the instruction that follows

  Label NewLabel();
  // The next instruction added is the label's place.
  void Place(Label label);

  void Load(uint32_t offset);  // A = the 32-bit word at offset
  void And(uint32_t mask);     // A &= mask
  void CopyToX();              // X = A
  void Return(uint32_t action);
  // To `yes` when A passes `test` (BPF_JEQ, BPF_JGT, BPF_JGE, BPF_JSET)
  // against `value`, else to `no`.
  void Jump(uint16_t test, uint32_t value, Label yes, Label no = kNext);
  // The same against X.
  void JumpX(uint16_t test, Label yes, Label no = kNext);
  void Goto(Label label);

  // Resolves the jumps and writes the program to out. Fails when a label
  // was never placed, a jump goes back or further than the kernel allows
  // (255 instructions for a conditional one), or the program does not fit.
  bool Finish(sock_filter* out, size_t capacity, size_t* length) const;

 private:
  struct Instruction {
    sock_filter code;
    Label yes = kNext, no = kNext;  // for jumps
  };
  void Add(sock_filter code, Label yes = kNext, Label no = kNext);

  std::vector<Instruction> instructions_;
  std::vector<long> places_;  // by label; -1 until placed
};

}  // namespace platform

#endif  // ZORVIK_PLATFORM_BPF_PROGRAM_H
