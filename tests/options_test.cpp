// Option parsing, end to end: what the runner prints, and with which exit
// code, for every outcome of reading its arguments.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "params.h"
#include "case_table.h"
#include "zorvik_run.h"

namespace zorvik_test {
namespace {

// What -h writes: the usage text, then the options beyond it.
const std::string kUsage = CParams::helpText();
// The -L output is compared with this string whole, so the runner must print CParams::sLicense
// without adding or dropping anything.
const std::string kLicense = CParams::sLicense;
// --version prints sVersion and a newline; the newline is added here so the string can be compared
// with a whole stdout in the VersionAlone and VersionWithSlash cases.
const std::string kVersion = std::string(CParams::sVersion) + "\n";

// The usage text after its first two lines (version line and contact line).
const char* const kUsageBody =
    "\n"
    "Usage: zorvik.exe [option [value]] <command line>\n"
    "\n"
    "zorvik runs a specified child process and watches it against memory and time\n"
    "usage. If the limits are exceeded the child process is terminated. However\n"
    "terminating a proces with real-time priority may be impossible.\n"
    "Application works under NT/XP/2K or higher.\n"
    "\n"
    "Options:\n"
    " -h          - display this screen\n"
    " -L          - show license\n"
    " --version\n"
    " -m n        - memory limit in MB\n"
    " -t n        - time limit in ms\n"
    " -v          - verbose\n"
    " -in <file>  - input file (default is the input of zorvik.exe)\n"
    " -out <file> - ouput file (default is the output of zorvik.exe)\n"
    " -err <file> - error file (default is the standard error of zorvik.exe)\n"
    " -pr n       - priority of the child process: 1=idle, 2=low, 3=normal,\n"
    "               4=above normal, 5=high, 6=real-time priority\n"
    " -poll n     - polling interval in ms to watch for memory limit\n"
    "               (if -m specified), default: 100ms\n"
    "\n"
    "Example: zorvik.exe -m 4 -t 1000 test.exe <in.txt >out.txt\n"
    "\n";

// Each informational switch is run alone, must exit 0 and must write nothing to stderr; the -h
// text is tied to the --version line, so the two cannot drift apart.
TEST(InformationalTexts, VersionUsageAndLicenseAreWrittenExactly) {
  const RunResult version = RunZorvik({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.err, "");
  // rfind at position 0 is a prefix check: the line must begin with the name, number and build
  // stamp, and may carry anything the build appends after the comma.
  EXPECT_EQ(version.out.rfind("zorvik 1.1 compiled 20111023 1326, ", 0), 0u) << version.out;
  // Exactly one line, and the next check makes sure it ends with a newline, which a line count
  // alone would not catch.
  ASSERT_EQ(Lines(version.out).size(), 1u);
  EXPECT_EQ(version.out.back(), '\n');

  const RunResult usage = RunZorvik({"-h"});
  EXPECT_EQ(usage.exit_code, 0);
  EXPECT_EQ(usage.err, "");
  // The usage text opens with the very version line, so its length marks where the second line,
  // the contact line, starts.
  const size_t contact_start = version.out.size();
  ASSERT_EQ(usage.out.substr(0, contact_start), version.out);
  // npos here would mean the help ends inside the contact line, and the substr arithmetic below
  // would be meaningless.
  const size_t contact_end = usage.out.find('\n', contact_start);
  ASSERT_NE(contact_end, std::string::npos);
  const std::string contact = usage.out.substr(contact_start, contact_end - contact_start);
  // Only the label and the presence of something after it are pinned; what the contact line lists
  // is left free.
  EXPECT_EQ(contact.rfind("  Addresses: ", 0), 0u) << contact;
  EXPECT_GT(contact.size(), std::string("  Addresses: ").size());
  // The usage text word for word; the lines after it, on the options it
  // does not name, are held to the README (see more_options_test.cpp).
  const std::string body = usage.out.substr(contact_end + 1);
  // kUsageBody is compared as a prefix of the body, so a change of a single character or space in
  // the usage text fails here.
  EXPECT_EQ(body.substr(0, std::string(kUsageBody).size()), kUsageBody);
  // Right after the usage body must come the "More options:" block, with no blank line or other
  // text in between.
  EXPECT_EQ(body.substr(std::string(kUsageBody).size()).rfind("More options:\n", 0), 0u) << body;
  // The whole output must also equal CParams::helpText(), which the Refused cases reuse as kUsage
  // for every route that leads to the help.
  EXPECT_EQ(usage.out, kUsage);

  const RunResult license = RunZorvik({"-L"});
  EXPECT_EQ(license.exit_code, 0);
  EXPECT_EQ(license.err, "");
  // Byte-for-byte equal to CParams::sLicense; the next two checks also require the license name
  // and a final newline.
  EXPECT_EQ(license.out, kLicense);
  EXPECT_NE(license.out.find("MIT License"), std::string::npos);
  EXPECT_EQ(license.out.back(), '\n');
}

// Arguments that end the run before any child is started.
struct RefusedCase {
  // Shown by PrintTo, so a failing case is named rather than dumped.
  const char* name;
  // Handed as they are to RunZorvik; in several cases there is no command word at all, so the
  // refusal must come from parsing alone.
  std::vector<std::string> args;
  // Codes seen in the table: 0 for the informational texts and an empty argument list, 2 when a
  // file or the program cannot be opened, 12 with no command word, 14 for a repeated option, 15
  // for a missing value, 16 for an unrecognized option and 17 for a bad priority.
  int exit_code;
  // In every case one of out and err is empty, so the message is checked to go to exactly one
  // stream.
  std::string out;
  std::string err;
};

// Shown for GetParam() in test listings.
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

// Parameterized over the table below; each entry is one run of the runner.
class Refused : public testing::TestWithParam<RefusedCase> {};

// All three results are compared whole, so an extra line or a wrong stream fails the case.
TEST_P(Refused, PrintsExactlyAndExitsWithTheResultCode) {
  const RefusedCase& c = GetParam();
  const RunResult r = RunZorvik(c.args);
  EXPECT_EQ(r.exit_code, c.exit_code);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, c.err);
}

// Shared by the cases where dropping switches and empty arguments leaves no command word: {""},
// {"-v", "", "-m", "4"} and {"-v", "--"}.
const std::string kOnlySwitches = "No command line on input (only switches detected)\n";

// The table fixes an order of checks. Scan errors (an unknown option or a missing value) beat help
// and priority. Help beats license, and license beats version. A bad priority is reported even
// without a command line, yet help wins over it whether it comes before or after. -h twice is a
// repeat (14); --help twice is not; and --help then -h counts as h twice, while -h then --help
// does not. A priority that cannot be read reports 0, and an out-of-range one is clamped to 32
// bits: 99999999999 reports 2147483647.
INSTANTIATE_TEST_SUITE_P(
    Options, Refused,
    testing::Values(
        RefusedCase{"NoArguments", {}, 0, "zorvik: No files specified. Try \"zorvik -h\".\n", ""},
        RefusedCase{"SingleEmptyArgument", {""}, 12, "", kOnlySwitches},
        RefusedCase{"OnlySwitches", {"-v", "", "-m", "4"}, 12, "", kOnlySwitches},
        RefusedCase{"ValueMissingAtTheEnd", {"-m"}, 15, "", "No value specified for option m\n"},
        RefusedCase{"NamesAreCaseSensitive", {"-M", "5", kFixture}, 16, "",
                    "Unrecognized option: M\n"},
        RefusedCase{"LoneDash", {"-", kFixture}, 16, "", "Unrecognized option: \n"},
        RefusedCase{"EndOfOptionsWithNothingAfterIt", {"-v", "--"}, 12, "", kOnlySwitches},
        RefusedCase{"TripleDashIsAnOption", {"---", kFixture}, 16, "",
                    "Unrecognized option: --\n"},
        RefusedCase{"DoubleDashAsAValueIsTheValue", {"-in", "--", kFixture}, 2, "",
                    "Error during opening the in file: --\nNo such file or directory\n"},
        RefusedCase{"EmptyArgumentAfterTheEndOfOptionsIsKept", {"--", "", kFixture}, 2, "",
                    "Error during invoking: \"\" fixture\nNo such file or directory\n"},
        RefusedCase{"ValueIsNeverAttached", {"-m5", kFixture}, 16, "",
                    "Unrecognized option: m5\n"},
        RefusedCase{"SwitchesDoNotCombine", {"-vh", kFixture}, 16, "",
                    "Unrecognized option: vh\n"},
        RefusedCase{"UnknownDashWordIsAnOption", {"-bin/prog"}, 16, "",
                    "Unrecognized option: bin/prog\n"},
        RefusedCase{"UnknownSlashWordIsAProgramThatFailsToStart",
                    {"/no-such-program-zorvik", "-m", "5"}, 2, "",
                    "Error during invoking: /no-such-program-zorvik -m 5\n"
                    "No such file or directory\n"},
        RefusedCase{"SlashOptionStillNeedsItsValue", {"/m"}, 15, "",
                    "No value specified for option m\n"},
        RefusedCase{"SlashSwitchAsksForUsage", {"/?"}, 0, kUsage, ""},
        RefusedCase{"HelpWordDash", {"-help", kFixture}, 0, kUsage, ""},
        RefusedCase{"HelpWordDoubleDashH", {"--h", kFixture}, 0, kUsage, ""},
        RefusedCase{"HelpTwice", {"-h", "-h"}, 14, "", "Option h specified more than once\n"},
        RefusedCase{"HelpWordTwice", {"--help", "--help"}, 0, kUsage, ""},
        RefusedCase{"HelpThenHelpWord", {"-h", "--help"}, 0, kUsage, ""},
        RefusedCase{"HelpWordThenHelp", {"--help", "-h"}, 14, "",
                    "Option h specified more than once\n"},
        RefusedCase{"ValueOptionTwice", {"-m", "1", "/m", "2", kFixture}, 14, "",
                    "Option m specified more than once\n"},
        RefusedCase{"VersionAlone", {"--version"}, 0, kVersion, ""},
        RefusedCase{"VersionWithSlash", {"/-version", kFixture}, 0, kVersion, ""},
        RefusedCase{"LicenseBeatsVersion", {"-L", "--version"}, 0, kLicense, ""},
        RefusedCase{"HelpBeatsLicense", {"-L", "-h"}, 0, kUsage, ""},
        RefusedCase{"VersionTwice", {"--version", "--version"}, 14, "",
                    "Option -version specified more than once\n"},
        RefusedCase{"PriorityZero", {"-pr", "0", kFixture}, 17, "",
                    "Invalid value for priority: 0\n"},
        RefusedCase{"PrioritySeven", {"-pr", "7", kFixture}, 17, "",
                    "Invalid value for priority: 7\n"},
        RefusedCase{"PriorityNotANumber", {"-pr", "high", kFixture}, 17, "",
                    "Invalid value for priority: 0\n"},
        RefusedCase{"PriorityBeyond32BitsIsClamped", {"-pr", "99999999999", kFixture}, 17, "",
                    "Invalid value for priority: 2147483647\n"},
        RefusedCase{"PriorityBelow32BitsIsClamped", {"-pr", "-99999999999", kFixture}, 17, "",
                    "Invalid value for priority: -2147483648\n"},
        RefusedCase{"PriorityIsCheckedBeforeTheCommandLine", {"-pr", "9"}, 17, "",
                    "Invalid value for priority: 9\n"},
        RefusedCase{"ScanErrorBeatsHelp", {"-h", "-x"}, 16, "", "Unrecognized option: x\n"},
        RefusedCase{"MissingValueBeatsHelp", {"--help", "-m"}, 15, "",
                    "No value specified for option m\n"},
        RefusedCase{"ScanErrorBeatsPriority", {"-pr", "9", "-x"}, 16, "",
                    "Unrecognized option: x\n"},
        RefusedCase{"HelpBeatsPriorityAfterIt", {"-pr", "9", "-h"}, 0, kUsage, ""},
        RefusedCase{"HelpBeatsPriorityBeforeIt", {"-h", "-pr", "9"}, 0, kUsage, ""},
        RefusedCase{"EmptyValueIsAFileName", {"-in", "", kFixture}, 2, "",
                    "Error during opening the in file: \nNo such file or directory\n"}),
    CaseName());

// Arguments that start the child: the verbose lines show the parsed values,
// and the child's own "args" step shows the command line it received.
struct AcceptedCase {
  // Shown by PrintTo in listings and failure messages.
  const char* name;
  std::vector<std::string> args;
  // In every case this is three lines (Creating process, Priority, Watch), and it is checked only
  // as a prefix of stderr.
  std::string verbose;     // the two progress lines
  // The child's "args" step prints each argv entry in brackets, so word splitting is visible: "a
  // b" passed unquoted arrives as [a] and [b].
  std::string child_out;   // the child's standard output
};

// Lets listings name the case instead of dumping its fields.
void PrintTo(const AcceptedCase& c, std::ostream* os) { *os << c.name; }

// Parameterized over the accepted argument lists below.
class Accepted : public testing::TestWithParam<AcceptedCase> {};

// Exit code 0 and the child's exact stdout show that the child was started with the parsed command
// line.
TEST_P(Accepted, StartsTheChildWithTheParsedSettings) {
  const AcceptedCase& c = GetParam();
  const RunResult r = RunZorvik(c.args);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, c.child_out);
  // ASSERT rather than EXPECT, since the reports are read after this prefix and would be misread
  // if it differed.
  ASSERT_EQ(r.err.substr(0, c.verbose.size()), c.verbose) << r.err;
  // Every case's verbose text is three lines, which is the count given to ReportsFrom; every
  // report it returns must say OK.
  for (const Report& report : ReportsFrom(r.err, 3)) EXPECT_EQ(report.verdict, "OK");
}

// Worked values: -m 0x10 gives 16M and 010 gives 8M, since hex and octal prefixes are read. "abc"
// reads as 0, so no memory limit is printed. "250ms" stops at the letters and gives 0.250s. -t -5
// wraps to 4294967291 ms, which prints as 4294967.291s. After the first word, every argument goes
// to the child. Without --, the arguments are joined with spaces and no quoting, so the child
// splits "a b" and groups quoted words. After --, each argument is quoted and escaped as needed,
// so the child receives it exactly as given, empty ones and backslashes included.
INSTANTIATE_TEST_SUITE_P(
    Options, Accepted,
    testing::Values(
        AcceptedCase{"SlashIsASwitchCharacter",
                     {"/v", "/m", "5", kFixture},
                     "Creating process: fixture\nPriority: 0, memory limit: 5M\nWatch: exact\n",
                     ""},
        AcceptedCase{"AbsolutePathIsTheProgram",
                     {"/v", "/t", "1000", BIN_DIR "/fixture", "args", "exit", "0", "/m"},
                     "Creating process: " BIN_DIR "/fixture args exit 0 /m\n"
                     "Priority: 0, time limit: 1.000s\nWatch: exact\n",
                     "[" BIN_DIR "/fixture]\n[args]\n[exit]\n[0]\n[/m]\n"},
        AcceptedCase{"HexadecimalValue",
                     {"-v", "-m", "0x10", kFixture},
                     "Creating process: fixture\nPriority: 0, memory limit: 16M\nWatch: exact\n",
                     ""},
        AcceptedCase{"OctalValue",
                     {"-v", "-m", "010", kFixture},
                     "Creating process: fixture\nPriority: 0, memory limit: 8M\nWatch: exact\n",
                     ""},
        AcceptedCase{"TextValueIsZeroAndNoLimit",
                     {"-v", "-m", "abc", kFixture},
                     "Creating process: fixture\nPriority: 0\nWatch: exact\n",
                     ""},
        AcceptedCase{"TrailingCharactersAreIgnored",
                     {"-v", "-t", "250ms", kFixture},
                     "Creating process: fixture\nPriority: 0, time limit: 0.250s\nWatch: exact\n",
                     ""},
        AcceptedCase{"NegativeValueIsAValue",
                     {"-v", "-t", "-5", kFixture},
                     "Creating process: fixture\nPriority: 0, time limit: 4294967.291s\nWatch: exact\n",
                     ""},
        AcceptedCase{"HighestPriority",
                     {"-v", "-pr", "6", kFixture},
                     "Creating process: fixture\nPriority: 6\nWatch: exact\n",
                     ""},
        AcceptedCase{"OptionsAfterTheFirstWordBelongToTheChild",
                     {"-v", kFixture, "args", "exit", "0", "-m", "5"},
                     "Creating process: fixture args exit 0 -m 5\nPriority: 0\nWatch: exact\n",
                     "[fixture]\n[args]\n[exit]\n[0]\n[-m]\n[5]\n"},
        AcceptedCase{"HelpWordAfterTheFirstWordBelongsToTheChild",
                     {"-v", kFixture, "args", "exit", "0", "--help"},
                     "Creating process: fixture args exit 0 --help\nPriority: 0\nWatch: exact\n",
                     "[fixture]\n[args]\n[exit]\n[0]\n[--help]\n"},
        AcceptedCase{"EmptyArgumentsAreSkippedBeforeAndJoinedInside",
                     {"", "-v", "", kFixture, "args", "", "exit", "0"},
                     "Creating process: fixture args  exit 0\nPriority: 0\nWatch: exact\n",
                     "[fixture]\n[args]\n[exit]\n[0]\n"},
        AcceptedCase{"ArgumentsAreJoinedWithoutQuoting",
                     {"-v", kFixture, "args", "exit", "0", "a b"},
                     "Creating process: fixture args exit 0 a b\nPriority: 0\nWatch: exact\n",
                     "[fixture]\n[args]\n[exit]\n[0]\n[a]\n[b]\n"},
        AcceptedCase{"QuotesInAnArgumentGroupWordsForTheChild",
                     {"-v", kFixture, "args", "exit", "0", "\"a b\""},
                     "Creating process: fixture args exit 0 \"a b\"\nPriority: 0\nWatch: exact\n",
                     "[fixture]\n[args]\n[exit]\n[0]\n[a b]\n"},
        AcceptedCase{"EndOfOptionsHandsOverTheArgumentsAsTheyAre",
                     {"-v", "--", kFixture, "args", "exit", "0", "a b", "", "say \"hi\"",
                      "back\\", "a\\\"b\\", "tab\there", "--", "-m"},
                     "Creating process: fixture args exit 0 \"a b\" \"\" \"say \\\"hi\\\"\" "
                     "back\\ \"a\\\\\\\"b\\\\\" \"tab\there\" -- -m\nPriority: 0\nWatch: exact\n",
                     "[fixture]\n[args]\n[exit]\n[0]\n[a b]\n[]\n[say \"hi\"]\n[back\\]\n"
                     "[a\\\"b\\]\n[tab\there]\n[--]\n[-m]\n"},
        AcceptedCase{"DoubleDashAfterTheFirstWordBelongsToTheChild",
                     {"-v", kFixture, "args", "exit", "0", "--", "a b"},
                     "Creating process: fixture args exit 0 -- a b\nPriority: 0\nWatch: exact\n",
                     "[fixture]\n[args]\n[exit]\n[0]\n[--]\n[a]\n[b]\n"},
        AcceptedCase{"WildcardsAreNotExpanded",
                     {"-v", kFixture, "args", "exit", "0", "*"},
                     "Creating process: fixture args exit 0 *\nPriority: 0\nWatch: exact\n",
                     "[fixture]\n[args]\n[exit]\n[0]\n[*]\n"}),
    CaseName());

}  // namespace
}  // namespace zorvik_test
