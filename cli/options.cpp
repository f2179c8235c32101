// The command line of quillet-scan.
#include "cli/options.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Turns the command line into a CliOptions in two passes, driven by two tables. The first pass
// over argv finds the command and its operand and only collects the options with their values,
// because an option may stand before the command that decides whether it is allowed. The second
// pass checks each collected option against that command and stores it, converting and checking
// values on the way. The first error ends the parse with a message, and the target may by then be
// partly filled.
struct Command {
  const char* word;
  CliCommand command;
  int operands;  // operands the command takes: 0 or 1
};
constexpr Command kCommands[] = {
    {"list", kCmdList, 0},   {"search", kCmdSearch, 0}, {"add", kCmdAdd, 1},
    {"remove", kCmdRemove, 1}, {"scan", kCmdScan, 0},
};

// The words of a chooser's entries, in the entries' order.
constexpr const char* kFormats[] = {"pdf", "jpeg", nullptr};
// An entry's position is the number stored in CliOptions, so the order must match the meanings
// given there: "grey" is 1. The closing nullptr is what ends the search in word_index.
constexpr const char* kColours[] = {"colour", "grey", "bw", nullptr};
constexpr const char* kSources[] = {"flatbed", "feeder", "duplex", nullptr};

// Bits of the commands that take an option.
constexpr unsigned kForScan = 1u << kCmdScan;
constexpr unsigned kForSearch = 1u << kCmdSearch;
// With the enum's values 0, 2, 3 and 4 this is 1 + 4 + 8 + 16 = 29. The bit of search, 2, is
// absent, so "search --settings x" is refused.
constexpr unsigned kForFile = (1u << kCmdList) | (1u << kCmdAdd) | (1u << kCmdRemove) | kForScan;

struct Option {
  const char* name;
  unsigned commands;  // the commands that take it
  bool value;         // it takes a value
};
// A row here makes an option known, but storing it takes a branch as well: in take_value when it
// has a value, in the second pass of cli_parse when it has none.
constexpr Option kOptions[] = {
    {"--settings", kForFile, true},   {"--seconds", kForSearch, true}, {"--scanner", kForScan, true},
    {"--format", kForScan, true},     {"--resolution", kForScan, true}, {"--colour", kForScan, true},
    {"--source", kForScan, true},     {"--output", kForScan, true},     {"--name", kForScan, true},
    {"--json", kForScan, false},      {"--document", kForScan, false},
};

// The entry of `words` that is `text`, or -1.
int word_index(const char* const* words, const std::string& text) {
  for (int i = 0; words[i] != nullptr; i++) {
    // The match is exact and case counts: "pdf" gives 0, "PDF" gives -1.
    if (text == words[i]) return i;
  }
  return -1;
}

// `text` as a decimal number in 1..max, or -1.
int number_in(const std::string& text, int max) {
  // Nine digits at most keep the number within a 32-bit long, so strtol can't overflow. The digit
  // test also refuses the signs and leading spaces that strtol would accept. "007" passes as 7,
  // but ten digits fail even when they are mostly zeros.
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return -1;
  long n = strtol(text.c_str(), nullptr, 10);
  return (n >= 1 && n <= max) ? static_cast<int>(n) : -1;
}

// Takes the value of option `name` into `options`; false with `error` set
// when the value is not one the option takes.
bool take_value(const std::string& name, const std::string& value, CliOptions* options, std::string* error) {
  // Returns false so that a branch can set the message and leave in one statement, as in: --format
  // takes pdf or jpeg, not "png".
  auto bad = [&](const char* takes) {
    *error = name + " takes " + takes + ", not \"" + value + "\"";
    return false;
  };
  if (name == "--settings") {
    if (value.empty()) return bad("a file");
    options->settings_file = value;
  } else if (name == "--seconds") {
    options->seconds = number_in(value, kSearchSecondsMax);
    // The limit is written out in this text, so it has to change together with kSearchSecondsMax.
    if (options->seconds < 0) return bad("a number of seconds from 1 to 3600");
  } else if (name == "--scanner") {
    if (value.empty()) return bad("a number, a name or a URL");
    options->scanner = value;
  } else if (name == "--format") {
    options->format = word_index(kFormats, value);
    if (options->format < 0) return bad("pdf or jpeg");
  } else if (name == "--resolution") {
    // 0 is refused like any number outside 1..65535, which keeps 0 free to mean that no resolution
    // was given.
    options->resolution_dpi = number_in(value, kResolutionMax);
    if (options->resolution_dpi < 0) return bad("a resolution in dpi");
  } else if (name == "--colour") {
    options->colour = word_index(kColours, value);
    if (options->colour < 0) return bad("colour, grey or bw");
  } else if (name == "--source") {
    options->source = word_index(kSources, value);
    if (options->source < 0) return bad("flatbed, feeder or duplex");
  } else if (name == "--output") {
    if (value.empty()) return bad("a directory");
    options->has_output = true;
    options->output = value;
  } else if (name == "--name") {
    if (value.empty()) return bad("a file name");
    options->has_name = true;
    options->name = value;
  }
  // A name that matches no branch also ends here and counts as taken, with nothing stored.
  return true;
}

}  // namespace

