#include "log_capture.h"

#include <android/log.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace testing_support {
namespace {

std::mutex g_mu;
std::condition_variable g_cv;
std::vector<LogLine>* g_lines = nullptr;

void capture(const struct __android_logger_data* data, const char* message) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_lines == nullptr) return;
  g_lines->push_back({data->priority, data->tag ? data->tag : "", message});
  g_cv.notify_all();
}

}  // namespace

LogCapture::LogCapture() {
  {
    std::lock_guard<std::mutex> lock(g_mu);
    delete g_lines;
    g_lines = new std::vector<LogLine>();
  }
  // liblog holds its own lock while it calls the logger, so ours is never held around it.
  __android_log_set_logger(capture);
}

LogCapture::~LogCapture() {
  std::lock_guard<std::mutex> lock(g_mu);
  delete g_lines;
  g_lines = nullptr;
}

std::vector<LogLine> LogCapture::lines() const {
  std::lock_guard<std::mutex> lock(g_mu);
  return *g_lines;
}

std::vector<std::string> LogCapture::texts() const {
  std::vector<std::string> out;
  for (const LogLine& l : lines()) out.push_back(l.text);
  return out;
}

void LogCapture::clear() {
  std::lock_guard<std::mutex> lock(g_mu);
  g_lines->clear();
}

int LogCapture::count(const std::string& text) const {
  std::lock_guard<std::mutex> lock(g_mu);
  return static_cast<int>(std::count_if(g_lines->begin(), g_lines->end(),
                                        [&](const LogLine& l) { return l.text == text; }));
}

bool LogCapture::wait_for(const std::string& text, int n) const {
  std::unique_lock<std::mutex> lock(g_mu);
  return g_cv.wait_for(lock, std::chrono::seconds(20), [&] {
    return std::count_if(g_lines->begin(), g_lines->end(),
                         [&](const LogLine& l) { return l.text == text; }) >= n;
  });
}

}  // namespace testing_support
