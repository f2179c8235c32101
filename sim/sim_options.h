// Command line of the scanner simulator: what it serves and how it
// misbehaves.
//
//   1. The settings     SimListen, SimOptions, the enums
//   2. Parsing          sim_parse_options, sim_print_help
#pragma once

#include <string>
#include <vector>

// One address the simulator listens on.
struct SimListen {
  std::string host;     // numeric IPv4 address, or IPv6 without brackets
  int port = 0;         // 0: the system picks one (printed at start)
  int caps_status = 0;  // status of the capabilities reply here; 0: the global one
};

// How the scan-job request is answered.
enum class SimJobReply { Relative, Absolute, NoLocation, Busy };

// How a page reply is framed.
enum class SimFraming { Chunked, Length, Http10 };

struct SimOptions {
  std::vector<SimListen> listens;                     // --listen, in order
  std::string make_model = "Quillet Scanner Simulator"; // pwg:MakeAndModel
  std::string version = "2.63";                       // pwg:Version, in both documents
  std::string state = "Idle";                         // pwg:State of the status document
  std::string serial = "QSIM00000001";                // pwg:SerialNumber
  int pages = 3;                                      // pages per job
  int busy_before_page = 0;                           // 503 replies before each page
  SimJobReply job_reply = SimJobReply::Relative;
  SimFraming framing = SimFraming::Chunked;
  int chunk_size = 8192;                              // data bytes per chunk
  bool hold_open = false;                             // keep HTTP/1.1 connections open
  int idle_timeout = 60;                              // seconds a held connection may idle
  int close_mid_page = 0;                             // page number cut in half; 0: none
  int refuse_after_pages = 0;                         // stop listening after so many pages; 0: never
  int status_code = 200;                              // status of the ScannerStatus reply
  bool status_empty = false;                          // ScannerStatus reply without body
  int caps_status = 200;                              // status of the capabilities reply
  long long page_size_mib = 0;                        // pad every page to this size; 0: no padding
  std::string log_path;                               // every request as received
  std::string save_pages_dir;                         // every page sent, as a file
  std::string ready_file;                             // written once all ports listen
  bool mdns = false;                                  // answer mDNS queries for _uscan._tcp
  std::string mdns_name;                              // service instance name; empty: make_model
  bool verbose = false;                               // one line per request on stderr
};

// Parses argv into `options`. Returns 1 to run, 0 when --help was printed
// (exit 0), -1 on a bad command line (the message is in `error`).
int sim_parse_options(int argc, char** argv, SimOptions& options, std::string& error);

// Writes the usage text to stdout.
void sim_print_help();
