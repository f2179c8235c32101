// Page transport benchmark: a page served from a loopback server is stored
// through receive_document (decoded as it arrives, written into an unnamed
// file in the output directory and named when whole), chunked in 32 KiB
// chunks, plain (Content-Length) and plain over TLS, against curl storing
// the same reply into the same directory (curl -k for TLS). curl's own
// time_total (-w) is its figure, so that its process start does not count.
// The two alternate, one untimed run of each first; beside them the
// physical floor: one write() of a prepared buffer of the page's size into a
// new file of the same directory.
//
//   bench_transport [--page-mib N] [--runs N] [--out DIR]...
//   bench_transport --job PORT RUNS PAGES
//
// Output, one line per figure: "page REPLY FS DIR quillet MS,MS,..
// curl MS,MS,.. floor MS,MS,..", the milliseconds of each timed run (the
// caller takes medians and spreads), and "splice BYTES" for the bytes of the
// last plain page that went by splice.
//
// The second form runs the status request and the whole scan job
// (escl_scan) against a scanner simulator on 127.0.0.1:PORT inside this
// process, with the offscreen toolkit in place of a window on a display,
// RUNS times after one warm-up, and prints the milliseconds of each run to
// the last of PAGES pages stored in RAM:; the job's own cost beside the
// real program's.
//
// Each --out directory is measured in turn (default: RAM:, a tmpfs); the
// file system of each is named in its figures. Run as root, the program
// gives RAM: a tmpfs of its own in a private mount namespace. Everything
// else happens on 127.0.0.1 and in a private directory, removed at the end.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "escl/naming.h"
#include "app/commands.h"
#include "escl/scan.h"
#include "net/network.h"
#include "net/splice.h"
#include "platform/idle.h"
#include "platform/paths.h"
#include "tests/support/ui_fixture.h"
#include "ui/gui.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t kMiB = 1024 * 1024;
constexpr size_t kChunkSize = 32 * 1024;  // the chunks of the chunked reply
constexpr size_t kSendBlock = 256 * 1024; // what the server hands to one send
constexpr int kDefaultPageMiB = 64;
constexpr int kDefaultRuns = 9;
constexpr char kJobFlag[] = "--job";
constexpr int kJpegEntry = 1;   // "JPEG/Exif", as the benchmark's other clients ask
constexpr int kDpi300Entry = 2; // 300 dpi
constexpr char kRamFsSize[] = "size=2g";  // the private RAM disk, when root
constexpr long kTmpfsMagic = 0x01021994;
constexpr long kExt4Magic = 0xEF53;
constexpr long kBtrfsMagic = 0x9123683E;
constexpr long kXfsMagic = 0x58465342;
constexpr long kOverlayMagic = 0x794c7630;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string page_bytes(size_t size) {
  std::string page(size, '\0');
  uint32_t x = 2463534242u;  // xorshift: bytes that look like compressed image data
  for (size_t i = 0; i < size; i++) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    page[i] = static_cast<char>(x & 0xff);
  }
  return page;
}

std::string chunk_line(size_t n) {
  char line[32];
  snprintf(line, sizeof line, "%zx\r\n", n);
  return line;
}

std::string plain_reply(const std::string& page) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/pdf\r\nContent-Length: " +
         std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page;
}

std::string chunked_reply(const std::string& page) {
  std::string reply =
      "HTTP/1.1 200 OK\r\nContent-Type: application/pdf\r\nTransfer-Encoding: chunked\r\n"
      "Connection: close\r\n\r\n";
  reply.reserve(page.size() + page.size() / kChunkSize * 12 + 256);
  for (size_t at = 0; at < page.size(); at += kChunkSize) {
    size_t n = std::min(kChunkSize, page.size() - at);
    reply += chunk_line(n);
    reply.append(page, at, n);
    reply += "\r\n";
  }
  return reply + "0\r\n\r\n";
}

// The loopback server: answers "GET /plain" and "GET /chunked" with the
// prepared replies; with a TLS context it speaks TLS (a key pair of the
// tests' data), as an HTTPS scanner does.
struct Server {
  int listen_fd = -1;
  uint16_t port = 0;
  SSL_CTX* tls = nullptr;
  const std::string* plain = nullptr;
  const std::string* chunked = nullptr;
  std::atomic<bool> stop{false};
  std::thread thread;

  bool start() {
    listen_fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listen_fd < 0 || bind(listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(listen_fd, 8) != 0) {
      return false;
    }
    socklen_t length = sizeof a;
    getsockname(listen_fd, reinterpret_cast<sockaddr*>(&a), &length);
    port = ntohs(a.sin_port);
    thread = std::thread([this] { run(); });
    return true;
  }

