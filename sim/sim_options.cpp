/*
 * Turns the simulator's command line into a filled SimOptions, and prints the help text.
 * sim_parse_options walks the arguments once: a flag sets its field at once, another option takes
 * the next argument, and the small parsers and validators before it decide whether that value is
 * acceptable. The first bad argument ends the walk with an error text. Rules that involve two
 * options, and the default listener, are applied only after the walk, so the order of the options
 * on the command line does not matter for them. The parsers keep no state between calls and report
 * by return value, 1 for good and 0 for bad.
 */
#include "sim/sim_options.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr long long kMaxPageSizeMib = 4096;  // 4 GiB: far beyond any benchmark
// The upper bound for nearly every plain count, not just pages: sheets, busy replies, early and
// later 404s and handshakes use it too. It lies far inside the range of int, so the casts from
// long long lose nothing, and even the two sides of 100000 duplex sheets make only 200000 pages.
constexpr int kMaxPages = 100000;
// Both resolution bounds are inclusive and serve --resolutions as well as --actual-resolution, so
// a resolution that can be listed can also be forced, and the other way round.
constexpr int kMinResolution = 10;
constexpr int kMaxResolution = 4800;
// Shared by the options that take milliseconds: --early-404-ms, --hold-page and --warm-up. The
// product is 3600000, which fits an int, the type the values are cast to.
constexpr int kMaxHoldMs = 3600 * 1000;          // an hour: far beyond any Stop test
// In seconds, like --idle-timeout itself. It applies only when --ignore-close is given without
// --idle-timeout; see the end of sim_parse_options.
constexpr int kIgnoreCloseIdle = 600;            // ten minutes, as such servers hold
// A limit for each of the two XML prefixes on its own, not for the pair that --xml-prefixes takes.
constexpr size_t kMaxPrefix = 32;
constexpr size_t kMaxLabel = 63;                 // RFC 1035
// With "rs=" in front, the longest root makes a TXT string of 203 bytes, so it stays below the 255
// that the one-byte length of such a string can express.
constexpr size_t kMaxRoot = 200;                 // TXT strings hold 255 bytes with "rs="
// The nullptr at the end is what stops parse_words; a new entry has to go before it. The match is
// exact and case-sensitive, so "rgb24" is refused, and the accepted words are stored in SimOptions
// with the spelling used here.
const char* const kColorModes[] = {"RGB24", "Grayscale8", "BlackAndWhite1", nullptr};
const char* const kFormats[] = {"application/pdf", "image/jpeg", nullptr};

