#include "sim/sim_options.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr long long kMaxPageSizeMib = 4096;  // 4 GiB: far beyond any benchmark
constexpr int kMaxPages = 100000;

const char kHelp[] =
    "Usage: quillet-scanner-sim [options]\n"
    "\n"
    "A network scanner that speaks eSCL over plain HTTP, for tests, benchmarks\n"
    "and demonstrations. It serves GET /eSCL/ScannerCapabilities,\n"
    "GET /eSCL/ScannerStatus, POST /eSCL/ScanJobs,\n"
    "GET <job>/NextDocument, GET <job>/ScanImageInfo and DELETE <job>.\n"
    "Pages are real PDF or JPEG documents in the format, resolution, colour\n"
    "mode and region that the ScanSettings ask for; each shows its page\n"
    "number (as text, as a row of N black squares, in the PDF's text layer\n"
    "and title, and in a JPEG comment). The same settings give the same bytes.\n"
    "Runs until SIGINT or SIGTERM, then exits with status 0.\n"
    "\n"
    "Where it listens:\n"
    "  --listen ADDR:PORT[,caps=N]  listen there (repeatable; IPv6 as [ADDR]:PORT;\n"
    "                          port 0 lets the system choose). caps=N gives the\n"
    "                          capabilities reply on this address the status N,\n"
    "                          for example 404 on port 80 to make a client\n"
    "                          fall back to port 443. Default 127.0.0.1:8080.\n"
    "  --ready-file FILE       write FILE (one ADDR:PORT line per listener)\n"
    "                          once every address listens; \"listening on\n"
    "                          ADDR:PORT\" lines go to stdout as well.\n"
    "\n"
    "What it says about itself:\n"
    "  --make-model TEXT       pwg:MakeAndModel (default \"Quillet Scanner Simulator\")\n"
    "  --version TEXT          eSCL version in both documents (default 2.63)\n"
    "  --state TEXT            pwg:State of the status document (default Idle)\n"
    "  --serial TEXT           pwg:SerialNumber (default QSIM00000001)\n"
    "  --status-code N         HTTP status of the ScannerStatus reply (default 200;\n"
    "                          the body is sent whatever the status)\n"
    "  --status-empty          ScannerStatus reply without a body\n"
    "  --capabilities-status N HTTP status of the capabilities reply on every\n"
    "                          address without its own caps=N (default 200;\n"
    "                          another status comes with an empty body)\n"
    "\n"
    "How jobs go:\n"
    "  --pages N               pages per job (default 3); the request after the\n"
    "                          last page is answered 404\n"
    "  --busy-before-page N    answer each page request N times with 503 before\n"
    "                          the page comes (default 0)\n"
    "  --job-reply MODE        201-relative (default): 201, Location /eSCL/ScanJobs/ID\n"
    "                          201-absolute: 201, Location http://ADDR[:PORT]/eSCL/ScanJobs/ID\n"
    "                          201-none: 201 without Location (no job is made)\n"
    "                          503: 503, no job\n"
    "                          Job IDs are fixed: job n is\n"
    "                          a1b2c3d4-0001-4000-8000-<n in 12 digits>.\n"
    "  --framing MODE          page replies: chunked (default; HTTP/1.1, chunked\n"
    "                          transfer coding, a 0-size last chunk), length\n"
    "                          (HTTP/1.1 with Content-Length), http10 (HTTP/1.0,\n"
    "                          no length, the body ends when the connection\n"
    "                          closes). An HTTP/1.0 request never gets chunks:\n"
    "                          it gets Content-Length instead.\n"
    "  --chunk-size N          data bytes per chunk (default 8192)\n"
    "  --page-size-mib N       pad every page to N MiB (exactly, where the\n"
    "                          document is smaller) with JPEG comment segments,\n"
    "                          so it stays a valid document; for benchmarks\n"
    "\n"
    "Misbehaviour for tests:\n"
    "  --hold-open             keep HTTP/1.1 connections open after a reply, as\n"
    "                          HTTP/1.1 servers do, and serve further requests on\n"
    "                          them; a request with \"Connection: close\", an\n"
    "                          HTTP/1.0 request and an http10 page still close.\n"
    "                          Without it every reply ends with a close.\n"
    "  --idle-timeout S        a held connection without a request for S seconds\n"
    "                          is closed (default 60)\n"
    "  --close-mid-page N      send page N of each job only half, then close; the\n"
    "                          page counts as sent\n"
    "  --refuse-after-pages N  after N pages (counted over all jobs) stop\n"
    "                          listening, so later connections are refused; the\n"
    "                          simulator keeps running\n"
    "\n"
    "Records:\n"
    "  --log FILE              append every request as received (request line,\n"
    "                          headers, body, byte for byte) to FILE, which is\n"
    "                          emptied at start. Every byte a client sends goes\n"
    "                          there: a request cut short is written when its\n"
    "                          connection ends, bytes after an answered request\n"
    "                          on a connection being closed are written as they\n"
    "                          come\n"
    "  --save-pages DIR        write every page sent as DIR/job<n>-page<m>.pdf|jpg\n"
    "  --verbose               one line per request on stderr\n"
    "\n"
    "Discovery:\n"
    "  --mdns                  answer mDNS PTR queries for _uscan._tcp.local on\n"
    "                          224.0.0.251:5353 by multicast from 127.0.0.1\n"
    "                          (IP_MULTICAST_IF), 100 ms after the query, naming\n"
    "                          the first listen port\n"
    "  --mdns-name TEXT        service instance name (default the make and model)\n"
    "\n"
    "  --help                  this text\n";

