// The simulator against a real third-party eSCL client: Debian's
// sane-airscan, driven by scanimage, configured with the simulator as a
// manual device (over HTTP and HTTPS) in a private SANE configuration
// directory. Runs in a
// network namespace of its own.
#include <gtest/gtest.h>

#include "tests/test_sim_support.h"

using namespace simtest;

namespace {

constexpr int kPort = 8080;

bool airscan_installed() {
  for (const char* dir : {"/usr/lib/x86_64-linux-gnu/sane", "/usr/lib/aarch64-linux-gnu/sane",
                          "/usr/lib/sane", "/usr/lib64/sane"}) {
    if (file_exists(std::string(dir) + "/libsane-airscan.so.1")) return true;
  }
  return false;
}

// A private SANE configuration that knows only the simulator, at `url`.
std::string sane_config(const std::string& dir, const std::string& url) {
  std::string config = dir + "/sane.d";
  mkdir(config.c_str(), 0700);
  write_temp(config, "dll.conf", "airscan\n");
  write_temp(config, "airscan.conf",
             "[devices]\n\"Sim\" = " + url +
                 ", eSCL\n[options]\ndiscovery = disable\nws-discovery = off\n");
  return config;
}

}  // namespace

TEST(SimAirscan, ScanimageScansPagesFromTheSimulator) {
  if (!have_tool("scanimage") || !airscan_installed()) {
    GTEST_SKIP() << "sane-airscan and sane-utils (scanimage) are not installed";
  }
  if (!have_tool("identify")) GTEST_SKIP() << "imagemagick (identify) is not installed";
  struct Case {
    std::vector<std::string> sim_args;
    std::vector<std::string> scan_args;
    int width, height;     // the simulator's page, in pixels
    const char* colour;
    bool tls = false;      // the simulator speaks TLS; airscan gets an https URL
  };
  const Case cases[] = {
      {{}, {"--resolution", "300"}, 2550, 3508, "sRGB"},
      {{"--framing", "length"}, {"--resolution", "100", "--mode", "Gray"}, 850, 1169, "Gray"},
      {{"--framing", "http10"}, {"--resolution", "150"}, 1275, 1754, "sRGB"},
      {{"--hold-open", "--pages", "1"}, {"--resolution", "75"}, 637, 877, "sRGB"},
      {{"--busy-before-page", "2"}, {"--resolution", "200"}, 1700, 2338, "sRGB"},
      // Real TLS eSCL, and the framings and answers of other devices.
      {{"--hold-open"}, {"--resolution", "100"}, 850, 1169, "sRGB", true},
      {{"--xml-chunk-size", "7", "--job-reply", "201-absolute-slash", "--send-continue"},
       {"--resolution", "75", "--mode", "Gray"}, 637, 877, "Gray", true},
  };
  for (const Case& c : cases) {
    Sim sim;
    std::string log_dir = temp_dir();
    std::vector<std::string> args = {"--listen",
                                     "127.0.0.1:" + std::to_string(kPort) + (c.tls ? ",tls" : ""),
                                     "--log", log_dir + "/requests.log"};
    args.insert(args.end(), c.sim_args.begin(), c.sim_args.end());
    ASSERT_TRUE(sim.start(args));
    std::string url = std::string(c.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(kPort) + "/eSCL";
    std::string config = sane_config(sim.dir(), url);
    std::string env = "SANE_CONFIG_DIR=" + config + " HOME=" + sim.dir() + " ";

    std::string out;
    ASSERT_EQ(run(env + "scanimage -L", &out), 0) << out;
    ASSERT_TRUE(out.find("airscan:e0:Sim") != std::string::npos) << out;

    // A platen scans forever without a batch count.
    std::string scan_args;
    for (const std::string& a : c.scan_args) scan_args += " " + a;
    std::string command = env + "scanimage -d airscan:e0:Sim --format=png --batch=" + sim.dir() +
                          "/scan%d.png --batch-count=1" + scan_args;
    ASSERT_EQ(run(command, &out), 0) << out << sim.stderr_text();
    std::string png = sim.dir() + "/scan1.png";
    ASSERT_TRUE(file_exists(png)) << out;
    ASSERT_EQ(run("identify -format '%w %h %[colorspace]' " + png, &out), 0) << out;
    int width = 0, height = 0;
    char colour[32] = "";
    ASSERT_EQ(sscanf(out.c_str(), "%d %d %31s", &width, &height, colour), 3) << out;
    // sane-airscan works out the image size from the region itself and may
    // round the last pixel the other way than the scanner did.
    EXPECT_NEAR(width, c.width, 1) << out;
    EXPECT_NEAR(height, c.height, 1) << out;
    EXPECT_STREQ(colour, c.colour) << out;
    std::string log = read_file(log_dir + "/requests.log");
    EXPECT_TRUE(log.find("GET /eSCL/ScannerCapabilities HTTP/1.1") != std::string::npos);
    EXPECT_TRUE(log.find("POST /eSCL/ScanJobs HTTP/1.1") != std::string::npos);
    EXPECT_TRUE(log.find("/NextDocument HTTP/1.1") != std::string::npos);
    EXPECT_EQ(sim.stop(), 0) << sim.stderr_text();
  }
}
