/*
 * Escapes control bytes in text bound for standard error, one byte at a time: the six named
 * controls as \a \b \n \v \f \r, other C0 controls and DEL as \xHH, and a two-byte UTF-8 C1
 * control as \xHH for each byte, with both bytes consumed.
 */
#include "printable_text.h"

#include <cstdio>
#include <cstring>

namespace {

void AppendHex(unsigned char ch, std::string* sOut) {
  char szHex[5];
  snprintf(szHex, sizeof szHex, "\\x%02x", ch);
  *sOut += szHex;
}

}  // namespace

std::string PrintableText(const std::string& sText) {
  static const char szNamed[] = "\a\b\n\v\f\r";
  static const char szNames[] = "abnvfr";
  std::string sOut;
  for (size_t i = 0; i < sText.size(); ++i) {
    const unsigned char ch = static_cast<unsigned char>(sText[i]);
    const unsigned char next = i + 1 < sText.size() ? static_cast<unsigned char>(sText[i + 1]) : 0;
    // A zero byte is kept away from strchr, which would match the string's own terminator; NUL
    // falls through to \x00 instead.
    const char* szAt = ch != 0 ? strchr(szNamed, ch) : nullptr;
    if (szAt != nullptr) {
      sOut += '\\';
      sOut += szNames[szAt - szNamed];
    } else if ((ch < 0x20 && ch != '\t') || ch == 0x7f) {
      AppendHex(ch, &sOut);
    } else if (ch == 0xc2 && next >= 0x80 && next <= 0x9f) {
      AppendHex(ch, &sOut);
      AppendHex(next, &sOut);
      ++i;
    } else {
      sOut += static_cast<char>(ch);
    }
  }
  return sOut;
}
