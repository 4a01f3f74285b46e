/*
 * A recursive-descent reader over one string: ParseJson builds a Parser, whose Document reads one
 * Value and then demands that only white space is left. Value looks at the first character and
 * hands off to Object, Array, String, Number or the literal words, passing a depth that grows by
 * one per level of nesting. Every check goes through Fail, which keeps only the first message, and
 * at_ is left where reading stopped, so ParseJson can report both. The Json lookups below report a
 * miss as a test failure and carry on.
 */
#include "json_reader.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace zorvik_test {
namespace {

class Parser {
 public:
  explicit Parser(const std::string& text) : text_(text) {}

  bool Document(Json* value) {
    if (!Value(value, 0)) return false;
    SkipSpace();
    return Fail(at_ == text_.size(), "text after the value");
  }

  const std::string& error() const { return error_; }
  size_t at() const { return at_; }

 private:
  // Returns `ok` unchanged so checks chain in conditions. Only the first message is kept: when
  // Word fails inside the surrogate check, "unknown word" is reported, not "lone surrogate".
  bool Fail(bool ok, const char* what) {
    if (!ok && error_.empty()) error_ = what;
    return ok;
  }

  void SkipSpace() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' ||
                                  text_[at_] == '\n' || text_[at_] == '\r')) {
      ++at_;
    }
  }

  // White space is skipped even when the character does not match, so a failed Take still moves
  // at_.
  bool Take(char c) {
    SkipSpace();
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }

  // No white space is skipped here. compare clamps its count at the text's end, so a word cut
  // short, as "tru" at the end, fails instead of reading past it.
  bool Word(const char* word) {
    const std::string w = word;
    if (text_.compare(at_, w.size(), w) != 0) return Fail(false, "unknown word");
    at_ += w.size();
    return true;
  }

  bool Value(Json* value, int depth) {
    // Bounds recursion. The top value is depth 0, so 64 nested empty arrays read, while a 65th
    // bracket is a Value at depth 64 and fails.
    if (!Fail(depth < 64, "nested too deep")) return false;
    SkipSpace();
    if (at_ >= text_.size()) return Fail(false, "no value");
    const char c = text_[at_];
    if (c == '{') return Object(value, depth);
    if (c == '[') return Array(value, depth);
    if (c == '"') {
      value->type = Json::Type::kString;
      return String(&value->string);
    }
    if (c == 't' || c == 'f') {
      value->type = Json::Type::kBool;
      value->boolean = c == 't';
      return Word(c == 't' ? "true" : "false");
    }
    // null only checks the word: type stays kNull from the fresh Json.
    if (c == 'n') return Word("null");
    return Number(value);
  }

  bool Object(Json* value, int depth) {
    value->type = Json::Type::kObject;
    // Steps over the '{' that Value saw but did not take.
    ++at_;
    if (Take('}')) return true;
    do {
      SkipSpace();
      std::pair<std::string, Json> member;
      if (!Fail(at_ < text_.size() && text_[at_] == '"', "no member name") ||
          !String(&member.first) || !Fail(Take(':'), "no colon") ||
          !Value(&member.second, depth + 1)) {
        return false;
      }
      value->members.push_back(std::move(member));
    } while (Take(','));
    return Fail(Take('}'), "object not closed");
  }

  bool Array(Json* value, int depth) {
    value->type = Json::Type::kArray;
    ++at_;
    if (Take(']')) return true;
    do {
      value->array.emplace_back();
      if (!Value(&value->array.back(), depth + 1)) return false;
    } while (Take(','));
    return Fail(Take(']'), "array not closed");
  }

  // JSON's integers; a fraction or an exponent is not expected here.
  bool Number(Json* value) {
    value->type = Json::Type::kNumber;
    const size_t start = at_;
    if (at_ < text_.size() && text_[at_] == '-') ++at_;
    const size_t digits = at_;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
    // at_ > digits is tested first, so text_[digits] is in range. "0" and "-0" pass, "07" fails.
    // "1.5" stops after "1", and its caller then fails on the '.'.
    if (!Fail(at_ > digits, "not a value") ||
        !Fail(text_[digits] != '0' || at_ == digits + 1, "leading zero")) {
      return false;
    }
    // strtoll clamps an integer out of range to LLONG_MIN or LLONG_MAX.
    value->number = strtoll(text_.substr(start, at_ - start).c_str(), nullptr, 10);
    return true;
  }

  static void AppendUtf8(uint32_t code, std::string* out) {
    if (code < 0x80) {
      *out += static_cast<char>(code);
    } else if (code < 0x800) {
      *out += static_cast<char>(0xC0 | code >> 6);
      *out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      *out += static_cast<char>(0xE0 | code >> 12);
      *out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
      *out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      *out += static_cast<char>(0xF0 | code >> 18);
      *out += static_cast<char>(0x80 | (code >> 12 & 0x3F));
      *out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
      *out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }

  // JSON text is UTF-8: a sequence that starts with `lead` (taken) must
  // decode to a code point, in its shortest form, that is no surrogate.
  bool Utf8(unsigned char lead, std::string* out) {
    // at_ is already past the lead, so length - 1 more bytes are needed. A lead of 0x80 to 0xBF, a
    // lone continuation, gets length 0 and fails.
    const int length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    if (!Fail(length != 0 && at_ + length - 1 <= text_.size(), "not UTF-8")) return false;
    // 0x7F >> length keeps the lead's payload bits. For 0xC3 0xA9: 0xC3 & 0x1F = 3, then 3 << 6 |
    // 0x29 = 0xE9, above the shortest bound of 0x80, so it is kept. 0xC0 0x80 gives 0 and fails as
    // overlong.
    uint32_t code = lead & (0x7F >> length);
    for (int i = 1; i < length; ++i) {
      const unsigned char next = static_cast<unsigned char>(text_[at_++]);
      if (!Fail((next & 0xC0) == 0x80, "not UTF-8")) return false;
      code = code << 6 | (next & 0x3F);
    }
    const uint32_t shortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (!Fail(code >= shortest[length] && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF),
              "not UTF-8")) {
      return false;
    }
    AppendUtf8(code, out);
    return true;
  }

  bool Hex4(uint32_t* code) {
    if (!Fail(at_ + 4 <= text_.size(), "short \\u escape")) return false;
    char* end;
    const std::string hex = text_.substr(at_, 4);
    *code = static_cast<uint32_t>(strtoul(hex.c_str(), &end, 16));
    at_ += 4;
    // Passes only when strtoul consumed all four characters.
    return Fail(end == hex.c_str() + 4, "bad \\u escape");
  }

  bool String(std::string* out) {
    ++at_;  // the opening quote
    while (at_ < text_.size()) {
      const unsigned char c = static_cast<unsigned char>(text_[at_++]);
      if (c == '"') return true;
      if (!Fail(c >= 0x20, "control character in a string")) return false;
      if (c >= 0x80) {
        if (!Utf8(c, out)) return false;
        continue;
      }
      if (c != '\\') {
        *out += static_cast<char>(c);
        continue;
      }
      if (!Fail(at_ < text_.size(), "escape at the end")) return false;
      const char e = text_[at_++];
      // An escape letter and its meaning share an index.
      const std::string simple = "\"\\/bfnrt", meaning = "\"\\/\b\f\n\r\t";
      const size_t k = simple.find(e);
      if (k != std::string::npos) {
        *out += meaning[k];
        continue;
      }
      uint32_t code;
      if (!Fail(e == 'u', "unknown escape") || !Hex4(&code)) return false;
      if (code >= 0xD800 && code < 0xDC00) {
        uint32_t low;
        if (!Fail(Word("\\u") && Hex4(&low) && low >= 0xDC00 && low < 0xE000,
                  "lone surrogate")) {
          return false;
        }
        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
      }
      AppendUtf8(code, out);
    }
    return Fail(false, "string not closed");
  }

  // A reference: the text must outlive the Parser, as it does within ParseJson.
  const std::string& text_;
  size_t at_ = 0;
  std::string error_;
};

}  // namespace

const Json& Json::operator[](const std::string& name) const {
  // A static null, so a caller can go on indexing after the failure is recorded. Each further
  // lookup on it fails again. With duplicate names, the first member wins.
  static const Json missing;
  for (const auto& member : members) {
    if (member.first == name) return member.second;
  }
  ADD_FAILURE() << "no member \"" << name << "\"";
  return missing;
}

std::vector<std::string> Json::Names() const {
  std::vector<std::string> names;
  for (const auto& member : members) names.push_back(member.first);
  return names;
}

std::vector<std::string> Json::Strings() const {
  std::vector<std::string> strings;
  // Failures are recorded, but each item's string field is still pushed, and it is empty for an
  // item that was not a string.
  EXPECT_EQ(type, Type::kArray);
  for (const Json& item : array) {
    EXPECT_EQ(item.type, Type::kString);
    strings.push_back(item.string);
  }
  return strings;
}

Json ParseJson(const std::string& text) {
  Parser parser(text);
  Json value;
  if (!parser.Document(&value)) {
    ADD_FAILURE() << "not JSON (" << parser.error() << " at byte " << parser.at() << "):\n"
                  << text;
    // A fresh null, not the partly filled value.
    return Json();
  }
  return value;
}

}  // namespace zorvik_test
