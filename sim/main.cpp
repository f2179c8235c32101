// quillet-scanner-sim: an eSCL network scanner in one process, for tests,
// benchmarks, demonstrations and users without a scanner. See --help.
#include <cstdio>
#include <string>

#include "sim/sim_escl.h"
#include "sim/sim_http.h"
#include "sim/sim_options.h"
#include "sim/sim_render.h"

int main(int argc, char** argv) {
  static SimOptions options;  // lives as long as the server refers to it
  std::string error;
  int parsed = sim_parse_options(argc, argv, options, error);
  if (parsed == 0) return 0;
  if (parsed < 0) {
    fprintf(stderr, "quillet-scanner-sim: %s (see --help)\n", error.c_str());
    return 2;
  }
  sim_escl_init(options);
  int status = sim_http_run(options, sim_escl_handle);
  sim_render_shutdown();
  return status;
}
