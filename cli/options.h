// The command line of quillet-scan: its commands, its options and its exit
// codes.
//
//   quillet-scan list | search | add | remove | scan  [options]
//
//   1. Exit codes      kExit*
//   2. The options     CliOptions, cli_parse
//   3. Help            cli_print_help
#pragma once

#include <string>

// ---------------------------------------------------------------------------
// 1. Exit codes

constexpr int kExitDone = 0;       // all pages stored (or the command done)
constexpr int kExitFailed = 1;     // a failure, its message on stderr
constexpr int kExitUsage = 2;      // bad usage
constexpr int kExitBusy = 3;       // the scanner is busy
constexpr int kExitUnreached = 4;  // no connection
constexpr int kExitStopped = 5;    // stopped by a signal

// ---------------------------------------------------------------------------
// 2. The options

enum CliCommand { kCmdList, kCmdSearch, kCmdAdd, kCmdRemove, kCmdScan };

constexpr int kSearchSecondsDefault = 5;
constexpr int kSearchSecondsMax = 3600;
constexpr int kResolutionMax = 65535;  // a dpi the request's two-byte fields can carry

struct CliOptions {
  CliCommand command = kCmdList;
  std::string operand;        // add: URL or address; remove: N or NAME
  std::string settings_file;  // --settings; empty: the drawer's
  int seconds = kSearchSecondsDefault;  // search: --seconds
  std::string scanner;        // scan: --scanner N|NAME|URL; empty: the only one
  int format = -1;            // --format: 0 PDF, 1 JPEG; -1: the settings file's
  int resolution_dpi = 0;     // --resolution; 0: the settings file's
  int colour = -1;            // --colour: 0 colour, 1 grey, 2 bw; -1: the settings file's
  int source = -1;            // --source: 0 flatbed, 1 feeder, 2 duplex; -1: the settings file's
  bool has_output = false;    // --output given
  std::string output;         // its directory (a program path: "RAM:", "~/Scans", "/x")
  bool has_name = false;      // --name given
  std::string name;           // its file name stem
  bool json = false;          // --json
  bool document = false;      // --document: one PDF document; else the settings file's choice
};

// Results of cli_parse.
constexpr int kParseRun = 1;
constexpr int kParseHelp = 0;   // --help: print the help, exit 0
constexpr int kParseBad = -1;   // bad usage: `error` says why

// Reads argv (the command, its operand and options in any order; "--opt
// value" or "--opt=value") into `options`. An option that the command
// does not take is bad usage.
int cli_parse(int argc, char** argv, CliOptions* options, std::string* error);

// ---------------------------------------------------------------------------
// 3. Help

// The usage text with the exit codes, on stdout.
void cli_print_help();
