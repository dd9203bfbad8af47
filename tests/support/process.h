// Test helpers for driving the real krvserv binary: a scoped temporary
// directory, one-shot runs that collect the exit status and both streams,
// and a long-running server whose log can be waited on. Every process
// started here is stopped by pid, with bounded waits.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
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
                     std::chrono::milliseconds limit = std::chrono::seconds(20));

// The same for any program of the build (the operator tools).
RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::string& cwd = "",
                     std::chrono::milliseconds limit = std::chrono::seconds(20));

// Resident memory of the process in KiB, or -1 when it cannot be read.
long ResidentKiB(pid_t pid);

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
  bool Start(const std::vector<std::string>& args, const std::string& cwd = "");
  // The same for another server program of the build.
  bool StartProgram(const std::string& program, const std::vector<std::string>& args,
                    const std::string& cwd = "");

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
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::string log_path_;
  std::string out_path_;
  TempDir* dir_ = nullptr;
};

}  // namespace krv::test
