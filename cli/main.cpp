// quillet-scan: the command-line face of the scanning core. It parses its
// options, calls the same core as the window (the scanner table, the
// search, the identification, the job) and tells what happened on its
// streams: results on stdout, progress and messages on stderr.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli/options.h"
#include "discovery/mdns.h"
#include "doc/jobdir.h"
#include "escl/address.h"
#include "escl/dialect.h"
#include "escl/naming.h"
#include "escl/scan.h"
#include "net/network.h"
#include "net/tls.h"
#include "platform/idle.h"
#include "platform/paths.h"
#include "store/lock.h"
#include "store/settings.h"
#include "store/table.h"

// Found by the version query: `strings quillet-scan | grep VER`.
[[gnu::used]] extern const char kVersionTag[] = "$VER:quillet-scan V1.0A";

namespace {

constexpr char kWindowRunsText[] = "Quillet is running; change the scanners in its window";
constexpr double kMiB = 1024.0 * 1024.0;

volatile sig_atomic_t g_stop = 0;        // SIGINT or SIGTERM seen: stop as Stop does
volatile sig_atomic_t g_interrupts = 0;  // 1 once a SIGINT was seen
volatile sig_atomic_t g_line_open = 0;   // a progress line on the terminal awaits its newline

// The first SIGINT or SIGTERM stops the work as Stop does; a second SIGINT
// ends the program at once (the page in progress has no name yet, so
// nothing half-written stays).
void on_stop_signal(int sig) {
  if (sig == SIGINT && g_interrupts != 0) {
    if (g_line_open) {
      ssize_t ignored = write(STDERR_FILENO, "\n", 1);
      (void)ignored;
    }
    _exit(kExitStopped);
  }
  if (sig == SIGINT) g_interrupts = 1;
  g_stop = 1;
}

void install_signals() {
  struct sigaction sa = {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

// The core's turn at every slice of every wait: a signal seen becomes the
// abandon request that the window's Stop makes.
void command_turn() {
  if (g_stop) platform_request_abort();
}

// Ends an open progress line before anything else goes to stderr.
void close_progress_line() {
  if (!g_line_open) return;
  fputc('\n', stderr);
  g_line_open = 0;
}

// One message of the core's on stderr, as the window's message box shows
// it, without the trailing new lines some carry.
std::string message_text(const char* text) {
  std::string s = text;
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

void say(const std::string& text) {
  close_progress_line();
  fprintf(stderr, "%s\n", text.c_str());
}

int usage(const std::string& text) {
  fprintf(stderr, "quillet-scan: %s\nTry 'quillet-scan --help'.\n", text.c_str());
  return kExitUsage;
}

// `text` as a JSON string, quotes included: '"', '\' and control
// characters escaped; a byte that is not part of well-formed UTF-8 (a file
// name may hold any) becomes U+FFFD.
std::string json_string(const std::string& text) {
  std::string out = "\"";
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      i++;
    } else if (c < 0x20 || c == 0x7f) {
      char escaped[8];
      snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
      i++;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      i++;
    } else {
      // The length of a well-formed sequence starting here, or 0.
      size_t length = c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3 : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
      if (length > 0 && i + length <= text.size()) {
        unsigned char second = static_cast<unsigned char>(text[i + 1]);
        bool ok = (second & 0xc0) == 0x80 && !(c == 0xe0 && second < 0xa0) && !(c == 0xed && second > 0x9f) &&
                  !(c == 0xf0 && second < 0x90) && !(c == 0xf4 && second > 0x8f);
        for (size_t k = 2; ok && k < length; k++) ok = (static_cast<unsigned char>(text[i + k]) & 0xc0) == 0x80;
        if (!ok) length = 0;
      } else {
        length = 0;
      }
      if (length == 0) {
        out += "\\ufffd";
        i++;
      } else {
        out.append(text, i, length);
        i += length;
      }
    }
  }
  return out + "\"";
}

// The text `list` shows for a record's service: its URL; a record of an
// older settings file not yet spoken to on port 443 as "a.b.c.d:443", its
// scheme still to be probed.
std::string record_url(const ScannerRecord* record) {
  ScannerService service = scanner_record_service(record);
  char text[kServiceTextSize];
  if (service.scheme == kSchemeUnprobed) {
    service.scheme = kSchemeHttp;
    format_service_text(&service, text, sizeof text);
  } else {
    format_service_url(&service, text, sizeof text);
  }
  return text;
}

void print_record(int index) {
  printf("%d\t%s\t%s\n", index + 1, printers[index].name, record_url(&printers[index]).c_str());
}

// The settings file of this run: --settings, else the drawer's.
void use_settings_file(const CliOptions& options) {
  settings_use_file(options.settings_file.empty() ? nullptr : options.settings_file.c_str());
  settings_file_load();
}

const char* settings_path(const CliOptions& options) {
  return options.settings_file.empty() ? nullptr : options.settings_file.c_str();
}

// The record that `text` names (a number as list prints it, a name, or a
// URL or address of a record), or -1 with `error` set.
int find_scanner(const std::string& text, std::string* error) {
  int count = settings.scanner_count;
  if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos) {
    long n = text.size() <= 3 ? strtol(text.c_str(), nullptr, 10) : 0;
    if (n >= 1 && n <= count) return static_cast<int>(n - 1);
    *error = "there is no scanner number " + text + " (" + std::to_string(count) + " known)";
    return -1;
  }
  int named = -1;
  int names = 0;
  for (int i = 0; i < count; i++) {
    if (text == printers[i].name) {
      if (names++ == 0) named = i;
    }
  }
  if (names == 1) return named;
  if (names > 1) {
    *error = "two scanners are named \"" + text + "\": give its number (quillet-scan list)";
    return -1;
  }
  ScannerService service;
  int form = parse_scanner_address(text.c_str(), &service);
  if (form == kAddressInvalid) {
    *error = "no scanner is named \"" + text + "\" (quillet-scan list)";
    return -1;
  }
  if (form == kAddressGiven) {
    int at = scanner_table_find(&service);
    if (at >= 0) return at;
  } else {
    // A bare address names the record at that address, if there is one.
    int found = -1;
    int matches = 0;
    for (int i = 0; i < count; i++) {
      if (strncmp(printers[i].address, service.address, sizeof printers[i].address) == 0) {
        if (matches++ == 0) found = i;
      }
    }
    if (matches == 1) return found;
    if (matches > 1) {
      *error = "several scanners are at " + text + ": give its number (quillet-scan list)";
      return -1;
    }
  }
  *error = "no scanner is at " + text + " (quillet-scan list)";
  return -1;
}

// ---------------------------------------------------------------------------
// list, search

int list_command(const CliOptions& options) {
  use_settings_file(options);
  for (int i = 0; i < settings.scanner_count; i++) print_record(i);
  return kExitDone;
}

// The command line as the caller of a listen: each service once on stdout.
class CommandSearch : public SearchReport {
 public:
  void found(const MdnsService* found) override {
    for (const ScannerService& known : seen_) {
      if (same_service(&known, &found->service) == 1) return;
    }
    seen_.push_back(found->service);
    char url[kServiceTextSize];
    format_service_url(&found->service, url, sizeof url);
    printf("%s\t%s\n", found->name, url);
    fflush(stdout);
  }
  bool turn() override { return g_stop != 0; }

