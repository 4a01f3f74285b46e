// CJsonWriter: JSON text, written value by value. Objects and arrays are
// opened and closed in order; commas, quotes and escapes are put in here.
// The members of the outermost object go one to a line, for people; what
// is inside them stays on that line.
#ifndef ZORVIK_JSON_WRITER_H
#define ZORVIK_JSON_WRITER_H

#include <cstdint>
#include <string>
#include <vector>

class CJsonWriter {
 public:
  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  // The name of the next member of the open object.
  void key(const char* szName);
  // Text taken as UTF-8: a byte that does not belong to a valid UTF-8
  // sequence is written as \u00XX of the byte.
  void string(const std::string& sText);
  void number(int64_t nValue);
  void boolean(bool bValue);
  void null();

  // The text written so far.
  const std::string& text() const { return sText; }

 private:
  void beforeValue();
  void appendQuoted(const std::string& sValue);
  void begin(char ch);
  void end(char ch);

  std::string sText;
  std::vector<bool> aEmpty;  // for each open object or array: nothing in it yet
  bool bAfterKey = false;
};

#endif  // ZORVIK_JSON_WRITER_H
