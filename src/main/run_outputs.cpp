#include "main/run_outputs.h"

#include <cerrno>
#include <cstring>

#include "log/log.h"
#include "main/capture.h"

namespace krv {

namespace {

void CloseCapture(RunOutputs& outputs) {
  CloseRotating(outputs.capture_file);
  outputs.capture = nullptr;
}

}  // namespace

RunOutputs::~RunOutputs() {
  CloseCapture(*this);
  ClosePcap(pcap);
  CloseServiceNotifier(notifier);
}

void OpenCaptureAtStart(RunOutputs& outputs, const std::string& path, std::uint64_t limit,
                        int files) {
  outputs.capture_path = path;
  if (path.empty()) return;
  if (OpenCaptureFile(outputs.capture_file, path, limit, files)) {
    outputs.capture = &outputs.capture_file;
  } else {
    LogBare(LogPriority::kFailure, "fopen capture: %s", std::strerror(errno));
  }
}

void ReopenOutputs(RunOutputs& outputs, HttpServer& http) {
  if (!outputs.capture_path.empty()) {
    CloseCapture(outputs);
    if (!OpenRotating(outputs.capture_file)) {
      LogFailure("captura não reaberta: %s: %s; seguindo sem captura",
                 outputs.capture_path.c_str(), std::strerror(errno));
    } else {
      outputs.capture = &outputs.capture_file;
      LogEvent("captura reaberta: %s", outputs.capture_path.c_str());
    }
  }
  // A pcap that cannot be opened again is reported by ReopenPcap itself.
  if (!outputs.pcap.file.path.empty() && ReopenPcap(outputs.pcap)) {
    LogEvent("pcap reaberto: %s", outputs.pcap.file.path.c_str());
  }
  http.RequestPageReload();
}

void FlushCapture(RunOutputs& outputs) {
  if (outputs.capture == nullptr) return;
  FlushRotating(*outputs.capture);
  if (!RotatingOpen(*outputs.capture)) outputs.capture = nullptr;
}

}  // namespace krv
