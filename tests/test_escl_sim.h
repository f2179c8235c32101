// The project's scanner simulator as a child process of an eSCL test, on
// fixed ports inside the test's own network namespace.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

struct SimProcess {
  pid_t pid = -1;
  std::string log_path;    // every request the simulator received
  std::string pages_dir;   // every page it sent, as a file
};

// The simulator binary of this build.
std::string sim_binary();

// An empty string when ports 80 and 443 on 127.0.0.1 can be bound here;
// otherwise why not.
std::string ports_unavailable_reason();

// An empty string when ports 80 and 443 on 127.0.0.1 can be bound here and
// the simulator exists; otherwise why the exchange tests cannot run.
std::string sim_unavailable_reason();

// Starts the simulator with `args` (plus its log, page directory and ready
// file under $XDG_RUNTIME_DIR) and returns once all its ports listen.
// false when it could not be started or ended before it was ready.
bool sim_start(SimProcess& sim, const std::vector<std::string>& args);

// Ends the simulator by its process id and reaps it.
void sim_stop(SimProcess& sim);

// The whole content of a file ("" when it cannot be read).
std::string read_whole_file(const std::string& path);

// The number of times `needle` occurs in `text`.
int count_occurrences(const std::string& text, const std::string& needle);

// The host path of a program path such as "RAM:Scan_0000.pdf".
std::string host_path(const char* program_path);
bool file_exists(const std::string& path);

// The output path of page `n` with the default fields ("RAM:", "Scan").
std::string output(int n, const char* extension);

// Each test starts as a fresh run would: no earlier pages, counter 0, the
// default fields, "PDF" at the first resolution, no messages. Needs the
// main window (test_ui_start).
void reset_scan_fields();
