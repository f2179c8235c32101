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
  bool tls = false;     // TLS on this address (self-signed certificate)
};

// How the scan-job request is answered.
enum class SimJobReply {
  Relative,        // Location /ROOT/ScanJobs/ID
  Absolute,        // Location http://ADDR[:PORT]/ROOT/ScanJobs/ID
  Slash,           // Location /ROOT/ScanJobs/ID/ (some HP models)
  AbsoluteSlash,   // Location http://ADDR:PORT/ROOT/ScanJobs/ID/
  Space,           // a space inside the Location's path
  Control,         // a control character inside the Location's path
  Longest,         // a Location of exactly 255 bytes, still usable
  Long,            // a Location of 256 bytes, one too many
  BrokenIpv6,      // http://IPV6-WITHOUT-BRACKETS:PORT/ROOT/ScanJobs/ID (Xerox B205/B215)
  NoLocation,      // 201 without Location
  NoBlank,         // Location:/ROOT/ScanJobs/ID, no blank after the colon
  TwoBlanks,       // Location:  /ROOT/ScanJobs/ID  , two blanks around the value
  Tab,             // Location:<TAB>/ROOT/ScanJobs/ID<TAB>
  Busy             // 503 to every POST
};

// What a job without scan:ColorMode gets.
enum class SimNoColor { First, Gray, Text };

// Where the records of an mDNS answer go.
enum class SimMdnsLayout { Additional, Answers, Split, PtrOnly };

// How an empty feeder answers a feeder job.
enum class SimAdfEmpty { Conflict, Status };

// Which plain requests are redirected to the first TLS listener.
enum class SimRedirect { None, All, Jobs, Delete };

// Capabilities as particular devices write them.
enum class SimCapsStyle { Plain, Kyocera, Canon, Brother, HpRef, Escl1 };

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
  int page_error_after = -1;                          // pages of a job before the error; -1: none
  int page_error_status = 500;                        // status of the page request after them
  bool endless_trailer = false;                       // chunked pages end in an endless trailer
  bool no_close_notify = false;                       // TLS connections close without close_notify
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

  // Where the service is and how it is announced.
  std::string root = "eSCL";                          // eSCL root path below the host (TXT rs)
  int mdns_port = 0;                                  // port in the SRV record; 0: first listener's
  int mdns_tls = -1;                                  // 1: _uscans, 0: _uscan; -1: first listener's
  std::string tls_key_path;                           // PEM key; empty: a fresh P-256 key
  std::string tls_key2_path;                          // the second key; empty: none
  int tls_key2_after = 0;                             // handshakes before the second key; 0: SIGUSR1 only

  // Framing and connections as devices do them.
  int xml_chunk_size = 0;                             // chunk XML replies in this size; 0: Content-Length
  bool ignore_close = false;                          // hold connections despite Connection: close
  bool send_continue = false;                         // interim 100 Continue before every POST reply

  // The job as devices answer it.
  int busy_posts = 0;                                 // first POSTs answered 503
  int early_ms = 0;                                   // NextDocument this soon after the job: early status
  int early_requests = 0;                             // first NextDocument requests: early status
  int early_status = 404;                             // status of those early replies
  bool epson = false;                                 // a Host without port breaks the Location
  bool strict_format = false;                         // read pwg:DocumentFormat only, by namespace
  int hold_page_ms = 0;                               // hold each page reply this long
  bool one_job = false;                               // a POST while a job is processing: 503
  bool default_port_breaks = false;                   // a Host with the default port breaks the Location
  SimNoColor no_color = SimNoColor::First;            // a job without a colour mode
  int actual_resolution = 0;                          // pages at this dpi whatever is asked; 0: as asked
  bool lower_case_headers = false;                    // reply header names in lower case
  bool empty_connection_kills = false;                // an empty connection after a page ends the run
  bool batch_pdf = false;                             // a feeder job in PDF: all its pages in one PDF

  // Round two of the devices' ways.
  bool hp_compact = false;                            // Server: HP_Compact_Server, POST needs Host: localhost
  SimRedirect redirect = SimRedirect::None;           // plain requests redirected to the TLS listener
  int redirect_status = 301;                          // status of those redirects
  std::string adf_state;                              // scan:AdfState in the status; empty: by --adf
  int warm_up_ms = 0;                                 // pwg:State Testing this long from the start
  int later_404 = 0;                                  // 404s before each page after the first
  bool cut_after_201 = false;                         // the POST's 201 ends after its header, reset
  SimCapsStyle caps_style = SimCapsStyle::Plain;      // how the capabilities are written
  bool airsane_stop = false;                          // a held page closed before its DELETE ends the run

  // XML documents as devices write them.
  std::string scan_prefix = "scan";                   // prefix of the eSCL namespace
  std::string pwg_prefix = "pwg";                     // prefix of the PWG namespace
  bool xml_undeclared = false;                        // no xmlns declarations
  bool no_sizes = false;                              // capabilities give no minimum or maximum size

  // mDNS answers as responders send them.
  SimMdnsLayout mdns_layout = SimMdnsLayout::Additional;
  bool mdns_twice = false;                            // every answer goes out twice
  bool mdns_goodbye = false;                          // answer with a goodbye (TTL 0)
  bool mdns_unicast = false;                          // unicast to a querier not on port 5353
  std::string mdns_host = "quillet-sim";              // host label of the SRV and A records

  // What the scanner offers (the capabilities and what the job accepts).
  std::vector<std::string> color_modes = {"RGB24", "Grayscale8", "BlackAndWhite1"};
  std::vector<std::string> formats = {"application/pdf", "image/jpeg"};
  std::vector<int> resolutions = {75, 100, 150, 200, 300, 600};
  bool resolution_range = false;                      // list them as a range, accept any inside
  int adf_sheets = -1;                                // sheets in the feeder per job; -1: no feeder
  bool adf_duplex = true;                             // the feeder scans both sides
  SimAdfEmpty adf_empty = SimAdfEmpty::Conflict;
};

// Parses argv into `options`. Returns 1 to run, 0 when --help was printed
// (exit 0), -1 on a bad command line (the message is in `error`).
int sim_parse_options(int argc, char** argv, SimOptions& options, std::string& error);

// Writes the usage text to stdout.
void sim_print_help();
