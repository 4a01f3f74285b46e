/*
 * Builds the text by appending to one string. Each value first goes through beforeValue, which
 * adds the comma its open container needs, or none right after a key. aEmpty holds, for each open
 * object or array, whether nothing is in it yet. Strings pass through appendQuoted, which copies
 * valid UTF-8 and escapes the rest. Only the outermost object's members get lines of their own,
 * through key and end.
 */
#include "json_writer.h"

#include <cinttypes>
#include <cstdio>

namespace {

// The length of the valid UTF-8 sequence at the start of `p` (`nLeft`
// bytes long), or 0 when it starts no valid one: overlong forms,
// surrogates and code points past U+10FFFF are not valid.
size_t Utf8SequenceLength(const unsigned char* p, size_t nLeft) {
  const unsigned char ch = p[0];
  size_t nLength;
  // The range of the second byte, narrowed for some lead bytes: E0 A0 80 (U+0800) passes, while E0
  // 9F BF, an overlong U+07FF, fails.
  unsigned char nSecondLow = 0x80, nSecondHigh = 0xBF;
  if (ch < 0x80) return 1;
  if (ch >= 0xC2 && ch <= 0xDF) {
    nLength = 2;
  } else if (ch >= 0xE0 && ch <= 0xEF) {
    nLength = 3;
    if (ch == 0xE0) nSecondLow = 0xA0;   // overlong below U+0800
    if (ch == 0xED) nSecondHigh = 0x9F;  // surrogates
  } else if (ch >= 0xF0 && ch <= 0xF4) {
    nLength = 4;
    if (ch == 0xF0) nSecondLow = 0x90;   // overlong below U+10000
    if (ch == 0xF4) nSecondHigh = 0x8F;  // past U+10FFFF
  } else {
    return 0;
  }
  // The length check comes first, so a three-byte lead with two bytes left returns 0 without
  // reading past the end.
  if (nLeft < nLength || p[1] < nSecondLow || p[1] > nSecondHigh) return 0;
  for (size_t i = 2; i < nLength; ++i) {
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  }
  return nLength;
}

void AppendEscaped(unsigned char ch, std::string* sOut) {
  char szEscape[8];
  snprintf(szEscape, sizeof szEscape, "\\u%04x", ch);
  *sOut += szEscape;
}

}  // namespace

void CJsonWriter::beforeValue() {
  if (bAfterKey) {
    bAfterKey = false;
    return;
  }
  // A value outside any object or array takes no comma.
  if (aEmpty.empty()) return;
  if (!aEmpty.back()) sText += ", ";
  aEmpty.back() = false;
}

void CJsonWriter::begin(char ch) {
  beforeValue();
  sText += ch;
  aEmpty.push_back(true);
}

void CJsonWriter::end(char ch) {
  const bool bOutermost = aEmpty.size() == 1;
  // A non-empty outermost container closes on a line of its own; an empty one stays as {}.
  if (bOutermost && !aEmpty.back()) sText += '\n';
  aEmpty.pop_back();
  sText += ch;
  if (bOutermost) sText += '\n';
}

void CJsonWriter::beginObject() { begin('{'); }
void CJsonWriter::endObject() { end('}'); }
void CJsonWriter::beginArray() { begin('['); }
void CJsonWriter::endArray() { end(']'); }

void CJsonWriter::key(const char* szName) {
  if (aEmpty.size() == 1) {
    // One member a line: the comma ends the line before.
    sText += aEmpty.back() ? "\n  " : ",\n  ";
    aEmpty.back() = false;
  } else {
    beforeValue();
  }
  appendQuoted(szName);
  sText += ": ";
  // The value that follows takes no comma.
  bAfterKey = true;
}

void CJsonWriter::string(const std::string& sValue) {
  beforeValue();
  appendQuoted(sValue);
}

void CJsonWriter::appendQuoted(const std::string& sValue) {
  sText += '"';
  const unsigned char* p = reinterpret_cast<const unsigned char*>(sValue.data());
  const size_t nSize = sValue.size();
  for (size_t i = 0; i < nSize;) {
    const unsigned char ch = p[i];
    const size_t nLength = Utf8SequenceLength(p + i, nSize - i);
    if (nLength == 0) {
      AppendEscaped(ch, &sText);
      ++i;
      continue;
    }
    if (nLength > 1) {
      sText.append(reinterpret_cast<const char*>(p + i), nLength);
    } else if (ch == '"' || ch == '\\') {
      sText += '\\';
      sText += static_cast<char>(ch);
    } else if (ch == '\n') {
      sText += "\\n";
    } else if (ch == '\t') {
      sText += "\\t";
    } else if (ch < 0x20) {
      AppendEscaped(ch, &sText);
    } else {
      sText += static_cast<char>(ch);
    }
    i += nLength;
  }
  sText += '"';
}

void CJsonWriter::number(int64_t nValue) {
  beforeValue();
  char szNumber[24];
  // 24 bytes fit INT64_MIN's 20 characters and the terminator.
  snprintf(szNumber, sizeof szNumber, "%" PRId64, nValue);
  sText += szNumber;
}

void CJsonWriter::boolean(bool bValue) {
  beforeValue();
  sText += bValue ? "true" : "false";
}

void CJsonWriter::null() {
  beforeValue();
  sText += "null";
}