// One string, joined by the compiler from adjacent literals, so each line needs its own \n.
// Nothing in the parser is derived from it: an option, a default or a limit that changes in
// sim_parse_options has to be changed here by hand too. A tab that should appear as the two
// characters \t is written with a doubled backslash.
const char kHelp[] =
    "Usage: quillet-scanner-sim [options]\n"
    "\n"
    "A network scanner that speaks eSCL over HTTP or HTTPS, for tests,\n"
    "benchmarks and demonstrations. It serves GET /eSCL/ScannerCapabilities,\n"
    "GET /eSCL/ScannerStatus, POST /eSCL/ScanJobs,\n"
    "GET <job>/NextDocument, GET <job>/ScanImageInfo and DELETE <job>\n"
    "(below another root with --root).\n"
    "Pages are real PDF or JPEG documents in the format, resolution, colour\n"
    "mode (colour, grey, black and white) and region that the ScanSettings ask\n"
    "for; each shows its page number (as text, as a row of N black squares, in\n"
    "the PDF's text layer and title, and in a JPEG comment). The same settings\n"
    "give the same bytes. Runs until SIGINT or SIGTERM, then exits with status 0.\n"
    "\n"
    "Where it listens:\n"
    "  --listen ADDR:PORT[,caps=N][,tls]  listen there (repeatable; IPv6 as\n"
    "                          [ADDR]:PORT; port 0 lets the system choose).\n"
    "                          caps=N gives the capabilities reply on this\n"
    "                          address the status N, for example 404 on port 80\n"
    "                          to make a client fall back to port 443. tls:\n"
    "                          this address speaks TLS 1.2 or later with a\n"
    "                          self-signed certificate for the key below.\n"
    "                          Default 127.0.0.1:8080.\n"
    "  --ready-file FILE       write FILE (one ADDR:PORT line per listener)\n"
    "                          once every address listens; \"listening on\n"
    "                          ADDR:PORT\" lines go to stdout as well.\n"
    "  --root PATH             serve eSCL at /PATH (default eSCL; the TXT rs;\n"
    "                          an empty PATH serves at /)\n"
    "\n"
    "TLS:\n"
    "  --tls-key FILE          PEM private key of the certificate (default: an\n"
    "                          EC P-256 key made at start). The certificate is\n"
    "                          made at start, self-signed (CN quillet-scanner-sim);\n"
    "                          \"TLS key SHA-256 HEX\" on stdout is the\n"
    "                          SHA-256 of its public key (DER SubjectPublicKeyInfo).\n"
    "  --tls-key2 FILE         (with --tls-key) a second key: after SIGUSR1, or after\n"
    "                          --tls-key2-after handshakes, new connections get a\n"
    "                          certificate for this key, as a device whose key\n"
    "                          was changed\n"
    "  --tls-key2-after N      handshakes with the first key before the second\n"
    "                          one is used (default 0: on SIGUSR1 only)\n"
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
    "What it offers (listed per input source in the capabilities; a job that\n"
    "asks for anything else is answered 409 Conflict):\n"
    "  --color-modes LIST      colour modes, comma-separated, of RGB24,\n"
    "                          Grayscale8, BlackAndWhite1 (default all three)\n"
    "  --formats LIST          document formats, of application/pdf, image/jpeg\n"
    "                          (default both)\n"
    "  --resolutions LIST      resolutions in dpi, e.g. 300 (default\n"
    "                          75,100,150,200,300,600)\n"
    "  --resolution-range      list the resolutions as a scan:ResolutionRange\n"
    "                          (Min and Max the smallest and largest of\n"
    "                          --resolutions, Normal 300 or the smallest, Step 1)\n"
    "                          and accept any resolution in it\n"
    "  --adf N                 a document feeder (scan:Adf, simplex and duplex\n"
    "                          caps) holding N sheets at every job: a Feeder job\n"
    "                          gives N pages, 2N with scan:Duplex true. N=0: the\n"
    "                          feeder is empty. Without --adf there is no feeder\n"
    "                          and a Feeder job is answered 409.\n"
    "  --no-duplex             the feeder scans one side only (no\n"
    "                          AdfDuplexInputCaps; scan:Duplex true gets 409)\n"
    "  --adf-empty MODE        how an empty feeder answers a Feeder job:\n"
    "                          409 (default): the POST is answered 409;\n"
    "                          status: the job is made (201), its first\n"
    "                          NextDocument is answered 404; the status\n"
    "                          document says scan:AdfState ScannerAdfEmpty\n"
    "                          (with a feeder the status document always has\n"
    "                          scan:AdfState: ScannerAdfLoaded or ScannerAdfEmpty)\n"
    "  --strict-format         a strict version-2.0 device: the format is read\n"
    "                          only from pwg:DocumentFormat (matched by namespace\n"
    "                          URI); without one (scan:DocumentFormat and\n"
    "                          scan:DocumentFormatExt are ignored) the pages are\n"
    "                          JPEG. Sets --version 2.0 unless --version is given.\n"
    "\n"
    "How jobs go:\n"
    "  --pages N               pages per platen job (default 3); the request after\n"
    "                          the last page is answered 404\n"
    "  --busy-before-page N    answer each page request N times with 503 before\n"
    "                          the page comes (default 0)\n"
    "  --job-reply MODE        201-relative (default): 201, Location /eSCL/ScanJobs/ID\n"
    "                          201-absolute: 201, Location http://ADDR[:PORT]/eSCL/ScanJobs/ID\n"
    "                            (https:// and port 443 on a tls address, here and below)\n"
    "                          201-slash: 201, Location /eSCL/ScanJobs/ID/\n"
    "                          201-absolute-slash: 201, Location\n"
    "                            http://ADDR:PORT/eSCL/ScanJobs/ID/ (the port always)\n"
    "                          201-space: 201, Location /eSCL/ScanJobs/ID x\n"
    "                          201-control: 201, Location /eSCL/ScanJobs/ID\\tx\n"
    "                            (a TAB inside)\n"
    "                          201-longest: 201, Location /eSCL/ScanJobs/ID then\n"
    "                            '/' up to exactly 255 bytes (repeated slashes\n"
    "                            count as one here, so the job is served)\n"
    "                          201-long: the same up to 256 bytes, one too many\n"
    "                          201-broken-ipv6: 201, Location\n"
    "                            http://fe80::217:c8ff:fe12:3456:PORT/eSCL/ScanJobs/ID\n"
    "                            (an IPv6 address without brackets, as Xerox B205/B215)\n"
    "                          201-noblank: 201, Location:/eSCL/ScanJobs/ID (no\n"
    "                            blank after the colon)\n"
    "                          201-twoblanks: 201, Location:  /eSCL/ScanJobs/ID  \n"
    "                            (two blanks before and after the value)\n"
    "                          201-tab: 201, Location:\\t/eSCL/ScanJobs/ID\\t (a TAB\n"
    "                            before and after the value)\n"
    "                          201-none: 201 without Location (no job is made)\n"
    "                          503: 503, no job\n"
    "                          In every 201 case but 201-none a job is made.\n"
    "                          Job IDs are fixed: job n is\n"
    "                          a1b2c3d4-0001-4000-8000-<n in 12 digits>.\n"
    "  --busy-posts N          answer the first N POSTs with 503, then accept\n"
    "  --early-404-ms MS       a NextDocument within MS ms of the job's creation,\n"
    "                          before its first page, is answered 404 (Brother\n"
    "                          MFC-L2710DW)\n"
    "  --early-404-requests K  the first K NextDocument requests of each job are\n"
    "                          answered 404\n"
    "  --early-status N        the status of those early replies (default 404;\n"
    "                          410 as Xerox B205/B215)\n"
    "  --epson                 Epson's Host rule: make and model \"EPSON ET-4750\n"
    "                          Series\" unless --make-model is given; a POST whose\n"
    "                          Host header has no port gets the broken Location\n"
    "                          http://ADDR:PORT/eSCL/ScanJobs/ (no job ID; the\n"
    "                          job is made all the same)\n"
    "  --default-port-breaks   the other side of Epson's rule: a POST whose Host\n"
    "                          header names the default port (:80, :443 on tls)\n"
    "                          gets the broken Location http://ADDR:PORT/eSCL/ScanJobs/\n"
    "  --one-job               while a job is Processing (neither read to its end\n"
    "                          nor deleted) the status says Processing and a POST\n"
    "                          is answered 503\n"
    "  --without-color-mode M  a job without scan:ColorMode gets: first (default:\n"
    "                          the first listed mode), gray (grey pages, as some\n"
    "                          devices default), text (AirSane: every page is 200\n"
    "                          with a 375-byte text/plain body instead of the\n"
    "                          document)\n"
    "  --actual-resolution N   pages are made at N dpi whatever the job asks, the\n"
    "                          capabilities unchanged (Canon iR2625 lists 600,\n"
    "                          scans 300)\n"
    "  --batch-pdf             a feeder job in PDF is answered with one PDF of\n"
    "                          all its pages as its first document, then 404\n"
    "                          (Brother MFC-L2710DW); its pages are not padded\n"
    "  --hold-page MS          hold each page reply MS ms before it is sent (time\n"
    "                          for a client to press Stop); a client that closes\n"
    "                          meanwhile gets nothing\n"
    "  --framing MODE          page replies: chunked (default; HTTP/1.1, chunked\n"
    "                          transfer coding, a 0-size last chunk), length\n"
    "                          (HTTP/1.1 with Content-Length), http10 (HTTP/1.0,\n"
    "                          no length, the body ends when the connection\n"
    "                          closes). An HTTP/1.0 request never gets chunks:\n"
    "                          it gets Content-Length instead.\n"
    "  --chunk-size N          data bytes per chunk (default 8192)\n"
    "  --xml-chunk-size N      send the XML replies (capabilities, status, image\n"
    "                          info) chunked, N bytes a chunk (e.g. 7, so that a\n"
    "                          chunk boundary falls inside a value); default 0:\n"
    "                          Content-Length. HTTP/1.0 requests get a length.\n"
    "  --page-size-mib N       pad every page to N MiB (exactly, where the\n"
    "                          document is smaller) with JPEG comment segments,\n"
    "                          so it stays a valid document; for benchmarks\n"
    "                          (black-and-white PDF pages are not padded)\n"
    "  DELETE <job> answers 200 and cancels the job (listed as Canceled; its\n"
    "  NextDocument is answered 404); an unknown job gets 404.\n"
    "\n"
    "Misbehaviour for tests:\n"
    "  --hold-open             keep HTTP/1.1 connections open after a reply, as\n"
    "                          HTTP/1.1 servers do, and serve further requests on\n"
    "                          them; a request with \"Connection: close\", an\n"
    "                          HTTP/1.0 request and an http10 page still close.\n"
    "                          Without it every reply ends with a close.\n"
    "  --ignore-close          keep every connection open after a complete reply\n"
    "                          (Content-Length or chunked), whatever the request\n"
    "                          says (\"Connection: close\", HTTP/1.0), and serve\n"
    "                          further requests on it, until the client closes or\n"
    "                          the idle time-out (600 s with this switch unless\n"
    "                          --idle-timeout is given); http10 pages still close\n"
    "  --idle-timeout S        a held connection without a request for S seconds\n"
    "                          is closed (default 60)\n"
    "  --lower-case-headers    reply header names in lower case (AirSane)\n"
    "  --empty-connection-kills  once a page has been sent, a connection that the\n"
    "                          client closes without sending a byte ends the\n"
    "                          simulator with status 3, as AirSane dies (SIGPIPE)\n"
    "  --xml-prefixes S,P      prefixes of the eSCL and PWG namespaces in every\n"
    "                          document (default scan,pwg), e.g. escl,p\n"
    "  --no-sizes              capabilities without scan:MinWidth, scan:MaxWidth,\n"
    "                          scan:MinHeight and scan:MaxHeight (pages still\n"
    "                          the whole glass, or the region asked)\n"
    "  --xml-undeclared        documents without xmlns declarations (prefixes\n"
    "                          used unbound)\n"
    "  --send-continue         send an interim \"HTTP/1.1 100 Continue\" before the\n"
    "                          reply to every POST (also without Expect)\n"
    "  --close-mid-page N      send page N of each job only half, then close; the\n"
    "                          page counts as sent. Over TLS that close comes\n"
    "                          without close_notify, as a cut on the path would.\n"
    "  --page-error N[:STATUS] answer the page request that follows the first N\n"
    "                          pages of each job with STATUS (default 500),\n"
    "                          without a body, every time it is asked (e.g.\n"
    "                          1:503: the second page is never ready)\n"
    "  --endless-trailer       a chunked page's last chunk is followed by trailer\n"
    "                          lines without end (each a valid field), sent as\n"
    "                          fast as the client reads, until it closes\n"
    "  --no-close-notify       TLS connections are closed without close_notify\n"
    "                          (as embedded TLS stacks do): after a complete reply\n"
    "                          the TCP connection just ends\n"
    "  --refuse-after-pages N  after N pages (counted over all jobs) stop\n"
    "                          listening, so later connections are refused; the\n"
    "                          simulator keeps running\n"
    "\n"
    "More devices' ways:\n"
    "  --hp-compact            HP's office MFPs (LaserJet MFP M630 and others):\n"
    "                          every reply says \"Server: HP_Compact_Server\", a\n"
    "                          POST whose Host is not localhost is answered 400,\n"
    "                          the Location is http://localhost/eSCL/ScanJobs/ID\n"
    "  --redirect WHAT         answer plain requests with a redirect to the same\n"
    "                          target on the first tls listener (its port must be\n"
    "                          given): all (HP Color LaserJet MFP M477fdw, \"forced\n"
    "                          https\"), jobs (the POST only, Canon MF260), delete\n"
    "                          (DELETE only, Canon D570; the plain DELETE cancels\n"
    "                          nothing)\n"
    "  --redirect-status N     the status of those redirects (default 301; 302,\n"
    "                          303, 307, 308)\n"
    "  --adf-state NAME        scan:AdfState of the status document (with --adf),\n"
    "                          e.g. ScannerAdfJam, ScannerAdfHatchOpen\n"
    "  --warm-up MS            for MS ms from the first status request the status\n"
    "                          says pwg:State Testing (HP LaserJet MFP M630\n"
    "                          warming up) and a POST is answered 503\n"
    "  --later-404 K           the first K requests for each page after the first\n"
    "                          are answered 404 while the job runs (Brother\n"
    "                          MFC-L2710DW, a page asked too soon)\n"
    "  --cut-after-201         the 201 to a POST ends after its header (no length,\n"
    "                          no body): the connection is reset, without TLS\n"
    "                          close_notify (Kyocera ECOSYS M6526cdn)\n"
    "  --caps-style STYLE      the capabilities as devices write them: kyocera\n"
    "                          (scan:SupportedIntent, the root's start tag over\n"
    "                          several lines), canon (scan:ContentType, a comment\n"
    "                          before the root, no XML declaration, no\n"
    "                          Content-Type header), brother (also the colour\n"
    "                          mode AutoColorDetection and the format\n"
    "                          application/octet-stream), hp-ref (one profile\n"
    "                          named p1, the sources refer to it by ref), escl1\n"
    "                          (the eSCL 1.0 namespace\n"
    "                          http://schemas.hp.com/imaging/escl/2011/02/08)\n"
    "  --airsane-stop          AirSane's Stop: a page connection that the client\n"
    "                          closes while its page is held, before that job was\n"
    "                          deleted, ends the simulator with status 3 (its\n"
    "                          SIGPIPE); a DELETE ends the job's held page\n"
    "                          connections from the simulator's side\n"
    "\n"
    "Records:\n"
    "  --log FILE              append every request as received (request line,\n"
    "                          headers, body, byte for byte; over TLS the\n"
    "                          decrypted bytes) to FILE, which is\n"
    "                          emptied at start. Every byte a client sends goes\n"
    "                          there: a request cut short is written when its\n"
    "                          connection ends, bytes after an answered request\n"
    "                          on a connection being closed are written as they\n"
    "                          come\n"
    "  --save-pages DIR        write every page sent as DIR/job<n>-page<m>.pdf|jpg\n"
    "  --verbose               one line per request on stderr\n"
    "\n"
    "Discovery:\n"
    "  --mdns                  answer mDNS PTR queries for the service type on\n"
    "                          224.0.0.251:5353 by multicast from 127.0.0.1\n"
    "                          (IP_MULTICAST_IF), 100 ms after the query: PTR,\n"
    "                          SRV (port), TXT (txtvers, vers, rs, ty, UUID, pdl,\n"
    "                          cs, is, duplex) and A records\n"
    "  --mdns-name TEXT        service instance name (default the make and model)\n"
    "  --mdns-host LABEL       host name LABEL.local of the SRV and A records\n"
    "                          (default quillet-sim; give each simulator on\n"
    "                          another address its own)\n"
    "  --mdns-port N           port in the SRV record (default the first\n"
    "                          listener's port)\n"
    "  --mdns-layout MODE      additional (default: PTR answer, SRV, TXT, A as\n"
    "                          additional records), answers (all four as answers),\n"
    "                          split (PTR, then SRV, TXT and A in a second\n"
    "                          datagram), ptr-only (only the PTR; SRV, TXT and A\n"
    "                          answer queries for them by name)\n"
    "  --mdns-twice            every answer goes out twice (announced again)\n"
    "  --mdns-goodbye          answer with a goodbye: the same records, TTL 0\n"
    "  --mdns-unicast          a query from a port other than 5353 is answered by\n"
    "                          unicast to that port, as Avahi does\n"
    "  --mdns-type TYPE        uscan (_uscan._tcp, HTTP) or uscans (_uscans._tcp,\n"
    "                          HTTPS); default uscans when the first listener has\n"
    "                          tls, else uscan\n"
    "\n"
    "Signals: SIGINT, SIGTERM end it; SIGUSR1 switches to --tls-key2.\n"
    "\n"
    "  --help                  this text\n";