// Parses a whole decimal text into [low, high]; returns 1 on success.
int parse_number(const char* text, long long low, long long high, long long& value) {
  if (text == nullptr || *text == '\0') return 0;
  errno = 0;
  char* end = nullptr;
  long long v = strtoll(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < low || v > high) return 0;
  value = v;
  return 1;
}

// Parses "ADDR:PORT[,caps=N]" or "[ADDR]:PORT[,caps=N]".
int parse_listen(const std::string& text, SimListen& listen) {
  std::string address = text;
  std::string extra;
  size_t comma = text.find(',');
  if (comma != std::string::npos) {
    address = text.substr(0, comma);
    extra = text.substr(comma + 1);
  }
  size_t colon = address.rfind(':');
  if (colon == std::string::npos || colon == 0) return 0;
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  long long port = 0;
  if (!parse_number(address.c_str() + colon + 1, 0, 65535, port)) return 0;
  listen.host = host;
  listen.port = static_cast<int>(port);
  while (!extra.empty()) {
    size_t next = extra.find(',');
    std::string item = extra.substr(0, next);
    extra = next == std::string::npos ? std::string() : extra.substr(next + 1);
    long long status = 0;
    if (item.rfind("caps=", 0) != 0 || !parse_number(item.c_str() + 5, 100, 999, status)) {
      return 0;
    }
    listen.caps_status = static_cast<int>(status);
  }
  return 1;
}

}  // namespace

void sim_print_help() { fputs(kHelp, stdout); }

int sim_parse_options(int argc, char** argv, SimOptions& o, std::string& error) {
  for (int i = 1; i < argc; i++) {
    std::string name = argv[i];
    if (name == "--help" || name == "-h") {
      sim_print_help();
      return 0;
    }
    // Flags without a value.
    if (name == "--hold-open") { o.hold_open = true; continue; }
    if (name == "--status-empty") { o.status_empty = true; continue; }
    if (name == "--mdns") { o.mdns = true; continue; }
    if (name == "--verbose") { o.verbose = true; continue; }

    if (i + 1 >= argc) {
      error = "unknown option or missing value: " + name;
      return -1;
    }
    const char* value = argv[++i];
    long long n = 0;
    bool ok = true;
    if (name == "--listen") {
      SimListen listen;
      ok = parse_listen(value, listen);
      if (ok) o.listens.push_back(listen);
    } else if (name == "--make-model") {
      o.make_model = value;
    } else if (name == "--version") {
      o.version = value;
    } else if (name == "--state") {
      o.state = value;
    } else if (name == "--serial") {
      o.serial = value;
    } else if (name == "--pages") {
      ok = parse_number(value, 0, kMaxPages, n);
      o.pages = static_cast<int>(n);
    } else if (name == "--busy-before-page") {
      ok = parse_number(value, 0, kMaxPages, n);
      o.busy_before_page = static_cast<int>(n);
    } else if (name == "--job-reply") {
      std::string v = value;
      if (v == "201-relative") o.job_reply = SimJobReply::Relative;
      else if (v == "201-absolute") o.job_reply = SimJobReply::Absolute;
      else if (v == "201-none") o.job_reply = SimJobReply::NoLocation;
      else if (v == "503") o.job_reply = SimJobReply::Busy;
      else ok = false;
    } else if (name == "--framing") {
      std::string v = value;
      if (v == "chunked") o.framing = SimFraming::Chunked;
      else if (v == "length") o.framing = SimFraming::Length;
      else if (v == "http10") o.framing = SimFraming::Http10;
      else ok = false;
    } else if (name == "--chunk-size") {
      ok = parse_number(value, 1, 1 << 24, n);
      o.chunk_size = static_cast<int>(n);
    } else if (name == "--idle-timeout") {
      ok = parse_number(value, 1, 86400, n);
      o.idle_timeout = static_cast<int>(n);
    } else if (name == "--close-mid-page") {
      ok = parse_number(value, 0, kMaxPages, n);
      o.close_mid_page = static_cast<int>(n);
    } else if (name == "--refuse-after-pages") {
      ok = parse_number(value, 0, kMaxPages, n);
      o.refuse_after_pages = static_cast<int>(n);
    } else if (name == "--status-code") {
      ok = parse_number(value, 100, 999, n);
      o.status_code = static_cast<int>(n);
    } else if (name == "--capabilities-status") {
      ok = parse_number(value, 100, 999, n);
      o.caps_status = static_cast<int>(n);
    } else if (name == "--page-size-mib") {
      ok = parse_number(value, 0, kMaxPageSizeMib, n);
      o.page_size_mib = n;
    } else if (name == "--log") {
      o.log_path = value;
    } else if (name == "--save-pages") {
      o.save_pages_dir = value;
    } else if (name == "--ready-file") {
      o.ready_file = value;
    } else if (name == "--mdns-name") {
      o.mdns_name = value;
    } else {
      error = "unknown option: " + name;
      return -1;
    }
    if (!ok) {
      error = "bad value for " + name + ": " + value;
      return -1;
    }
  }
  if (o.listens.empty()) {
    SimListen listen;
    listen.host = "127.0.0.1";
    listen.port = 8080;
    o.listens.push_back(listen);
  }
  return 1;
}
