// Test helpers for driving the real krvserv binary: a scoped temporary
// directory, one-shot runs that collect the exit status and both streams,
// and a long-running server whose log can be waited on. Every process
// started here is stopped by pid, with bounded waits.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace krv::test {

// A fresh directory under the system temp dir, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A resource limit a started program runs under: set with setrlimit in the
// child, before the program is executed (soft and hard limit alike).
struct ResourceLimit {
  int resource = 0;  // RLIMIT_FSIZE, RLIMIT_NOFILE, ...
  rlim_t value = 0;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& text);

struct RunResult {
  int status = -1;  // exit status, or -1 if the process did not exit normally
  std::string out;
  std::string err;
};

// Runs the server binary with the arguments to completion (killed after the
// time limit) in the given working directory (empty: the current one).
RunResult RunKrvserv(const std::vector<std::string>& args, const std::string& cwd = "",
                     std::chrono::milliseconds limit = std::chrono::seconds(20),
                     const std::vector<ResourceLimit>& resources = {});

// The same for any program of the build (the operator tools).
RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::string& cwd = "",
                     std::chrono::milliseconds limit = std::chrono::seconds(20),
                     const std::vector<ResourceLimit>& resources = {});

// Starts a program of the build with its standard output and error sent to
// the given files and returns its pid, or -1. The caller must end it with
// WaitProcess (after a signal of its own, if it wants it stopped early).
pid_t StartProgram(const std::string& program, const std::vector<std::string>& args,
                   const std::string& out_path, const std::string& err_path,
                   const std::string& cwd = "");
// Waits up to `limit` for a started process to exit, killing it when the
// limit passes; returns its exit status, or -1 when it did not exit normally.
int WaitProcess(pid_t pid, std::chrono::milliseconds limit);
// The full path of a program found on PATH, or empty when there is none.
std::string FindOnPath(const std::string& name);
// Resident memory of the process in KiB, or -1 when it cannot be read.
long ResidentKiB(pid_t pid);
// Descriptors the process has open, or -1 when they cannot be listed.
int OpenDescriptors(pid_t pid);

// A port on 127.0.0.1 that was free for both UDP and TCP a moment ago.
std::uint16_t FreePort();

// A running server. Its standard error goes to a file that tests read.
class ServerProcess {
 public:
  ServerProcess() = default;
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Starts the binary with the arguments and waits for its "lobby udp://"
  // start line (and the HTTP start line unless --no-http is among the
  // arguments). Returns false if it exited or did not get ready in time.
  // `program` is the server binary to run: the build's own unless given
  // (an installed copy, say).
  bool Start(const std::vector<std::string>& args, const std::string& cwd = "",
             const std::string& program = KRVSERV_BINARY,
             const std::vector<ResourceLimit>& resources = {});

  // Any other long-running program (a packet capture, say): started like
  // the server, ready once its standard error holds `ready_text`.
  bool StartProgram(const std::string& program, const std::vector<std::string>& args,
                    const std::string& ready_text, const std::string& cwd = "");

  // Waits until the log holds `needle` at least `count` times.
  bool WaitForLog(const std::string& needle, std::chrono::milliseconds limit =
                                                 std::chrono::seconds(5),
                  int count = 1) const;
  int CountInLog(const std::string& needle) const;
  std::string Log() const;

  // Sends the signal and waits for the exit; returns the exit status, or -1
  // when it did not exit normally in time (it is then killed).
  int Stop(int signal_number = 15, std::chrono::milliseconds limit = std::chrono::seconds(5));
  bool Running() const { return pid_ > 0; }
  // Limits set in the child (setrlimit, soft and hard) before it runs the
  // program; for the next Start.
  void LimitResource(int resource, std::uint64_t value) { limits_.push_back({resource, value}); }
  pid_t pid() const { return pid_; }

 private:
  bool Launch(const std::string& program, const std::vector<std::string>& args,
              const std::string& cwd, const std::vector<ResourceLimit>& resources,
              const std::function<bool(const std::string&)>& ready);

  pid_t pid_ = -1;
  std::vector<std::pair<int, std::uint64_t>> limits_;
  std::string log_path_;
  std::string out_path_;
  TempDir* dir_ = nullptr;
};

}  // namespace krv::test