// Parses a whole decimal text into [low, high]; returns 1 on success.
int parse_number(const char* text, long long low, long long high, long long& value) {
  if (text == nullptr || *text == '\0') return 0;
  // strtoll reports overflow only through errno and does not clear it on success, so a value left
  // by an earlier call would make a good number look bad.
  errno = 0;
  char* end = nullptr;
  long long v = strtoll(text, &end, 10);
  // Each test catches a different failure: errno a number too large for long long, end == text a
  // text without digits, *end a rest after the digits ("12x" stops at the x), and the last two the
  // caller's inclusive range. On failure `value` keeps what the caller put there.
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
  // The last colon separates the port, because an IPv6 address has colons of its own: "[::1]:8080"
  // splits into "[::1]" and "8080". A text without a colon, or with nothing before it, is refused,
  // so a bare port such as ":8080" is not enough.
  size_t colon = address.rfind(':');
  if (colon == std::string::npos || colon == 0) return 0;
  std::string host = address.substr(0, colon);
  // The brackets only mark where an IPv6 address ends and are not part of it, so "[::1]" is stored
  // as "::1". If the port was left out, as in "[::1]", the split falls inside the brackets and the
  // port text becomes "1]", which parse_number refuses below.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  long long port = 0;
  // Port 0 is allowed here, unlike in --mdns-port, because it asks the system to choose a free
  // port. The host is not checked at all: a name or a malformed address gets through this parser.
  if (!parse_number(address.c_str() + colon + 1, 0, 65535, port)) return 0;
  listen.host = host;
  listen.port = static_cast<int>(port);
  // Takes one extra off the front per turn, in whatever order they come; a repeated caps=
  // overrides the one before. Host and port are already stored by now, so after a return of 0
  // `listen` is half filled and the caller must drop it.
  while (!extra.empty()) {
    size_t next = extra.find(',');
    // When no comma is left, `next` is npos and substr returns the whole remainder, so the last
    // item needs no case of its own; the next line then empties `extra`, which ends the loop.
    std::string item = extra.substr(0, next);
    extra = next == std::string::npos ? std::string() : extra.substr(next + 1);
    if (item == "tls") {
      listen.tls = true;
      continue;
    }
    long long status = 0;
    // rfind with position 0 can match only at the very start, which makes it a prefix test. The 5
    // is the length of "caps=", so "caps=404" hands "404" to parse_number. An unknown word fails
    // the prefix test, and the || keeps the number from being read in that case.
    if (item.rfind("caps=", 0) != 0 || !parse_number(item.c_str() + 5, 100, 999, status)) {
      return 0;
    }
    listen.caps_status = static_cast<int>(status);
  }
  return 1;
}

