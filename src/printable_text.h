// Text that reaches the runner's standard error from elsewhere, a command
// line above all, whose bytes a child chooses: with its control characters
// written as escapes, a child can neither end the runner's line and write
// lines of its own in the runner's name, nor move a terminal's cursor or
// change its colours.
#ifndef ZORVIK_PRINTABLE_TEXT_H
#define ZORVIK_PRINTABLE_TEXT_H

#include <string>

// sText with each control character written as C writes it in a string:
// \a \b \n \v \f \r by name, the others as \xHH of the byte (\x1b,
// \x7f); a C1 control (U+0080 to U+009F, which some terminals obey as
// well) as \xHH of each of its two UTF-8 bytes. A tab is kept, as the
// blank it is; so is everything else, backslashes too, so that a path
// reads as it was typed.
std::string PrintableText(const std::string& sText);

#endif  // ZORVIK_PRINTABLE_TEXT_H