 private:
  std::vector<ScannerService> seen_;  // the services printed
};

int search_command(const CliOptions& options) {
  CommandSearch report;
  platform_set_idle_hook(command_turn);
  int32_t result = multicast_listener(&report, options.seconds);
  if (result == kListenSetupFailed) return kExitFailed;  // the step and its error are said
  return g_stop ? kExitStopped : kExitDone;
}

// ---------------------------------------------------------------------------
// add, remove

// Takes the exclusive lock of the settings file; an exit code when it
// cannot be had (said), else -1.
int lock_for_change(const CliOptions& options) {
  int locked = settings_lock(settings_path(options), kLockExclusive, false);
  if (locked == kLockTaken) return -1;
  if (locked == kLockBusy) {
    say(kWindowRunsText);
  } else {
    say(std::string("Cannot lock the settings file ") + settings_lock_path(settings_path(options)) + ": " +
        strerror(errno));
  }
  return kExitFailed;
}

// Writes the table; an exit code.
int write_table() {
  settings_capture_table(settings.scanner_count);
  settings_write_captured();
  return settings_written() ? kExitDone : kExitFailed;  // a failure is said by the writer
}

int add_command(const CliOptions& options) {
  ScannerService service;
  int form = parse_scanner_address(options.operand.c_str(), &service);
  if (form == kAddressInvalid) return usage(kAddressUnusableText);
  int refused = lock_for_change(options);
  if (refused >= 0) return refused;
  use_settings_file(options);
  // As "Add Scanner": with ten known nothing is identified or written.
  if (settings.scanner_count >= kMaxScanners) {
    say(kScannerListFullText);
    return kExitFailed;
  }
  // A service named in full is known before it is asked; a bare address
  // only once the identification chose its port.
  if (form == kAddressGiven && scanner_table_has(&service) == 1) {
    say(kScannerKnownText);
    return kExitFailed;
  }
  ScannerRecord record = {};
  scanner_record_prepare(&record);
  platform_clear_abort();
  platform_set_idle_hook(command_turn);
  int result = form == kAddressBare ? check_if_escl_scanner(service.address, &record)
                                    : identify_service(&service, &record);
  if (g_stop) return kExitStopped;
  if (result == kIdentifyNoConnection) {
    char text[kUnreachedTextSize];
    scanner_describe_unreached(form, service.address, text, sizeof text);
    say(text);
    return kExitUnreached;
  }
  if (result == kIdentifyEscl10) {
    say(kEscl10Text);
    return kExitFailed;
  }
  if (result <= 0) {
    say(kNotCompatibleText);
    return kExitFailed;
  }
  ScannerService identified = scanner_record_service(&record);
  if (scanner_table_has(&identified) == 1) {
    say(kScannerKnownText);
    return kExitFailed;
  }
  scanner_settle_name(&record, "");
  int index = settings.scanner_count;
  printers[index] = record;
  settings.scanner_count++;
  int written = write_table();
  if (written != kExitDone) return written;
  print_record(index);
  if (record.has_fingerprint) {
    printf("SHA-256 fingerprint ");
    for (int i = 0; i < kFingerprintSize; i++) printf(i == 0 ? "%02X" : ":%02X", record.fingerprint[i]);
    printf("\n");
  }
  return kExitDone;
}

int remove_command(const CliOptions& options) {
  int refused = lock_for_change(options);
  if (refused >= 0) return refused;
  use_settings_file(options);
  std::string error;
  int index = find_scanner(options.operand, &error);
  if (index < 0) return usage(error);
  std::string line = std::to_string(index + 1) + "\t" + printers[index].name + "\t" + record_url(&printers[index]);
  delete_scanner(index);
  int written = write_table();
  if (written == kExitDone) printf("%s\n", line.c_str());
  return written;
}

// ---------------------------------------------------------------------------
// scan

// The command line as the caller of a job: each page's path on stdout (or
// a JSON line), a progress line and the messages on stderr.
class CommandReport : public ScanReport {
 public:
  explicit CommandReport(bool json) : json_(json), terminal_(isatty(STDERR_FILENO) == 1) {}
  void status(const char*) override {}
  void message(const char* text) override {
    std::string s = message_text(text);
    say(s);
    if (!said_.empty()) said_ += "\n";
    said_ += s;
  }
  void page_stored(const char* path, int pages) override {
    struct stat st;
    long long bytes = stat(path, &st) == 0 ? static_cast<long long>(st.st_size) : 0;
    // A document scan's pages wait in its job directory: the document is
    // the file stored, said when it is written.
    if (!document_) print_path(path, pages, bytes);
    progress(pages, bytes);
  }
  void document_stored(const char* path, int pages) override {
    struct stat st;
    long long bytes = stat(path, &st) == 0 ? static_cast<long long>(st.st_size) : 0;
    print_path(path, pages, bytes);
  }
  void set_document(bool on) { document_ = on; }
  void print_path(const char* path, int pages, long long bytes) {
    if (json_) {
      printf("{\"path\": %s, \"pages\": %d, \"bytes\": %lld}\n", json_string(path).c_str(), pages, bytes);
    } else {
      printf("%s\n", path);
    }
    fflush(stdout);
  }
  void progress(int pages, long long bytes) {
    char size[32];
    if (bytes >= 1024 * 1024) {
      snprintf(size, sizeof size, "%.1f MiB", static_cast<double>(bytes) / kMiB);
    } else if (bytes >= 1024) {
      snprintf(size, sizeof size, "%.1f KiB", static_cast<double>(bytes) / 1024.0);
    } else {
      snprintf(size, sizeof size, "%lld bytes", bytes);
    }
    if (terminal_) {
      // The line rewrites itself: back to its start, cleared to its end.
      fprintf(stderr, "\rpage %d stored, %s\033[K", pages, size);
      g_line_open = 1;
    } else {
      fprintf(stderr, "page %d stored, %s\n", pages, size);
    }
    fflush(stderr);
  }
  void idle() override { command_turn(); }