// Splits "a,b,c" into its items; 0 when an item is empty or not one of
// `allowed` (nullptr-terminated).
int parse_words(const std::string& text, const char* const* allowed,
                std::vector<std::string>& out) {
  // Items are collected aside and copied to `out` only when the whole list is good, so a refused
  // list leaves the caller's previous one, for example its defaults, as it was. A good list
  // replaces it entirely rather than adding to it.
  std::vector<std::string> words;
  size_t at = 0;
  // The loop runs at least once and tests for the end after handling an item. An empty text
  // therefore counts as one empty item, and a comma at the end is followed by an empty item too;
  // neither matches an allowed word, so both are refused. In "RGB24,Grayscale8" the items start at
  // 0 and 6.
  for (;;) {
    size_t comma = text.find(',', at);
    std::string word = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    bool known = false;
    // Walks the whole table up to its nullptr without stopping at a match; `known || ...` keeps an
    // earlier match from being lost. Repeated words are not filtered out, so
    // "image/jpeg,image/jpeg" yields two entries, in the order given.
    for (const char* const* a = allowed; *a != nullptr; a++) known = known || word == *a;
    if (!known) return 0;
    words.push_back(word);
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  out = words;
  return 1;
}

// Splits "300,600" into resolutions; 0 when an item is not one.
int parse_resolutions(const std::string& text, std::vector<int>& out) {
  // Built like parse_words, with a range check instead of a table: the result reaches `out` only
  // if every item is a number from 10 to 4800. Order and repetitions are kept, so code that needs
  // the smallest or largest resolution cannot take the first or last entry: "600,75,300" is stored
  // just so.
  std::vector<int> values;
  size_t at = 0;
  for (;;) {
    size_t comma = text.find(',', at);
    std::string item = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    long long v = 0;
    if (!parse_number(item.c_str(), kMinResolution, kMaxResolution, v)) return 0;
    values.push_back(static_cast<int>(v));
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  out = values;
  return 1;
}

// A root path without slashes at either end, of characters a path may
// hold unescaped.
int valid_root(const std::string& root) {
  // An empty root passes this and all the following checks, as the help promises a service at /
  // for it. The slash test needs the !empty() in front because front() and back() must not be
  // called on an empty string.
  if (root.size() > kMaxRoot) return 0;
  if (!root.empty() && (root.front() == '/' || root.back() == '/')) return 0;
  for (char c : root) {
    // Plain range comparisons instead of isalnum keep the result independent of the locale, and
    // bytes above 127, as in UTF-8 text, fail them whether char is signed or not. '%' is not in
    // the set, so an escaped path cannot be given; a slash inside, as in "scanner/eSCL", can.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.' || c == '/';
    if (!ok) return 0;
  }
  return 1;
}

// A DNS label of letters, digits and '-', 1 to 63 of them.
int valid_host_label(const std::string& label) {
  // The label is one name component, without the ".local" that the help says is added: a dot is
  // not among the accepted characters, so "sim.local" is refused and "sim" is right.
  if (label.empty() || label.size() > kMaxLabel) return 0;
  for (char c : label) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return 0;
  }
  return 1;
}

// An XML prefix: a letter, then letters, digits, '-', '_' or '.'.
int valid_prefix(const std::string& prefix) {
  if (prefix.empty() || prefix.size() > kMaxPrefix) return 0;
  // The position matters only for the first character, which has to be a letter: "p1" is accepted
  // and "1p" is not. A colon is refused anywhere, since in XML it separates the prefix from the
  // element name, and so is a comma, on which the parsing of --xml-prefixes relies.
  for (size_t i = 0; i < prefix.size(); i++) {
    char c = prefix[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool other = (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!letter && (i == 0 || !other)) return 0;
  }
  return 1;
}

}  // namespace

// fputs adds no line end of its own, so the text brings its last \n along. The output goes to
// stdout because the help was asked for.
void sim_print_help() { fputs(kHelp, stdout); }

// Returns 1 when the simulator can run, 0 when the help was printed and nothing should run, and -1
// with the reason in `error`. `o` comes in with its defaults and is changed field by field, so
// after -1 it holds whatever came before the bad argument and must not be used. A repeated option
// overrides its earlier value, except --listen, which adds a listener each time. A new option
// needs its branch here and its lines in kHelp.
int sim_parse_options(int argc, char** argv, SimOptions& o, std::string& error) {
  // These remember that the user named an option, which the field alone cannot tell: a --version
  // equal to the default looks like no --version at all. The rules after the loop need the
  // difference.
  bool version_given = false, make_model_given = false, idle_given = false;
  for (int i = 1; i < argc; i++) {
    std::string name = argv[i];
    // Acts as soon as the walk reaches it, so a bad argument further left is reported instead of
    // the help, while anything to the right is not looked at. Standing where a value is expected,
    // as in "--serial --help", it is taken as that value.
    if (name == "--help" || name == "-h") {
      sim_print_help();
      return 0;
    }
    // Flags without a value.
    if (name == "--hold-open") { o.hold_open = true; continue; }
    // Each flag ends its turn with continue, so it never reaches the code below that takes the
    // next argument as a value. A flag added after that point would swallow the option that
    // follows it.
    if (name == "--status-empty") { o.status_empty = true; continue; }
    if (name == "--mdns") { o.mdns = true; continue; }
    if (name == "--verbose") { o.verbose = true; continue; }
    if (name == "--ignore-close") { o.ignore_close = true; continue; }
    if (name == "--send-continue") { o.send_continue = true; continue; }
    if (name == "--epson") { o.epson = true; continue; }
    if (name == "--strict-format") { o.strict_format = true; continue; }
    // The one flag here that clears a field instead of setting it, so it has an effect only
    // because duplex is on by default.
    if (name == "--no-duplex") { o.adf_duplex = false; continue; }
    if (name == "--one-job") { o.one_job = true; continue; }
    if (name == "--batch-pdf") { o.batch_pdf = true; continue; }
    if (name == "--resolution-range") { o.resolution_range = true; continue; }
    if (name == "--default-port-breaks") { o.default_port_breaks = true; continue; }
    if (name == "--lower-case-headers") { o.lower_case_headers = true; continue; }
    if (name == "--empty-connection-kills") { o.empty_connection_kills = true; continue; }
    if (name == "--hp-compact") { o.hp_compact = true; continue; }
    if (name == "--cut-after-201") { o.cut_after_201 = true; continue; }
    if (name == "--airsane-stop") { o.airsane_stop = true; continue; }
    if (name == "--xml-undeclared") { o.xml_undeclared = true; continue; }
    if (name == "--no-sizes") { o.no_sizes = true; continue; }
    if (name == "--mdns-twice") { o.mdns_twice = true; continue; }
    if (name == "--mdns-goodbye") { o.mdns_goodbye = true; continue; }
    if (name == "--mdns-unicast") { o.mdns_unicast = true; continue; }
    if (name == "--endless-trailer") { o.endless_trailer = true; continue; }
    if (name == "--no-close-notify") { o.no_close_notify = true; continue; }

    // An option with a value and a misspelt flag look the same here when nothing follows them, so
    // the message names both possibilities. With an argument behind it, an unknown name gets as
    // far as the last else of the chain and is reported as unknown there.
    if (i + 1 >= argc) {
      error = "unknown option or missing value: " + name;
      return -1;
    }
    // The ++i consumes the value, so the loop goes on with the argument after it. The value is
    // taken as it stands, even when it starts with "--": "--make-model --verbose" names the model
    // "--verbose" and does not turn on verbose output.
    const char* value = argv[++i];
    // Numeric branches copy `n` into their field without looking at `ok` first. After a failed
    // parse that stores the 0 set here, which has no effect, since the check after the chain
    // returns -1 and the caller then gives up `o`.
    long long n = 0;
    bool ok = true;
    if (name == "--listen") {
      // Parsed into a local first, because parse_listen may fail after filling in host and port;
      // only a complete listener joins the list. The order of the list counts: the help derives
      // the mDNS port and service type from the first one.
      SimListen listen;
      ok = parse_listen(value, listen);
      if (ok) o.listens.push_back(listen);
    } else if (name == "--make-model") {
      o.make_model = value;
      make_model_given = true;
    } else if (name == "--version") {
      o.version = value;
      version_given = true;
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
      // The names are those of the help text, and each selects one enumerator. An unknown name
      // leaves the field alone and goes through `ok` to the common error below; the other options
      // with a fixed set of words work the same way.
      if (v == "201-relative") o.job_reply = SimJobReply::Relative;
      else if (v == "201-absolute") o.job_reply = SimJobReply::Absolute;
      else if (v == "201-none") o.job_reply = SimJobReply::NoLocation;
      else if (v == "201-noblank") o.job_reply = SimJobReply::NoBlank;
      else if (v == "201-twoblanks") o.job_reply = SimJobReply::TwoBlanks;
      else if (v == "201-tab") o.job_reply = SimJobReply::Tab;
      else if (v == "201-slash") o.job_reply = SimJobReply::Slash;
      else if (v == "201-absolute-slash") o.job_reply = SimJobReply::AbsoluteSlash;
      else if (v == "201-space") o.job_reply = SimJobReply::Space;
      else if (v == "201-control") o.job_reply = SimJobReply::Control;
      else if (v == "201-longest") o.job_reply = SimJobReply::Longest;
      else if (v == "201-long") o.job_reply = SimJobReply::Long;
      else if (v == "201-broken-ipv6") o.job_reply = SimJobReply::BrokenIpv6;
      else if (v == "503") o.job_reply = SimJobReply::Busy;
      else ok = false;
    } else if (name == "--framing") {
      std::string v = value;
      if (v == "chunked") o.framing = SimFraming::Chunked;
      else if (v == "length") o.framing = SimFraming::Length;
      else if (v == "http10") o.framing = SimFraming::Http10;
      else ok = false;
    } else if (name == "--chunk-size") {
      // At least 1, because in chunked transfer coding a chunk of size 0 marks the end of the
      // body. The upper bound is 16777216 bytes, 16 MiB. --xml-chunk-size has the same upper bound
      // but also takes 0, which there means no chunking.
      ok = parse_number(value, 1, 1 << 24, n);
      o.chunk_size = static_cast<int>(n);
    } else if (name == "--idle-timeout") {
      // In seconds, from 1 up to 86400, one day. The flag set with it keeps --ignore-close from
      // replacing the user's value after the loop.
      ok = parse_number(value, 1, 86400, n);
      o.idle_timeout = static_cast<int>(n);
      idle_given = true;
    } else if (name == "--close-mid-page") {
      ok = parse_number(value, 0, kMaxPages, n);
      o.close_mid_page = static_cast<int>(n);
    } else if (name == "--page-error") {
      // N, or N:STATUS.
      std::string v = value;
      // Without a colon, substr(0, npos) is the whole text and the status stays 500: "2" means an
      // error after two pages with status 500. "1:503" gives 1 and 503. A colon with nothing
      // behind it is refused, because parse_number does not accept an empty text.
      size_t colon = v.find(':');
      long long status = 500;
      ok = parse_number(v.substr(0, colon).c_str(), 0, kMaxPages, n) &&
           (colon == std::string::npos || parse_number(v.c_str() + colon + 1, 100, 999, status));
      o.page_error_after = static_cast<int>(n);
      o.page_error_status = static_cast<int>(status);
    } else if (name == "--refuse-after-pages") {
      ok = parse_number(value, 0, kMaxPages, n);
      o.refuse_after_pages = static_cast<int>(n);
    } else if (name == "--status-code") {
      // Any three-digit status is accepted, registered or not, so that a test can see how a client
      // takes an unusual one. The other options that set a reply status do the same, apart from
      // --redirect-status.
      ok = parse_number(value, 100, 999, n);
      o.status_code = static_cast<int>(n);
    } else if (name == "--capabilities-status") {
      ok = parse_number(value, 100, 999, n);
      o.caps_status = static_cast<int>(n);
    } else if (name == "--page-size-mib") {
      // Stored without a cast to int, unlike the counts. The largest value, 4096 MiB, is
      // 4294967296 bytes, one more than 32 bits can hold, so code that turns it into bytes has to
      // calculate in 64 bits.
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
    } else if (name == "--mdns-host") {
      // Stored first and checked afterwards, as with --root. That is enough because a refused
      // value ends the parsing with -1, and no caller goes on with the options then.
      o.mdns_host = value;
      ok = valid_host_label(o.mdns_host);
    } else if (name == "--mdns-port") {
      // Starts at 1, since this number is announced to clients as the port to connect to, and port
      // 0 has a meaning only when listening. It is not compared with the listeners, so a record
      // can name a port where nothing answers.
      ok = parse_number(value, 1, 65535, n);
      o.mdns_port = static_cast<int>(n);
    } else if (name == "--mdns-type") {
      std::string v = value;
      // Both choices are written explicitly, 0 for uscan and 1 for uscans, because leaving the
      // option out is a third case: then, by the help text, the first listener's tls decides.
      if (v == "uscan") o.mdns_tls = 0;
      else if (v == "uscans") o.mdns_tls = 1;
      else ok = false;
    } else if (name == "--root") {
      o.root = value;
      ok = valid_root(o.root);
    } else if (name == "--tls-key") {
      // Only the path is kept; the file is not opened here, so a missing or unreadable key cannot
      // show up as a parse error. The paths of --tls-key2, --log, --save-pages and --ready-file
      // are treated alike.
      o.tls_key_path = value;
    } else if (name == "--tls-key2") {
      o.tls_key2_path = value;
    } else if (name == "--tls-key2-after") {
      ok = parse_number(value, 0, kMaxPages, n);
      o.tls_key2_after = static_cast<int>(n);
    } else if (name == "--xml-chunk-size") {
      ok = parse_number(value, 0, 1 << 24, n);
      o.xml_chunk_size = static_cast<int>(n);
    } else if (name == "--busy-posts") {
      ok = parse_number(value, 0, kMaxPages, n);
      o.busy_posts = static_cast<int>(n);
    } else if (name == "--early-404-ms") {
      ok = parse_number(value, 0, kMaxHoldMs, n);
      o.early_ms = static_cast<int>(n);
    } else if (name == "--early-404-requests") {
      ok = parse_number(value, 0, kMaxPages, n);
      o.early_requests = static_cast<int>(n);
    } else if (name == "--early-status") {
      ok = parse_number(value, 100, 999, n);
      o.early_status = static_cast<int>(n);
    } else if (name == "--hold-page") {
      ok = parse_number(value, 0, kMaxHoldMs, n);
      o.hold_page_ms = static_cast<int>(n);
    } else if (name == "--color-modes") {
      ok = parse_words(value, kColorModes, o.color_modes);
    } else if (name == "--formats") {
      ok = parse_words(value, kFormats, o.formats);
    } else if (name == "--resolutions") {
      ok = parse_resolutions(value, o.resolutions);
    } else if (name == "--adf") {
      // 0 is a real value, a feeder that is there but empty, and differs from not giving --adf,
      // which means no feeder at all. Code that asks whether there is a feeder therefore cannot
      // test adf_sheets for being non-zero.
      ok = parse_number(value, 0, kMaxPages, n);
      o.adf_sheets = static_cast<int>(n);
    } else if (name == "--without-color-mode") {
      std::string v = value;
      if (v == "first") o.no_color = SimNoColor::First;
      else if (v == "gray") o.no_color = SimNoColor::Gray;
      else if (v == "text") o.no_color = SimNoColor::Text;
      else ok = false;
    } else if (name == "--actual-resolution") {
      // Held to the same bounds as the listed resolutions but not compared with the list, since
      // the point is a device that scans at another resolution than the one it was asked for.
      ok = parse_number(value, kMinResolution, kMaxResolution, n);
      o.actual_resolution = static_cast<int>(n);
    } else if (name == "--xml-prefixes") {
      std::string v = value;
      size_t comma = v.find(',');
      // The first part becomes the prefix of the eSCL namespace, the second that of PWG: "escl,p"
      // gives escl and p. The text is split at the first comma only; with a second one, as in
      // "a,b,c", the rest "b,c" fails valid_prefix. Both parts are checked before either is
      // stored, so the pair changes together or not at all.
      ok = comma != std::string::npos && valid_prefix(v.substr(0, comma)) &&
           valid_prefix(v.substr(comma + 1));
      if (ok) {
        o.scan_prefix = v.substr(0, comma);
        o.pwg_prefix = v.substr(comma + 1);
      }
    } else if (name == "--mdns-layout") {
      std::string v = value;
      if (v == "additional") o.mdns_layout = SimMdnsLayout::Additional;
      else if (v == "answers") o.mdns_layout = SimMdnsLayout::Answers;
      else if (v == "split") o.mdns_layout = SimMdnsLayout::Split;
      else if (v == "ptr-only") o.mdns_layout = SimMdnsLayout::PtrOnly;
      else ok = false;
    } else if (name == "--redirect") {
      std::string v = value;
      if (v == "all") o.redirect = SimRedirect::All;
      else if (v == "jobs") o.redirect = SimRedirect::Jobs;
      else if (v == "delete") o.redirect = SimRedirect::Delete;
      else ok = false;
    } else if (name == "--redirect-status") {
      // The range with its three exceptions leaves 301, 302, 303, 307 and 308, the redirects that
      // send a client to the address in Location. 304 answers a conditional request, and 305 and
      // 306 are about proxies.
      ok = parse_number(value, 301, 308, n) && n != 304 && n != 305 && n != 306;
      o.redirect_status = static_cast<int>(n);
    } else if (name == "--adf-state") {
      // The name is not compared with a list, so a state that only some device reports can be
      // tried as well; only an empty one is refused.
      o.adf_state = value;
      ok = !o.adf_state.empty();
    } else if (name == "--warm-up") {
      ok = parse_number(value, 0, kMaxHoldMs, n);
      o.warm_up_ms = static_cast<int>(n);
    } else if (name == "--later-404") {
      ok = parse_number(value, 0, kMaxPages, n);
      o.later_404 = static_cast<int>(n);
    } else if (name == "--caps-style") {
      std::string v = value;
      if (v == "kyocera") o.caps_style = SimCapsStyle::Kyocera;
      else if (v == "canon") o.caps_style = SimCapsStyle::Canon;
      else if (v == "brother") o.caps_style = SimCapsStyle::Brother;
      else if (v == "hp-ref") o.caps_style = SimCapsStyle::HpRef;
      else if (v == "escl1") o.caps_style = SimCapsStyle::Escl1;
      else ok = false;
    } else if (name == "--adf-empty") {
      std::string v = value;
      if (v == "409") o.adf_empty = SimAdfEmpty::Conflict;
      else if (v == "status") o.adf_empty = SimAdfEmpty::Status;
      else ok = false;
    } else {
      // By now the argument after the unknown name has been consumed as its value. That does not
      // matter, because parsing stops here, and the message names the option alone.
      error = "unknown option: " + name;
      return -1;
    }
    // The common end of all branches that take a value: they only set `ok`, and the message is
    // made here, for example "bad value for --pages: -1". A new branch needs no error text of its
    // own, but it must set `ok` to false for a value it refuses.
    if (!ok) {
      error = "bad value for " + name + ": " + value;
      return -1;
    }
  }
  // These three rules wait until all arguments are read, so "--strict-format --version 2.63" and
  // "--version 2.63 --strict-format" both end with 2.63. Inside the loop, the switch would
  // override an explicit value that came before it. Each fills in a default that goes with its
  // switch and gives way to what the user asked for.
  if (o.strict_format && !version_given) o.version = "2.0";
  if (o.epson && !make_model_given) o.make_model = "EPSON ET-4750 Series";
  if (o.ignore_close && !idle_given) o.idle_timeout = kIgnoreCloseIdle;
  // Checked after the loop so that the two keys may come in either order. A second key stands for
  // a change from a known first one, so it is refused when the first would be the key made at
  // start. An empty path counts as not given.
  if (!o.tls_key2_path.empty() && o.tls_key_path.empty()) {
    error = "--tls-key2 needs --tls-key";
    return -1;
  }
  // The default listener is added only when no --listen was given, so naming an address replaces
  // it rather than adding to it. Once 1 is returned the list therefore holds at least one
  // listener, and code that looks at the first may rely on that. The address is the loopback one,
  // so other machines cannot reach the simulator unless asked to by --listen.
  if (o.listens.empty()) {
    SimListen listen;
    listen.host = "127.0.0.1";
    listen.port = 8080;
    o.listens.push_back(listen);
  }
  return 1;
}
