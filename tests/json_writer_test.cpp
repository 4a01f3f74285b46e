// The runner's JSON writer, called directly: its layout and how it writes
// text that is not valid UTF-8.
#include <gtest/gtest.h>

#include <string>

#include "json_reader.h"
#include "json_writer.h"

namespace zorvik_test {
namespace {

std::string Quoted(const std::string& text) {
  CJsonWriter json;
  json.string(text);
  return json.text();
}

TEST(JsonWriter, WritesValidUtf8AsItIsAndEveryOtherByteEscaped) {
  const struct {
    std::string text, json;
  } cases[] = {
      {"plain", "\"plain\""},
      {"\"q\" \\b\\", "\"\\\"q\\\" \\\\b\\\\\""},
      {"\n\t\x01\x1f\x7f", "\"\\n\\t\\u0001\\u001f\x7f\""},
      {"\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xff\xfe", "\"\\u00ff\\u00fe\""},
      {"\x80 \xbf", "\"\\u0080 \\u00bf\""},                  // continuations alone
      {"\xc0\x80 \xc1\xbf", "\"\\u00c0\\u0080 \\u00c1\\u00bf\""},  // overlong
      {"\xe0\x9f\xbf", "\"\\u00e0\\u009f\\u00bf\""},        // overlong, 3 bytes
      {"\xed\xa0\x80", "\"\\u00ed\\u00a0\\u0080\""},        // a surrogate
      {"\xf4\x90\x80\x80", "\"\\u00f4\\u0090\\u0080\\u0080\""},  // past U+10FFFF
      {"\xe2\x82", "\"\\u00e2\\u0082\""},                   // cut short at the end
      {"\xe2\x82x", "\"\\u00e2\\u0082x\""},                 // cut short before more
      {std::string("a\0b", 3), "\"a\\u0000b\""},
  };
  for (const auto& c : cases) {
    const std::string written = Quoted(c.text);
    EXPECT_EQ(written, c.json) << c.text;
    ParseJson(written);  // valid JSON whatever went in
  }
}

TEST(JsonWriter, PutsEachMemberOfTheOutermostObjectOnALine) {
  CJsonWriter json;
  json.beginObject();
  json.key("a");
  json.number(-5);
  json.key("b");
  json.beginArray();
  json.string("x");
  json.beginObject();
  json.key("c");
  json.null();
  json.key("d");
  json.boolean(true);
  json.endObject();
  json.beginArray();
  json.endArray();
  json.endArray();
  json.key("e");
  json.beginObject();
  json.endObject();
  json.endObject();
  EXPECT_EQ(json.text(),
            "{\n"
            "  \"a\": -5,\n"
            "  \"b\": [\"x\", {\"c\": null, \"d\": true}, []],\n"
            "  \"e\": {}\n"
            "}\n");

  CJsonWriter empty;
  empty.beginObject();
  empty.endObject();
  EXPECT_EQ(empty.text(), "{}\n");
}

}  // namespace
}  // namespace zorvik_test
