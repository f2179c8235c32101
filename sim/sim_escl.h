// eSCL side of the scanner simulator: the capabilities and status
// documents, scan jobs and their pages.
//
//   1. Set-up       sim_escl_init
//   2. Requests     sim_escl_handle (a SimHandler)
//   3. Helpers      sim_xml_value, sim_job_uuid
#pragma once

#include <string>

#include "sim/sim_http.h"
#include "sim/sim_options.h"

// Keeps the options for the handler; call once before serving.
void sim_escl_init(const SimOptions& options);

// Answers one request (see sim_print_help for the resources served).
void sim_escl_handle(const SimRequest& request, const SimPlace& place, SimReply& reply);

// The text of the first element whose local name (the part after any
// prefix) is `name`, white space around it removed; empty when there is none.
std::string sim_xml_value(const std::string& document, const char* name);

// The fixed identifier of job `number` (from 1).
std::string sim_job_uuid(int number);

// Whether the job `uuid` was deleted (listed as Canceled); false for a job
// not known.
bool sim_escl_job_canceled(const std::string& uuid);