  bool start_tls() {
    std::string dir = std::string(QUILLET_TEST_DATA) + "/tls/";
    tls = SSL_CTX_new(TLS_server_method());
    if (tls == nullptr ||
        SSL_CTX_use_certificate_file(tls, (dir + "cert1.pem").c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(tls, (dir + "key1.pem").c_str(), SSL_FILETYPE_PEM) != 1) {
      return false;
    }
    return start();
  }

  void finish() {
    stop = true;
    shutdown(listen_fd, SHUT_RDWR);
    thread.join();
    close(listen_fd);
    SSL_CTX_free(tls);
  }

  void run() {
    while (!stop) {
      pollfd p{listen_fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      int fd = accept(listen_fd, nullptr, nullptr);
      if (fd < 0) continue;
      serve(fd);
      close(fd);
    }
  }

  // Plain or TLS reads and writes on the accepted `fd`.
  struct Channel {
    int fd;
    SSL* ssl;
    ssize_t receive(char* buffer, size_t size) {
      if (ssl != nullptr) return SSL_read(ssl, buffer, static_cast<int>(size));
      return recv(fd, buffer, size, 0);
    }
    bool send_all(const char* bytes, size_t length) {
      while (length > 0) {
        size_t piece = std::min(length, kSendBlock);
        ssize_t n = ssl != nullptr ? SSL_write(ssl, bytes, static_cast<int>(piece))
                                   : send(fd, bytes, piece, MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes += n;
        length -= static_cast<size_t>(n);
      }
      return true;
    }
  };

  void serve(int fd) {
    Channel channel{fd, nullptr};
    if (tls != nullptr) {
      channel.ssl = SSL_new(tls);
      if (channel.ssl == nullptr || SSL_set_fd(channel.ssl, fd) != 1 || SSL_accept(channel.ssl) != 1) {
        SSL_free(channel.ssl);
        ERR_clear_error();
        return;
      }
    }
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = channel.receive(buffer, sizeof buffer);
      if (n <= 0) break;
      request.append(buffer, static_cast<size_t>(n));
    }
    if (request.rfind("GET /plain ", 0) == 0) {
      channel.send_all(plain->data(), plain->size());
    } else if (request.rfind("GET /chunked ", 0) == 0) {
      channel.send_all(chunked->data(), chunked->size());
    }
    if (channel.ssl != nullptr) {
      SSL_shutdown(channel.ssl);
      SSL_free(channel.ssl);
      ERR_clear_error();
    }
    // The client closes once the framing says the reply is complete.
    shutdown(fd, SHUT_WR);
    while (recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
  }
};

// The file system of `dir`, by name.
std::string fs_name(const std::string& dir) {
  struct statfs st{};
  if (statfs(dir.c_str(), &st) != 0) return "unknown";
  long type = static_cast<long>(st.f_type);
  if (type == kTmpfsMagic) return "tmpfs";
  if (type == kExt4Magic) return "ext4";
  if (type == kBtrfsMagic) return "btrfs";
  if (type == kXfsMagic) return "xfs";
  if (type == kOverlayMagic) return "overlay";
  char text[32];
  snprintf(text, sizeof text, "0x%lx", type);
  return text;
}

void set_output_dir(const std::string& dir) { ui_set_text(objects[obj_directory], dir.c_str()); }

// One page through Quillet's own path into the output field's directory:
// connect (with TLS when `tls`), request, receive_document. Returns the
// seconds it took, or a negative value when the page did not arrive whole.
// The page is removed.
double quillet_fetch(uint16_t port, bool tls, const char* path, size_t page_size,
                     const std::string& dir) {
  std::string request = std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  filenum = 0;
  set_output_dir(dir);
  auto start = std::chrono::steady_clock::now();
  Connection conn;
  if (tls) {
    if (connect_service(&conn, "127.0.0.1", port, kTransportTls, nullptr) != kServiceConnected) return -1;
  } else if (connect_printer(&conn, "127.0.0.1", port) != 1) {
    return -1;
  }
  if (send_message(&conn, request.data(), static_cast<int32_t>(request.size())) != 1) return -1;
  HttpResponseInfo info;
  http_response_init(&info);
  PageFile page;
  PageArrival arrival;
  std::string host_dir;
  bool named = naming_begin(dir.c_str(), "Scan", 0, &host_dir) &&
               receive_document(&conn, &info, host_dir.c_str(), &page, &arrival) == kDocumentArrived &&
               naming_claim(&page, 0) == kLinkDone;
  if (named) page_file_close(&page);
  double took = seconds_since(start);
  std::string out = dir + "/Scan_0000.pdf";
  std::error_code error;
  bool whole = named && fs::file_size(out, error) == page_size;
  fs::remove(out, error);
  return whole ? took : -1;
}

// The same reply through curl into the same directory (-k for TLS: the
// certificate is self-signed, as a scanner's is): curl's own time_total,
// which leaves its process start out.
double curl_fetch(uint16_t port, bool tls, const char* path, size_t page_size, const std::string& dir) {
  std::string out = dir + "/curl_page";
  std::string url = std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port) + path;
  std::string command = std::string("curl -s ") + (tls ? "-k " : "") + "-w '%{time_total}' -o '" +
                        out + "' '" + url + "'";
  FILE* child = popen(command.c_str(), "r");
  if (child == nullptr) return -1;
  double took = -1;
  if (fscanf(child, "%lf", &took) != 1) took = -1;
  if (pclose(child) != 0) took = -1;
  std::error_code error;
  bool whole = fs::file_size(out, error) == page_size;
  fs::remove(out, error);
  return whole ? took : -1;
}

// The physical floor: a new file in `dir` made, written with one write()
// of the prepared page and closed; seconds, or -1. The file is removed.
double floor_write(const std::string& page, const std::string& dir) {
  std::string out = dir + "/floor_page";
  auto start = std::chrono::steady_clock::now();
  int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  ssize_t n = write(fd, page.data(), page.size());
  bool whole = n == static_cast<ssize_t>(page.size());
  close(fd);
  double took = seconds_since(start);
  unlink(out.c_str());
  return whole ? took : -1;
}

// Milliseconds of each run, comma-separated.
std::string ms_list(const std::vector<double>& seconds) {
  std::string out;
  char one[32];
  for (double s : seconds) {
    snprintf(one, sizeof one, "%s%.2f", out.empty() ? "" : ",", s * 1000);
    out += one;
  }
  return out;
}

// A private directory for RAM: (and the toolkit's runtime files).
std::string make_private_runtime_dir() {
  std::string base = fs::is_directory("/dev/shm") ? "/dev/shm" : fs::temp_directory_path().string();
  std::string templ = base + "/quillet-bench.XXXXXX";
  std::vector<char> name(templ.begin(), templ.end());
  name.push_back('\0');
  if (mkdtemp(name.data()) == nullptr) return "";
  return name.data();
}

// The same; as root it becomes a tmpfs of its own in a mount namespace of
// this process, so that no other process's files share it.
std::string make_private_runtime(bool* private_fs) {
  std::string dir = make_private_runtime_dir();
  if (dir.empty()) return "";
  std::vector<char> name(dir.begin(), dir.end());
  name.push_back('\0');
  *private_fs = geteuid() == 0 && unshare(CLONE_NEWNS) == 0 &&
                mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                mount("tmpfs", name.data(), "tmpfs", MS_NOSUID | MS_NODEV, kRamFsSize) == 0;
  chmod(name.data(), 0700);
  return name.data();
}

// The scan job in this process, `runs` times, against the simulator on
// `port`: the milliseconds of each, printed.
int job_in_process(uint16_t port, int runs, int pages) {
  std::string runtime = make_private_runtime_dir();
  if (runtime.empty()) return 1;
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  test_ui_start();
  std::string ram = platform_ram_dir();
  ui_set_text(objects[obj_directory], "RAM:");
  ui_set_text(objects[obj_filename], "Scan");
  ui_chooser_set(objects[obj_format_chooser], kJpegEntry);
  ui_chooser_set(objects[obj_resolution_chooser], kDpi300Entry);
  ScannerRecord record{};
  snprintf(record.name, sizeof record.name, "Simulator");
  snprintf(record.address, sizeof record.address, "127.0.0.1");
  record.port = port;
  snprintf(record.root, sizeof record.root, "%s", kDefaultRootPath);
  record.version_major = 2;
  record.version_minor = 63;
  std::vector<double> times;
  for (int run = 0; run <= runs; run++) {
    filenum = 0;
    auto start = std::chrono::steady_clock::now();
    int status = get_escl_scanner_status(&record);
    int32_t result = window_scan(&record);
    double took = seconds_since(start);
    int stored = 0;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(ram, error)) {
      if (entry.path().filename().string().rfind("Scan_", 0) == 0) stored++;
      fs::remove(entry.path(), error);
    }
    if (status != 1 || (result != kScanDone && result != kScanEnded) || stored != pages) {
      fprintf(stderr, "bench_transport: status %d, job result %d, %d of %d pages stored\n", status,
              static_cast<int>(result), stored, pages);
      fs::remove_all(runtime, error);
      return 1;
    }
    if (run > 0) times.push_back(took);  // the first run warms the simulator
  }
  printf("job %s\n", ms_list(times).c_str());
  std::error_code error;
  fs::remove_all(runtime, error);
  return 0;
}

// One row: the reply at `path` from `server` into `dir`, Quillet and curl
// alternating after one untimed run of each, and the floor; printed.
int page_row(const Server& server, const char* name, const char* path, const std::string& page,
             const std::string& dir, int runs) {
  bool tls = server.tls != nullptr;
  quillet_fetch(server.port, tls, path, page.size(), dir);
  curl_fetch(server.port, tls, path, page.size(), dir);
  floor_write(page, dir);
  std::vector<double> ours;
  std::vector<double> theirs;
  std::vector<double> floors;
  int failures = 0;
  for (int run = 0; run < runs; run++) {
    double q;
    double c;
    if (run % 2 == 0) {
      q = quillet_fetch(server.port, tls, path, page.size(), dir);
      c = curl_fetch(server.port, tls, path, page.size(), dir);
    } else {
      c = curl_fetch(server.port, tls, path, page.size(), dir);
      q = quillet_fetch(server.port, tls, path, page.size(), dir);
    }
    double f = floor_write(page, dir);
    if (q < 0 || c < 0 || f < 0) {
      failures++;
      continue;
    }
    ours.push_back(q);
    theirs.push_back(c);
    floors.push_back(f);
  }
  if (ours.empty()) {
    printf("page %s %s %s failed\n", name, fs_name(dir).c_str(), dir.c_str());
    return failures;
  }
  printf("page %s %s %s quillet %s curl %s floor %s\n", name, fs_name(dir).c_str(), dir.c_str(),
         ms_list(ours).c_str(), ms_list(theirs).c_str(), ms_list(floors).c_str());
  if (!tls && strcmp(path, "/plain") == 0) printf("splice %lld\n", splice_moved_bytes());
  fflush(stdout);
  return failures;
}

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  if (argc == 5 && strcmp(argv[1], kJobFlag) == 0) {
    return job_in_process(static_cast<uint16_t>(strtoul(argv[2], nullptr, 10)),
                          static_cast<int>(strtol(argv[3], nullptr, 10)),
                          static_cast<int>(strtol(argv[4], nullptr, 10)));
  }
  int page_mib = kDefaultPageMiB;
  int runs = kDefaultRuns;
  std::vector<std::string> dirs;
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--out") == 0 && i + 1 < argc && fs::is_directory(argv[i + 1])) {
      dirs.push_back(fs::absolute(argv[++i]).string());
      continue;
    }
    int* target = strcmp(argv[i], "--page-mib") == 0 ? &page_mib
                  : strcmp(argv[i], "--runs") == 0   ? &runs
                                                     : nullptr;
    char* end = nullptr;
    long value = i + 1 < argc ? strtol(argv[i + 1], &end, 10) : 0;
    if (target == nullptr || end == nullptr || *end != '\0' || value < 1 || value > 4096) {
      fprintf(stderr, "usage: %s [--page-mib N] [--runs N] [--out DIR]...\n", argv[0]);
      return 2;
    }
    *target = static_cast<int>(value);
    i++;
  }
  if (system("command -v curl >/dev/null 2>&1") != 0) {
    fprintf(stderr, "bench_transport: curl is needed as the reference (apt-get install curl)\n");
    return 1;
  }
  bool private_fs = false;
  std::string runtime = make_private_runtime(&private_fs);
  if (runtime.empty()) {
    fprintf(stderr, "bench_transport: no private directory could be made\n");
    return 1;
  }
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  test_ui_start();
  std::string ram = platform_ram_dir();
  dirs.insert(dirs.begin(), ram);

  std::string page = page_bytes(static_cast<size_t>(page_mib) * kMiB);
  std::string plain = plain_reply(page);
  std::string chunked = chunked_reply(page);
  Server server;
  Server tls_server;
  for (Server* s : {&server, &tls_server}) {
    s->plain = &plain;
    s->chunked = &chunked;
  }
  if (!server.start() || !tls_server.start_tls()) {
    fprintf(stderr, "bench_transport: the loopback servers could not listen\n");
    return 1;
  }
  printf("pages of %d MiB, %d runs; RAM: %s (%s%s)\n", page_mib, runs, ram.c_str(),
         fs_name(ram).c_str(), private_fs ? ", private" : "");
  int failures = 0;
  for (const std::string& dir : dirs) {
    failures += page_row(server, "chunked", "/chunked", page, dir, runs);
    failures += page_row(server, "plain", "/plain", page, dir, runs);
    failures += page_row(tls_server, "tls", "/plain", page, dir, runs);
  }
  server.finish();
  tls_server.finish();
  std::error_code error;
  if (private_fs) umount2(runtime.c_str(), MNT_DETACH);
  fs::remove_all(runtime, error);
  if (failures > 0) {
    fprintf(stderr, "bench_transport: %d runs failed\n", failures);
    return 1;
  }
  return 0;
}