  // The last line of --json.
  void end(const char* how, int pages) const {
    if (!json_) return;
    printf("{\"end\": \"%s\", \"pages\": %d, \"message\": %s}\n", how, pages, json_string(said_).c_str());
    fflush(stdout);
  }

 private:
  bool json_;
  bool terminal_;      // stderr is a terminal: the progress line rewrites itself
  std::string said_;   // the messages of the job, one a line
  bool document_ = false;  // a document scan: its pages are not files of their own
};

// The exit code of a job's result.
int exit_code_of(int32_t result) {
  switch (result) {
    case kScanDone:
    case kScanEnded:
      return kExitDone;
    case kScanAbandoned:
      return kExitStopped;
    case kScanBusy:
      return kExitBusy;
    case kScanUnreached:
    case kScanNoConnection:
      // A changed key is a refusal, not a missing connection.
      return escl_last_connect_result() == kServiceKeyChanged ? kExitFailed : kExitUnreached;
    default:
      return kExitFailed;
  }
}

int scan_command(const CliOptions& options) {
  use_settings_file(options);
  CommandReport report(options.json);
  auto failed = [&](int code) {
    report.end("failed", 0);
    return code;
  };
  int index = -1;
  std::string error;
  if (!options.scanner.empty()) {
    index = find_scanner(options.scanner, &error);
  } else if (settings.scanner_count == 1) {
    index = 0;
  } else if (settings.scanner_count == 0) {
    say("No scanner is known: add one with quillet-scan add ADDRESS");
    return failed(kExitFailed);
  } else {
    error = std::to_string(settings.scanner_count) + " scanners are known: choose one with --scanner";
  }
  if (index < 0) {
    usage(error);
    return failed(kExitUsage);
  }
  ScannerRecord* record = &printers[index];
  ScanRequest ask = {};
  ask.record = record;
  ask.format = options.format >= 0 ? options.format : settings.format_index;
  ask.resolution_dpi =
      options.resolution_dpi > 0 ? options.resolution_dpi : resolution_dpi_for_entry(settings.resolution_index);
  ask.colour = options.colour >= 0 ? options.colour : settings.colour_index;
  ask.source = options.source >= 0 ? options.source : settings.source_index;
  snprintf(ask.directory, sizeof ask.directory, "%s",
           options.has_output ? options.output.c_str() : settings.save_directory);
  snprintf(ask.stem, sizeof ask.stem, "%s", options.has_name ? options.name.c_str() : settings.save_filename);
  ask.pages_mode = options.document ? kPagesDocument : settings.pages_index;
  report.set_document(ask.pages_mode == kPagesDocument);

  // The output is checked before anything is sent, as Scan checks it.
  std::string host;
  char message[2 * kSavePathSize + 128];  // two paths and the words around them
  int source = source_entry_in_use(&record->caps, ask.source);
  if (naming_check_destination(ask.directory, ask.stem, ask.format, page_limit_for_source(source), host,
                               message, sizeof message) != 1) {
    report.message(message);
    return failed(kExitFailed);
  }
  if (record->caps.known != 0 && escl_check_offered(&ask, &report) == 0) return failed(kExitFailed);
  // Unfinished scans of the window are its to recover: only named here.
  std::vector<std::string> unfinished;
  if (job_dirs_find(host.c_str(), &unfinished) == kJobOk) {
    for (const std::string& name : unfinished) {
      fprintf(stderr,
              "quillet-scan: %s/%s holds an unfinished scan; Quillet makes it into a document at its "
              "next start\n",
              platform_display_path(host).c_str(), name.c_str());
    }
  }

  platform_clear_abort();
  int32_t result = escl_run_job(&ask, &report);
  int pages = escl_pages_stored();
  close_progress_line();
  int code = exit_code_of(result);
  report.end(code == kExitDone ? "done" : code == kExitStopped ? "stopped" : "failed", pages);
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  CliOptions options;
  std::string error;
  int parsed = cli_parse(argc, argv, &options, &error);
  if (parsed == kParseHelp) {
    cli_print_help();
    return kExitDone;
  }
  if (parsed != kParseRun) return usage(error);
  tls_global_init();  // SIGPIPE ignored; a failure leaves HTTPS scanners unreached
  install_signals();
  switch (options.command) {
    case kCmdList:
      return list_command(options);
    case kCmdSearch:
      return search_command(options);
    case kCmdAdd:
      return add_command(options);
    case kCmdRemove:
      return remove_command(options);
    case kCmdScan:
      return scan_command(options);
  }
  return kExitUsage;
}