int cli_parse(int argc, char** argv, CliOptions* options, std::string* error) {
  const Command* command = nullptr;
  int operands = 0;
  struct Given {
    const Option* option;
    std::string value;
  };
  // Room for twice the number of known options, 22 for the present 11, so repeats are tolerated up
  // to that point. A repeated option is applied again in order, and the last value stands.
  Given given[sizeof kOptions / sizeof kOptions[0] * 2];
  int given_count = 0;
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    // Help wins over whatever follows it, but an error earlier in argv is reported first. After an
    // option still waiting for its value, as in "--name --help", the word is that value and never
    // gets here.
    if (arg == "--help" || arg == "-h") return kParseHelp;
    if (arg.rfind("--", 0) == 0) {
      // Without '=' find gives npos and the name is the whole argument, so name != arg below means
      // that a value was attached.
      std::string name = arg.substr(0, arg.find('='));
      const Option* option = nullptr;
      for (const Option& o : kOptions) {
        if (name == o.name) option = &o;
      }
      if (option == nullptr) {
        *error = "unknown option " + name;
        return kParseBad;
      }
      std::string value;
      if (!option->value) {
        if (name != arg) {
          *error = name + " takes no value";
          return kParseBad;
        }
      } else if (name != arg) {
        // Only the first '=' separates: "--name=a=b" gives the value "a=b", and "--name=" gives an
        // empty one, left for take_value to refuse.
        value = arg.substr(name.size() + 1);
      } else if (i + 1 < argc) {
        // The next argument is consumed whatever it looks like, even when it starts with "--".
        value = argv[++i];
      } else {
        *error = name + " needs a value";
        return kParseBad;
      }
      if (given_count == static_cast<int>(sizeof given / sizeof given[0])) {
        *error = "too many options";
        return kParseBad;
      }
      given[given_count++] = {option, value};
      continue;
    }
    if (command == nullptr) {
      for (const Command& c : kCommands) {
        if (arg == c.word) command = &c;
      }
      if (command == nullptr) {
        *error = "unknown command \"" + arg + "\"";
        return kParseBad;
      }
      continue;
    }
    // Also keeps the operand from being overwritten: "add A B" fails at B, and "list A" at A.
    if (operands >= command->operands) {
      *error = std::string("quillet-scan ") + command->word + " takes no further argument \"" + arg + "\"";
      return kParseBad;
    }
    options->operand = arg;
    operands++;
  }
  if (command == nullptr) {
    *error = "no command given";
    return kParseBad;
  }
  if (operands < command->operands) {
    *error = std::string("quillet-scan ") + command->word +
             (command->command == kCmdAdd ? " needs the scanner's URL or address" : " needs a number or a name");
    return kParseBad;
  }
  options->command = command->command;
  for (int i = 0; i < given_count; i++) {
    // For "search --format pdf" the option's bits are 16 and the command's bit is 2, so the result
    // is 0 and the option is refused.
    if ((given[i].option->commands & (1u << command->command)) == 0) {
      *error = std::string(given[i].option->name) + " is not an option of quillet-scan " + command->word;
      return kParseBad;
    }
    // The std::string makes this a comparison of characters; two plain char pointers would compare
    // addresses.
    if (given[i].option->name == std::string("--json")) {
      options->json = true;
    } else if (given[i].option->name == std::string("--document")) {
      options->document = true;
    } else if (!take_value(given[i].option->name, given[i].value, options, error)) {
      return kParseBad;
    }
  }
  return kParseRun;
}

void cli_print_help() {
  // The default of 5 seconds and the exit codes are plain text here, so a change to
  // kSearchSecondsDefault or a kExit* constant must be repeated in it.
  fputs(
      "Usage: quillet-scan COMMAND [options]\n"
      "Scans from eSCL network scanners with the scanners and choices of Quillet's settings file.\n"
      "\n"
      "Commands:\n"
      "  list                   the known scanners, one a line: number, name, URL\n"
      "  search [--seconds N]   listens for eSCL scanners on the network for N seconds\n"
      "                         (default 5) and prints each found: name, URL\n"
      "  add URL|ADDRESS        identifies the scanner (a.b.c.d, a.b.c.d:port, http://... or\n"
      "                         https://...) and adds it; prints it and, over HTTPS, the\n"
      "                         SHA-256 fingerprint of the key it recorded\n"
      "  remove N|NAME          removes a scanner (N: the number list prints)\n"
      "  scan [options]         scans; prints each stored file's path as it is stored\n"
      "\n"
      "Options of scan (a missing one takes the settings file's choice):\n"
      "  --scanner N|NAME|URL   the scanner; may be left out when one is known\n"
      "  --format pdf|jpeg\n"
      "  --resolution DPI       any dpi: the nearest one the scanner offers is sent\n"
      "  --colour colour|grey|bw\n"
      "  --source flatbed|feeder|duplex\n"
      "  --output DIR           where the pages go (RAM:, ~/Scans, /any/dir)\n"
      "  --name STEM            the files' name: STEM_0000.pdf, STEM_0001.pdf, ...\n"
      "  --document             all pages of the scan in one PDF document, STEM_0000.pdf\n"
      "  --json                 one JSON object a line: {\"path\", \"pages\", \"bytes\"} per page,\n"
      "                         then {\"end\": \"done\"|\"stopped\"|\"failed\", \"pages\", \"message\"}\n"
      "\n"
      "  --settings FILE        another settings file (list, add, remove, scan); by default\n"
      "                         Quillet.settings beside the program\n"
      "\n"
      "Only add and remove write the settings file, and not while Quillet runs.\n"
      "Ctrl-C or SIGTERM stops a scan as Stop does (the page in progress is not stored);\n"
      "a second Ctrl-C ends at once.\n"
      "\n"
      "Exit codes:\n"
      "  0  done: all pages stored\n"
      "  1  a failure (its message on stderr)\n"
      "  2  bad usage\n"
      "  3  the scanner is busy\n"
      "  4  no connection\n"
      "  5  stopped by a signal\n",
      stdout);
}
