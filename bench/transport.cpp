// Page transport benchmark: a page served from a loopback server is stored
// through receive_document (staged, then decoded or copied into its output
// file), once chunked in 32 KiB chunks and once plain, and compared with
// curl writing the same reply to a file. Then the peak resident memory of
// a fresh process storing a 1 MiB and a 256 MiB page.
//
//   bench_transport [--page-mib N] [--runs N]
//
// Everything happens on 127.0.0.1 and in a private directory that stands
// for the RAM disk (on /dev/shm when it exists), removed at the end.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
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
#include "net/network.h"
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
constexpr int kRssSmallMiB = 1;
constexpr int kRssLargeMiB = 256;
constexpr char kRssChildFlag[] = "--rss-child";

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

bool send_all(int fd, const char* bytes, size_t length) {
  while (length > 0) {
    ssize_t n = send(fd, bytes, std::min(length, kSendBlock), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// The loopback server: answers "GET /plain" and "GET /chunked" with the
// prepared replies, "GET /empty" with an empty page, and "GET /generated/<MiB>" with a chunked page made on
// the fly, so that serving a large page costs the server no memory.
struct Server {
  int listen_fd = -1;
  uint16_t port = 0;
  std::string plain;
  std::string chunked;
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

  void finish() {
    stop = true;
    shutdown(listen_fd, SHUT_RDWR);
    thread.join();
    close(listen_fd);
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

  void serve(int fd) {
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      request.append(buffer, static_cast<size_t>(n));
    }
    if (request.rfind("GET /plain ", 0) == 0) {
      send_all(fd, plain.data(), plain.size());
    } else if (request.rfind("GET /chunked ", 0) == 0) {
      send_all(fd, chunked.data(), chunked.size());
    } else if (request.rfind("GET /empty ", 0) == 0) {
      const char empty[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
      send_all(fd, empty, sizeof empty - 1);
    } else if (request.rfind("GET /generated/", 0) == 0) {
      size_t mib = strtoul(request.c_str() + 15, nullptr, 10);
      send_generated(fd, mib * kMiB);
    }
    // The client reads until the connection closes.
    shutdown(fd, SHUT_WR);
    while (recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
  }

  static void send_generated(int fd, size_t size) {
    std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: application/pdf\r\nTransfer-Encoding: chunked\r\n\r\n";
    std::string piece = chunk_line(kChunkSize) + page_bytes(kChunkSize) + "\r\n";
    if (!send_all(fd, head.data(), head.size())) return;
    for (size_t sent = 0; sent < size; sent += kChunkSize) {
      if (!send_all(fd, piece.data(), piece.size())) return;
    }
    send_all(fd, "0\r\n\r\n", 5);
  }
};

// One page through Quillet's own path: connect, request, receive_document.
// Returns the seconds it took, or a negative value when the page did not
// arrive whole.
double quillet_fetch(uint16_t port, const char* path, size_t page_size) {
  std::string request = std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  filenum = 0;
  auto start = std::chrono::steady_clock::now();
  int s = connect_printer("127.0.0.1", port);
  if (s < 0) return -1;
  if (send_message(s, request.data(), static_cast<int32_t>(request.size())) != 1) return -1;
  HttpResponseInfo info;
  http_response_init(&info);
  receive_document(s, &info);
  close(s);
  double took = seconds_since(start);
  std::string out;
  platform_resolve("RAM:Scan_0000.pdf", out);
  std::error_code error;
  bool whole = info.status == 200 && fs::file_size(out, error) == page_size;
  fs::remove(out, error);
  return whole ? took : -1;
}

// The same reply through curl, written to a file on the same file system.
double curl_fetch(uint16_t port, const char* path, size_t page_size) {
  std::string out = platform_ram_dir() + "/curl_page";
  std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    execlp("curl", "curl", "-s", "-o", out.c_str(), url.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return -1;
  }
  double took = seconds_since(start);
  std::error_code error;
  bool whole = fs::file_size(out, error) == page_size;
  fs::remove(out, error);
  return whole ? took : -1;
}

// The three steps of receive_document timed one by one: receive and stage
// the body, copy (or decode) it into the output file, delete the staging
// file. Seconds of each, or all negative when the page did not arrive.
struct Steps {
  double stage = -1;
  double copy = -1;
  double remove = -1;
};

Steps quillet_steps(uint16_t port, const char* path, bool chunked) {
  constexpr char kStage[] = "RAM:T/bench_stage";
  constexpr char kOut[] = "RAM:bench_out";
  std::string request = std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  Steps steps;
  auto start = std::chrono::steady_clock::now();
  int s = connect_printer("127.0.0.1", port);
  if (s < 0) return steps;
  if (send_message(s, request.data(), static_cast<int32_t>(request.size())) != 1) return steps;
  HttpResponseInfo info;
  http_response_init(&info);
  receive_message(s, &info, kStage);
  close(s);
  steps.stage = seconds_since(start);
  start = std::chrono::steady_clock::now();
  info.chunked = chunked ? 1 : 0;
  int stored = read_tempfile(kStage, kOut, &info);
  steps.copy = seconds_since(start);
  start = std::chrono::steady_clock::now();
  platform_remove(kStage);
  steps.remove = seconds_since(start);
  platform_remove(kOut);
  if (stored != kCopyStored) steps = Steps{};
  return steps;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Peak resident memory (VmHWM), in KiB, of a fresh process of this program
// that sets up the toolkit and stores one generated page of `mib` MiB; -1
// when it failed. The child reports its own figure: a forked child's
// ru_maxrss would start from the parent's, which holds the prepared pages.
long child_peak_rss_kib(const char* self, uint16_t port, int mib) {
  std::string command = std::string("'") + self + "' " + kRssChildFlag + " " +
                        std::to_string(mib) + " " + std::to_string(port);
  FILE* child = popen(command.c_str(), "r");
  if (child == nullptr) return -1;
  long peak = -1;
  if (fscanf(child, "%ld", &peak) != 1) peak = -1;
  if (pclose(child) != 0) return -1;
  return peak;
}

long own_peak_rss_kib() {
  FILE* status = fopen("/proc/self/status", "r");
  if (status == nullptr) return -1;
  char line[256];
  long peak = -1;
  while (fgets(line, sizeof line, status) != nullptr) {
    if (sscanf(line, "VmHWM: %ld kB", &peak) == 1) break;
  }
  fclose(status);
  return peak;
}

int rss_child(int mib, uint16_t port) {
  test_ui_start();
  std::string path = "/generated/" + std::to_string(mib);
  if (quillet_fetch(port, path.c_str(), static_cast<size_t>(mib) * kMiB) < 0) return 1;
  printf("%ld\n", own_peak_rss_kib());
  return 0;
}

// A private directory for RAM: (and the toolkit's runtime files).
std::string make_private_runtime() {
  std::string base = fs::is_directory("/dev/shm") ? "/dev/shm" : fs::temp_directory_path().string();
  std::string templ = base + "/quillet-bench.XXXXXX";
  std::vector<char> name(templ.begin(), templ.end());
  name.push_back('\0');
  if (mkdtemp(name.data()) == nullptr) return "";
  return name.data();
}

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  if (argc == 4 && strcmp(argv[1], kRssChildFlag) == 0) {
    return rss_child(static_cast<int>(strtol(argv[2], nullptr, 10)),
                     static_cast<uint16_t>(strtoul(argv[3], nullptr, 10)));
  }
  int page_mib = kDefaultPageMiB;
  int runs = kDefaultRuns;
  for (int i = 1; i < argc; i++) {
    int* target = strcmp(argv[i], "--page-mib") == 0 ? &page_mib
                  : strcmp(argv[i], "--runs") == 0   ? &runs
                                                     : nullptr;
    char* end = nullptr;
    long value = i + 1 < argc ? strtol(argv[i + 1], &end, 10) : 0;
    if (target == nullptr || end == nullptr || *end != '\0' || value < 1 || value > 4096) {
      fprintf(stderr, "usage: %s [--page-mib N] [--runs N]\n", argv[0]);
      return 2;
    }
    *target = static_cast<int>(value);
    i++;
  }
  if (system("command -v curl >/dev/null 2>&1") != 0) {
    fprintf(stderr, "bench_transport: curl is needed as the reference (apt-get install curl)\n");
    return 1;
  }
  std::string runtime = make_private_runtime();
  if (runtime.empty()) {
    fprintf(stderr, "bench_transport: no private directory could be made\n");
    return 1;
  }
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  test_ui_start();

  Server server;
  std::string page = page_bytes(static_cast<size_t>(page_mib) * kMiB);
  server.plain = plain_reply(page);
  server.chunked = chunked_reply(page);
  if (!server.start()) {
    fprintf(stderr, "bench_transport: the loopback server could not listen\n");
    return 1;
  }
  printf("Page of %d MiB from 127.0.0.1, RAM: on %s, median of %d runs\n", page_mib,
         runtime.c_str(), runs);
  printf("%-8s %12s %10s %12s %12s\n", "reply", "quillet ms", "MiB/s", "curl ms", "ratio");
  int failures = 0;
  for (const char* path : {"/chunked", "/plain"}) {
    quillet_fetch(server.port, path, page.size());  // warm-up: page cache, first connection
    curl_fetch(server.port, path, page.size());
    std::vector<double> ours;
    std::vector<double> theirs;
    for (int run = 0; run < runs; run++) {
      double q = quillet_fetch(server.port, path, page.size());
      double c = curl_fetch(server.port, path, page.size());
      if (q < 0 || c < 0) {
        failures++;
        continue;
      }
      ours.push_back(q);
      theirs.push_back(c);
    }
    if (ours.empty()) {
      printf("%-8s the page did not arrive whole\n", path + 1);
      continue;
    }
    double q = median(ours);
    double c = median(theirs);
    printf("%-8s %12.1f %10.0f %12.1f %12.2f\n", path + 1, q * 1000, page_mib / q, c * 1000, q / c);
  }

  // Where the time goes: the steps on their own, and curl's own start-up.
  printf("\nSteps of Quillet's path, median ms: receive+stage, copy, delete staging\n");
  for (const char* path : {"/chunked", "/plain"}) {
    std::vector<double> stage;
    std::vector<double> copy;
    std::vector<double> remove;
    for (int run = 0; run < runs; run++) {
      Steps steps = quillet_steps(server.port, path, strcmp(path, "/chunked") == 0);
      if (steps.stage < 0) {
        failures++;
        continue;
      }
      stage.push_back(steps.stage);
      copy.push_back(steps.copy);
      remove.push_back(steps.remove);
    }
    if (!stage.empty()) {
      printf("%-8s %8.1f %8.1f %8.1f\n", path + 1, median(stage) * 1000, median(copy) * 1000,
             median(remove) * 1000);
    }
  }
  std::vector<double> startup;
  for (int run = 0; run < runs; run++) {
    double c = curl_fetch(server.port, "/empty", 0);
    if (c >= 0) startup.push_back(c);
  }
  if (!startup.empty()) printf("curl on an empty page: %.1f ms\n", median(startup) * 1000);

  printf("\nPeak RSS of a fresh process storing one chunked page (toolkit included):\n");
  long small = child_peak_rss_kib(argv[0], server.port, kRssSmallMiB);
  long large = child_peak_rss_kib(argv[0], server.port, kRssLargeMiB);
  printf("  %3d MiB page: %ld KiB\n  %3d MiB page: %ld KiB\n  difference:   %ld KiB\n",
         kRssSmallMiB, small, kRssLargeMiB, large, large - small);
  if (small < 0 || large < 0) failures++;

  server.finish();
  std::error_code error;
  fs::remove_all(runtime, error);
  if (failures > 0) {
    fprintf(stderr, "bench_transport: %d runs failed\n", failures);
    return 1;
  }
  return 0;
}
