// eSCL request texts, status and identification, and the scan job.
#pragma once

#include <cstdint>

#include "app/settings.h"

constexpr int kRequestBufferSize = 4096;

// Staging files.
extern const char* const kStatusStagingPath;        // "RAM:T/scannerstatus_temp00023"
extern const char* const kCapabilitiesStagingPath;  // "RAM:T/scannercapabilities_temp00023"
extern const char* const kJobStagingPath;           // "RAM:T/scannerjob_temp00023"

// Identification results.
constexpr int kIdentifyNoConnection = -1;
constexpr int kIdentifyNone = 0;

// Scan job results.
constexpr int kScanNoConnection = 0;
constexpr int kScanDone = 1;
constexpr int kScanRefused = 2;
constexpr int kScanEnded = 3;

int32_t write_http_scan_status(char* buffer, const char* host);
int32_t write_http_scan_capabilities(char* buffer, const char* host);
int32_t write_http_scan_job(char* buffer, const char* host, int32_t version_major, int32_t version_minor);
int32_t write_http_get_document(char* buffer, const char* host, const char* location);

int get_escl_scanner_status(ScannerRecord* record);
int search_escl_scanner_capabilities(const char* host, uint32_t port);
int check_if_escl_scanner(const char* host, ScannerRecord* record);
int32_t escl_scan(ScannerRecord* record);
