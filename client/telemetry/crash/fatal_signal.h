#pragma once
// Crashes that arrive as fatal signals (a bad memory access, a bus error, an
// abort outside a panic, an arithmetic or illegal-instruction fault). A signal
// handler may only do async-signal-safe work, so the dying process writes a
// few lines (signal, fault address, time, version, the last breadcrumbs and,
// with the backtrace switch on, its frames) into a file it opened when crash reporting started,
// in "<crash dir>/signals"; the next launch turns each such record into a
// crash report of type "panic" in the crash queue and removes it.
//
// A signal that already had a handler of someone else when crash reporting
// started is left to that handler. An abort that ends a panic is not
// recorded again (the panic hook made its report).

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "client/telemetry/crash/report.h"

namespace kavrel::client::crash::fatal_signal {

// Keeps the breadcrumbs for a record (the reporter calls it, under its lock,
// after every change of its ring): a signal handler may not take that lock.
void publish_breadcrumbs(const std::vector<Breadcrumb>& crumbs);

// "<dir>/signals".
std::filesystem::path records_dir(const std::filesystem::path& crash_dir);

// Installs the handlers for this process (once; later calls change nothing)
// with the record file "<dir>/signals/signal-<pid>.txt" opened now.
std::expected<void, std::string> install(const CrashConfig& config);

// Queues a report for every record a process that died of a fatal signal
// left, and removes those records and the empty ones of processes that are
// gone. Answers how many reports were queued.
std::size_t report_previous(const CrashConfig& config);

// What a record holds, read back.
struct Record {
  int signal = 0;
  std::string address;  // "0x..." as written
  long long time_s = 0;
  long time_ns = 0;
  std::string version;
  std::string stack;  // frames, one a line; empty without the backtrace switch
  std::vector<Breadcrumb> breadcrumbs;  // oldest first
};
// A record's text read back; an error when it names no signal.
std::expected<Record, std::string> parse_record(std::string_view text);

// "SIGSEGV", "SIGBUS", ...; "signal <n>" for any other.
std::string signal_name(int sig);

}  // namespace kavrel::client::crash::fatal_signal
